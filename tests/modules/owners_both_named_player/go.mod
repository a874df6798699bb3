module example.com/shop

go 1.27.0

require ostrel.dev/sdk v0.0.0
