// host_roundtrip writes the request mix of the host benchmark and measures request round trips through
// the pipes of a child process, the way the SDK's test harness talks to ostrel host.
//
//	host_roundtrip -write FILE -lines N          writes N request lines of the mix
//	host_roundtrip -lines N PROGRAM [ARGS...]    sends the mix to PROGRAM one line at a time, waiting
//	                                             for each answer line, and prints round trips per second
package main

import (
	"bufio"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"time"
)

const manifest = `{"module":"shop","abi":16,"primitives":{"coins":{"type":"counter"},"daily":{"type":"counter","period":"day"},` +
	`"note":{"type":"value"},"energy":{"type":"regen"},"tags":{"type":"set","member":"string"},` +
	`"board":{"type":"sortedSet","total":true},"pot":{"type":"counter","owner":"project"}},` +
	`"content":{"items":{"key":"id","indexes":["kind"]}},"events":{"gift":{}},"timers":{"tick":{}}}`

// setup prepares the test the mix runs in: declarations and a catalog.
func setup() []string {
	rows := "["
	for i := 0; i < 20; i++ {
		if i > 0 {
			rows += ","
		}
		rows += fmt.Sprintf(`{"id":"item%d","kind":"k%d","price":%d,"name":"Item number %d"}`, i, i%4, 10+i, i)
	}
	rows += "]"
	return []string{
		`{"op":"hello"}`,
		`{"op":"test.reset","body":` + manifest + `}`,
		`{"op":"test.content","name":"items","body":` + rows + `}`,
	}
}

// call is one module call of a player as the harness sends it: the player, the call, its data operations.
func call(n int) []string {
	player := fmt.Sprintf("p%d", n%100)
	at := time.Date(2026, 1, 5, 12, 0, 0, 0, time.UTC).Add(time.Duration(n) * time.Second).Format(time.RFC3339Nano)
	return []string{
		`{"op":"test.as","player":"` + player + `","at":"` + at + `"}`,
		`{"op":"test.begin","function":"play","mutation":true}`,
		`{"op":"counter.get","name":"coins"}`,
		`{"op":"counter.add","name":"coins","amount":5}`,
		`{"op":"counter.add","name":"daily","amount":1}`,
		`{"op":"value.get","name":"note"}`,
		`{"op":"value.put","name":"note","body":{"text":"hello there","visits":` + fmt.Sprint(n) + `}}`,
		`{"op":"ledger.credit","asset":"gold","amount":10}`,
		`{"op":"ledger.debit","asset":"gold","amount":3}`,
		`{"op":"set.add","name":"tags","body":"tag` + fmt.Sprint(n%7) + `"}`,
		`{"op":"regen.spend","name":"energy","amount":1,"every":60,"max":5}`,
		`{"op":"sortedSet.best","name":"board","member":"` + player + `","amount":` + fmt.Sprint(n%1000) + `}`,
		`{"op":"sortedSet.top","name":"board","amount":10}`,
		`{"op":"content.get","name":"items","key":"item` + fmt.Sprint(n%20) + `"}`,
		`{"op":"event.emit","name":"gift","body":{"from":"shop","gold":1}}`,
		`{"op":"timer.at","name":"tick","at":"` + at + `","body":{"k":1}}`,
		`{"op":"test.finish","commit":true}`,
	}
}

// mix gives n request lines: the setup, then calls, and a fresh test every 2000 calls so that the data
// stays the size of one test's.
func mix(n int) []string {
	lines := setup()
	for i := 0; len(lines) < n; i++ {
		if i > 0 && i%2000 == 0 {
			lines = append(lines, setup()[1:]...)
		}
		lines = append(lines, call(i)...)
	}
	return lines[:n]
}

func main() {
	write := flag.String("write", "", "write the request lines to this file")
	count := flag.Int("lines", 200000, "number of request lines")
	flag.Parse()
	lines := mix(*count)
	if *write != "" {
		f, err := os.Create(*write)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		w := bufio.NewWriterSize(f, 1<<16)
		for _, l := range lines {
			w.WriteString(l)
			w.WriteByte('\n')
		}
		if err := w.Flush(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		f.Close()
		return
	}
	if flag.NArg() == 0 {
		fmt.Fprintln(os.Stderr, "usage: host_roundtrip -write FILE | host_roundtrip PROGRAM [ARGS...]")
		os.Exit(2)
	}
	command := exec.Command(flag.Arg(0), flag.Args()[1:]...)
	command.Stderr = os.Stderr
	input, err := command.StdinPipe()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	output, err := command.StdoutPipe()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := command.Start(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	reader := bufio.NewReader(output)
	messages := make([][]byte, len(lines))
	for i, l := range lines {
		messages[i] = append([]byte(l), '\n')
	}
	traps := 0
	begin := time.Now()
	for _, m := range messages {
		// As the harness does: write the request, then wait for its answer.
		if _, err := input.Write(m); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		answer, err := reader.ReadBytes('\n')
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		if len(answer) > 8 && containsTrap(answer) {
			traps++
		}
	}
	elapsed := time.Since(begin)
	input.Close()
	command.Wait()
	fmt.Printf("%.0f round trips/s (%d lines in %v, %d traps)\n", float64(len(lines))/elapsed.Seconds(), len(lines), elapsed.Round(time.Millisecond), traps)
}

func containsTrap(answer []byte) bool {
	const key = `"trap":`
	for i := 0; i+len(key) <= len(answer); i++ {
		if string(answer[i:i+len(key)]) == key {
			return true
		}
	}
	return false
}
