package ostrel

// Profile is what a player shows of themselves.
type Profile struct {
	Nickname string `json:"nickname"`
	Avatar   string `json:"avatar"`
}

// Profiles gives the profiles of the players, by player id. Players that do
// not exist are left out.
func Profiles(players []string) map[string]Profile {
	var profiles map[string]Profile
	decode(operate(operationRequest{Op: opPlayerProfiles, Body: encode(players)}).Body, &profiles)
	return profiles
}
