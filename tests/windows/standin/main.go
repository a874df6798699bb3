// A stand-in for a program the tool starts (go, tinygo, wasm-opt, a browser), compiled for the system the
// tests run on, so that the tests need no shell. Copied to <dir>/<name>.exe, it reads its script from
// <dir>/<name>.json, appends one JSON line per run to <dir>/<name>.log with its arguments, environment and
// working directory, and answers with the first rule of the script whose arguments match:
//
//	{"rules": [
//	  {"args": ["env", "GOVERSION", "GOROOT"], "stdout": "go1.27.3\nC:\\go\n"},
//	  {"args": ["build", "*"], "write": {"out.wasm": "bytes"}, "exit": 0},
//	  {"stderr": "unexpected\n", "exit": 9}
//	]}
//
// "args" matches the arguments from the first on: "*" matches any one argument and a trailing "..." any
// rest; a rule without "args" matches every run, and "when" further asks variables for exact values ("" for
// unset). "write" writes files (relative names from the working directory); "-o" in stdout or write names
// stands for the argument after -o. "stdoutFile" prints a file's content after "stdout". Without a matching
// rule the stand-in prints what it was asked on its standard error and exits 97.
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"time"
)

type rule struct {
	Args       []string          `json:"args"`
	Stdout     string            `json:"stdout"`
	Stderr     string            `json:"stderr"`
	Exit       int               `json:"exit"`
	Write      map[string]string `json:"write"`
	Env        []string          `json:"env"` // names whose values are printed, one "NAME=value" a line
	When       map[string]string `json:"when"`
	StdoutFile string            `json:"stdoutFile"`
	Sleep      float64           `json:"sleep"` // seconds to wait before exiting (a child that outlives its parent)
}

type script struct {
	Rules []rule `json:"rules"`
}

type record struct {
	Args []string `json:"args"`
	Dir  string   `json:"dir"`
	Env  []string `json:"env"`
}

func matches(pattern, args []string) bool {
	for i, p := range pattern {
		if p == "..." && i == len(pattern)-1 {
			return true
		}
		if i >= len(args) || (p != "*" && p != args[i]) {
			return false
		}
	}
	return len(pattern) == len(args)
}

func holds(when map[string]string) bool {
	for name, value := range when {
		if os.Getenv(name) != value {
			return false
		}
	}
	return true
}

func outputName(args []string) string {
	for i, a := range args {
		if a == "-o" && i+1 < len(args) {
			return args[i+1]
		}
	}
	return ""
}

func fail(format string, a ...any) {
	fmt.Fprintf(os.Stderr, "stand-in: "+format+"\n", a...)
	os.Exit(98)
}

func main() {
	exe, err := os.Executable()
	if err != nil {
		fail("%v", err)
	}
	base := strings.TrimSuffix(exe, filepath.Ext(exe))
	args := os.Args[1:]
	dir, _ := os.Getwd()

	line, _ := json.Marshal(record{Args: args, Dir: dir, Env: os.Environ()})
	log, err := os.OpenFile(base+".log", os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		fail("%v", err)
	}
	log.Write(append(line, '\n'))
	log.Close()

	var s script
	if data, err := os.ReadFile(base + ".json"); err == nil {
		if err := json.Unmarshal(data, &s); err != nil {
			fail("%s.json: %v", base, err)
		}
	}
	out := outputName(args)
	for _, r := range s.Rules {
		if r.Args != nil && !matches(r.Args, args) {
			continue
		}
		if !holds(r.When) {
			continue
		}
		for name, content := range r.Write {
			if name == "-o" {
				name = out
			}
			if err := os.WriteFile(name, []byte(content), 0o644); err != nil {
				fail("%v", err)
			}
		}
		fmt.Fprint(os.Stdout, strings.ReplaceAll(r.Stdout, "{-o}", out))
		if r.StdoutFile != "" {
			data, err := os.ReadFile(r.StdoutFile)
			if err != nil {
				fail("%v", err)
			}
			os.Stdout.Write(data)
		}
		for _, name := range r.Env {
			fmt.Fprintf(os.Stdout, "%s=%s\n", name, os.Getenv(name))
		}
		fmt.Fprint(os.Stderr, r.Stderr)
		time.Sleep(time.Duration(r.Sleep * float64(time.Second)))
		os.Exit(r.Exit)
	}
	fmt.Fprintf(os.Stderr, "stand-in %s was asked: %q\n", filepath.Base(exe), args)
	os.Exit(97)
}
