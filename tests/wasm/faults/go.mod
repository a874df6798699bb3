module example.com/faults

go 1.27.0

require ostrel.dev/sdk v0.0.0
