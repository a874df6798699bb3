// The error model. Every failure of a command is an `error`: a message, built outward by wrapping (a label,
// ": " and the cause), and optionally the `failure` classification that decides the exit code, the error
// code, the path and the extra JSON members of the report. Wrapping keeps the classification; `classify`
// adds one only where none exists, so the most specific classification made deep down always wins.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace ostrel {

struct failure {
    int exit = 1;
    std::string code = "failed";
    std::string path;
    // Extra top-level members printed beside "error" in JSON mode (a service's error body, for example).
    std::optional<json::value> fields;
    // Extra members of the "error" object itself in JSON mode (what a check found, for example).
    std::optional<json::value> details;
};

class error : public std::exception {
public:
    explicit error(std::string message) : message_(std::move(message)) {}
    error(std::string message, failure f)
        : message_(std::move(message)), failure_(std::make_shared<const failure>(std::move(f))) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    // The classification in the chain, or null for a plain error.
    const failure* classification() const { return failure_.get(); }

    // The same error with "label: " in front of its message; the classification stays.
    error wrap(std::string_view label) const {
        error e = *this;
        e.message_ = fmt::format("{}: {}", label, message_);
        return e;
    }

private:
    std::string message_;
    std::shared_ptr<const failure> failure_;
};

// A plain error from a format, as fmt::format would write it.
template <typename... Args>
error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return error(fmt::format(format, std::forward<Args>(args)...));
}

// Exit 2, code "usage".
template <typename... Args>
error usageError(fmt::format_string<Args...> format, Args&&... args) {
    return error(fmt::format(format, std::forward<Args>(args)...), failure{2, "usage", {}, {}, {}});
}

// A classified error with the given exit code, error code and path.
inline error failureError(int exit, std::string code, std::string message, std::string path = {}) {
    return error(std::move(message), failure{exit, std::move(code), std::move(path), {}, {}});
}

// Marks an error with exit and code unless it already carries a classification.
error classify(const error& e, int exit, std::string code);

// Turns any exception into an error; std::exception messages become plain errors.
error asError(const std::exception& e);

// Go's %q: a double-quoted string with backslash escapes.
std::string quote(std::string_view s);

}  // namespace ostrel
