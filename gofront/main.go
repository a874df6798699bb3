// Command gofront answers questions about a Go package with the facts of Go's own parser and type
// checker. It reads one JSON request per line on standard input and writes one JSON answer per line on
// standard output, until its input ends. It knows nothing of the programs that ask it: no rules, no
// messages, only facts.
//
// Requests:
//
//	{"op":"parse","files":["/abs/a.go",...]}        → {"files":[fileSyntax...]}
//	{"op":"check","glue":"...","sdk":"path"}       → {"package":packageFacts}
//	  (with "overlay":"/abs/overlay.json", go list reads the files through it)
//	{"op":"format","source":"..."}                  → {"source":"..."}
//
// A failure answers {"error":{"step":"...","message":"..."}} and the process goes on.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"go/format"
	"io"
	"os"
	"runtime/debug"
)

type request struct {
	Op     string   `json:"op"`
	Files  []string `json:"files"`
	Glue   string   `json:"glue"`
	SDK    string   `json:"sdk"`
	Source string   `json:"source"`
	// FromSource type-checks the imports from their source instead of the export data that go list
	// leaves in the build cache. Slow; it exists to show that both give the same facts.
	FromSource bool `json:"fromSource"`
	// Overlay is a file in the go command's -overlay format: the files imports see in place of those on
	// disk (a package not yet written into the module). Empty: the disk as it is.
	Overlay string `json:"overlay"`
	// CommentPrefix (parse) keeps, of the files' comments and the methods' doc comments, only those whose
	// text starts with it. Empty: every comment.
	CommentPrefix string `json:"commentPrefix"`
	// Walk (check) names the objects of the SDK package whose uses the walk reports: "Name" for a
	// package-level one, "Type.Name" for a method. Absent: every object of the SDK package. With it, a
	// check may leave out the function bodies that an edit cannot have changed the meaning of
	// (incremental.go).
	Walk *[]string `json:"walk"`
}

type failure struct {
	Step    string `json:"step"`
	Message string `json:"message"`
}

type answer struct {
	Error   *failure      `json:"error,omitempty"`
	Files   []fileSyntax  `json:"files,omitempty"`
	Package *packageFacts `json:"package,omitempty"`
	Source  *string       `json:"source,omitempty"`
}

// stepError is a failure of a named step.
type stepError struct {
	step string
	err  error
}

func (e *stepError) Error() string { return e.step + ": " + e.err.Error() }

func main() {
	goCommand := flag.String("go", "go", "the go command that resolves imports")
	timings := flag.Bool("timings", false, "write the time of each step to standard error")
	listCache := flag.String("listcache", "", "the directory where answers of go list are kept")
	listKey := flag.String("listkey", "", "what decides the answers of the go command besides the files it reads")
	flag.Parse()
	// A check allocates much and keeps little past its answer: collecting at three times the live heap
	// instead of twice saves about a sixth of the processor time of a generate after an edit of a large
	// package, for little more memory at the peak. A GOGC the user set is theirs.
	if os.Getenv("GOGC") == "" {
		debug.SetGCPercent(200)
	}
	dir, err := os.Getwd()
	if err != nil {
		fmt.Fprintln(os.Stderr, "gofront:", err)
		os.Exit(2)
	}
	s := &session{dir: dir, goCommand: *goCommand, timings: *timings, listCache: *listCache, listKeyText: *listKey}
	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	out := bufio.NewWriterSize(os.Stdout, 1<<20)
	enc := json.NewEncoder(out)
	for {
		line, err := in.ReadBytes('\n')
		if len(line) > 0 {
			a := s.serve(line)
			if err := enc.Encode(a); err != nil {
				fmt.Fprintln(os.Stderr, "gofront: write answer:", err)
				os.Exit(2)
			}
			if err := out.Flush(); err != nil {
				os.Exit(2)
			}
		}
		if err == io.EOF {
			return
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "gofront: read request:", err)
			os.Exit(2)
		}
	}
}

// serve answers one request; a panic becomes a "gofront" failure so that one bad question does not
// end the process.
func (s *session) serve(line []byte) (a answer) {
	defer func() {
		if r := recover(); r != nil {
			a = answer{Error: &failure{Step: "gofront", Message: fmt.Sprintf("%v\n%s", r, debug.Stack())}}
		}
	}()
	var req request
	if err := json.Unmarshal(line, &req); err != nil {
		return fail("request", err)
	}
	switch req.Op {
	case "parse":
		s.commentPrefix = req.CommentPrefix
		files, err := s.parse(req.Files)
		if err != nil {
			return fail("parse", err)
		}
		return answer{Files: files}
	case "check":
		s.overlay = req.Overlay
		s.walk = nil
		if req.Walk != nil {
			s.walk = append([]string{}, *req.Walk...)
		}
		pkg, err := s.check(req.Glue, req.SDK, req.FromSource)
		if err != nil {
			if se, ok := err.(*stepError); ok {
				return fail(se.step, se.err)
			}
			return fail("type check", err)
		}
		return answer{Package: pkg}
	case "format":
		src, err := format.Source([]byte(req.Source))
		if err != nil {
			return fail("format", err)
		}
		text := string(src)
		return answer{Source: &text}
	}
	return fail("request", fmt.Errorf("unknown operation %q", req.Op))
}

func fail(step string, err error) answer {
	return answer{Error: &failure{Step: step, Message: err.Error()}}
}
