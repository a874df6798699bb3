// The contract's type language: the shapes a contract may hold (`contract::check`), the Go names made from
// contract names, and the walks over a checked contract (merged properties, inline form, sample values).
// The record types and the `contract` class are declared in records.h.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "contract/records.h"

namespace ostrel::contract {

// The references that stand for types of the SDK, in ascending order, with the SDK type names.
struct sdkReference {
    std::string_view ref;
    std::string_view type;
};
inline constexpr std::array<sdkReference, 4> sdkReferences = {{
    {"ostrel:amount", "Amount"},
    {"ostrel:regen", "RegenRule"},
    {"ostrel:regen-state", "RegenState"},
    {"ostrel:window", "Window"},
}};
bool isSDKReference(std::string_view ref);

// The icons a module and an admin page may name, in their listed order.
extern const std::array<std::string_view, 48> moduleIcons;

// The Go field name of a contract name: first character upper-cased, a final Id or Url in capitals.
std::string fieldName(std::string_view name);
// The part of a Go constant name made from an enum value: its words, each as a field name, joined.
std::string constantName(std::string_view value);
// A letter or underscore followed by letters, digits and underscores, and not a Go keyword.
bool isGoIdentifier(std::string_view name);
// A Go identifier whose first character is an upper-case letter.
bool isExported(std::string_view name);

// A Go string literal of the text: between backquotes when a raw string can hold it, else double-quoted.
std::string goString(std::string_view text);

}  // namespace ostrel::contract
