module ostrel.dev/bench/hostroundtrip

go 1.25
