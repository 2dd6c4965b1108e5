// The one-line debug text of control messages and records ("HelloOk { version: 1 }"),
// as shown in "unexpected daemon reply: ..." and inside decoding errors, and the
// quoting of texts it uses.
#pragma once

#include <string>
#include <string_view>

#include "proto/control.hpp"

namespace quorl::proto::control {

std::string debug_text(const ControlMsg& msg);
std::string debug_text(const SessionInfo& info);
std::string debug_text(const SessionSpec& spec);
std::string debug_text(const SessionState& state);
std::string debug_text(const SessionEvent& event);

// Appends `text` between double quotes: \" \\ \t \r \n \0; combining marks and
// characters that are not printable (control, format, separators other than the
// space, private use, unassigned) as \u{hex}; the rest unchanged. Bytes that are
// not valid UTF-8 (texts read from outside unchecked) appear as \xNN, so the
// result is always valid UTF-8 and one line.
void append_quoted(std::string& out, std::string_view text);
std::string quote_text(std::string_view text);

}  // namespace quorl::proto::control
