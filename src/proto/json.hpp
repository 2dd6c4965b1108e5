// The JSON form of session-record lists: the compact one-line text that
// `ls --json` prints and the two-space indented text of the ledger file, and
// the reader of such a list. Both walk the record schema (proto/schema.hpp),
// so member names and order come from the one field table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "proto/control.hpp"

namespace quorl::proto::control {

// "[{...},{...}]" with no white space and no trailing line feed.
std::string sessions_to_json_compact(std::span<const SessionInfo> sessions);

// Two spaces per level, ": " after keys, "[]" and "{}" when empty, no line
// feed after the final "]".
//
// Neither writer fails: texts that are not valid UTF-8 (which the protocol
// never carries) are written with U+FFFD in place of each invalid sequence.
std::string sessions_to_json_pretty(std::span<const SessionInfo> sessions);

// A reading failure: the message ("missing field `meta`") and where the
// reader stopped, line and column counted from 1 (columns in bytes).
struct JsonError {
  std::string message;
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Reads a JSON array of SessionInfo (each an object, or an array of the nine
// values in member order). Any failure fails the whole text. Safe on any
// bytes: nesting is limited to 128 levels.
expected<std::vector<SessionInfo>, JsonError> sessions_from_json(std::string_view text);

}  // namespace quorl::proto::control
