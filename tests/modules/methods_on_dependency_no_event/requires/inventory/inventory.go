package inventory

type ItemGranted struct {
	Item string `json:"item"`
}
