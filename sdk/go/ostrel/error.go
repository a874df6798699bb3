package ostrel

// ModuleError is an error that a function returns to its caller: a stable
// code that callers match on, and a message for people.
type ModuleError struct {
	Code    string `json:"code"`
	Message string `json:"message"`
}

// Error makes a module error. Modules declare their errors as package
// variables made with Error, so that the code and message are known when the
// module is built.
func Error(code, message string) *ModuleError {
	return &ModuleError{Code: code, Message: message}
}

// Error gives the code, ": " and the message.
func (e *ModuleError) Error() string {
	return e.Code + ": " + e.Message
}

// With gives a new error of the same code whose message is extended by ": "
// and the detail. The receiver is not changed.
func (e *ModuleError) With(detail string) *ModuleError {
	return &ModuleError{Code: e.Code, Message: e.Message + ": " + detail}
}

// Is reports whether the target is a module error of the same code, so that
// errors.Is matches module errors by code whatever their messages.
func (e *ModuleError) Is(target error) bool {
	other, ok := target.(*ModuleError)
	return ok && other != nil && other.Code == e.Code
}
