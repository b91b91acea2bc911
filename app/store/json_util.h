// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// JSON helpers shared by the program's files and page payloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fenro::json {

struct Parsed {
  std::optional<nlohmann::json> value;
  std::string error;
};

// Parses one JSON value strictly: a key that occurs twice in an object, nesting
// deeper than 128 levels, or anything but white space after the value is an
// error. Never throws.
Parsed parse_strict(std::string_view text);

// The shortest decimal form that reads back to the same value ("1.5", "2.0",
// "0.1"); "null" for a value that is not finite.
std::string number(double value);
std::string number(float value);

// A JSON string literal with the standard escapes; non-ASCII characters are
// written as they are (invalid UTF-8 is replaced by U+FFFD).
std::string quote(std::string_view text);

// A JSON type name for messages: "null", "a boolean", "a number", ...
std::string_view type_name(const nlohmann::json& value);

}  // namespace fenro::json
