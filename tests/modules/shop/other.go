package shop

//line renamed.go:100
type Crate struct{ Items []Item }

func (c *Crate) Count() int { return len(c.Items) }
