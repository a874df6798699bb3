package ostrel

type Player struct{}
