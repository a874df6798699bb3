module ostrel.dev/sdk

go 1.27.0
