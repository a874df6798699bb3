module ostrel.test/standin

go 1.21
