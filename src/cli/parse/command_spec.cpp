/*
 * Matches keeps one Slot per declared option and per positional, in vectors parallel to the
 * CommandSpec's lists, and each reader finds its Slot by name through slot(). slot() also checks
 * the declared ValueKind, so a misspelled name or a reader of the wrong kind aborts through
 * misuse() instead of returning an empty value. Single-value readers return the last value stored,
 * and texts() returns all of them in order.
 */
#include "cli/parse/command_spec.hpp"

#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace quorl::quorl_session::cli {
namespace {

// Logs "quorl-session: internal error: command '<spec>': argument '<name>' <why>" and aborts;
// being noreturn lets slot() end on its final misuse call without a return.
[[noreturn]] void misuse(const CommandSpec& spec, std::string_view name, std::string_view why) {
  std::string line = "quorl-session: internal error: command '";
  line += spec.name;
  line += "': argument '";
  line += name;
  line += "' ";
  line += why;
  base::log_line(line);
  std::abort();
}

}  // namespace

Matches::Matches(const CommandSpec& spec)
    : spec_(&spec), options_(spec.options.size()), positionals_(spec.positionals.size()) {}

// Options are searched before positionals, so a name declared in both lists resolves to the
// option; the index found also selects the Slot in the parallel vector.
const Matches::Slot& Matches::slot(std::string_view name, ValueKind kind) const {
  for (std::size_t i = 0; i < spec_->options.size(); ++i) {
    if (spec_->options[i].name != name) continue;
    if (spec_->options[i].kind != kind) misuse(*spec_, name, "read as the wrong kind");
    return options_[i];
  }
  for (std::size_t i = 0; i < spec_->positionals.size(); ++i) {
    if (spec_->positionals[i].value_name != name) continue;
    if (spec_->positionals[i].kind != kind) misuse(*spec_, name, "read as the wrong kind");
    return positionals_[i];
  }
  misuse(*spec_, name, "is not declared");
}

// A flag stores no values, so only `present` is read.
bool Matches::flag(std::string_view name) const { return slot(name, ValueKind::Flag).present; }

// The last value wins: with values "a" then "b" stored, "b" is returned; an absent option gives
// nullopt.
std::optional<std::string> Matches::text(std::string_view name) const {
  const Slot& s = slot(name, ValueKind::Text);
  if (s.values.empty()) return std::nullopt;
  return std::get<std::string>(s.values.back());
}

std::optional<std::filesystem::path> Matches::path(std::string_view name) const {
  const Slot& s = slot(name, ValueKind::Path);
  if (s.values.empty()) return std::nullopt;
  return std::get<std::filesystem::path>(s.values.back());
}

std::optional<std::uint16_t> Matches::number(std::string_view name) const {
  const Slot& s = slot(name, ValueKind::U16);
  if (s.values.empty()) return std::nullopt;
  return std::get<std::uint16_t>(s.values.back());
}

std::optional<KeyValue> Matches::key_value(std::string_view name) const {
  const Slot& s = slot(name, ValueKind::KeyValue);
  if (s.values.empty()) return std::nullopt;
  return std::get<KeyValue>(s.values.back());
}

// Copies every stored value in order; an option never given yields an empty vector.
std::vector<std::string> Matches::texts(std::string_view name) const {
  const Slot& s = slot(name, ValueKind::Text);
  std::vector<std::string> out;
  out.reserve(s.values.size());
  for (const Value& v : s.values) out.push_back(std::get<std::string>(v));
  return out;
}

}  // namespace quorl::quorl_session::cli
