module ostrel.dev/gofront

go 1.25
