// The command line as data: a command is a constant CommandSpec (name, about
// text, options, positionals, subcommands, entry point) and what the parser read
// for it is a Matches. Commands declare their table here and read their values
// back by name; they never see the raw words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "cli/command_error.hpp"

namespace quorl::quorl_session::cli {

// How a value word is read. Paths are any bytes; texts must be valid UTF-8.
enum class ValueKind : std::uint8_t {
  Flag,      // an option without a value
  Path,      // any bytes
  Text,      // valid UTF-8, may be empty
  U16,       // decimal 0 to 65535
  KeyValue,  // UTF-8 text split at the first "=" (parse_kv)
};

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// One `--name` option. Options of the root command are global: accepted at
// every level, before and after the subcommand name.
struct OptionSpec {
  std::string_view name = {};        // without the leading "--"
  std::string_view value_name = {};  // shown as <VALUE_NAME>; empty for a flag
  ValueKind kind = ValueKind::Flag;
  // Repeatable options keep their values in order, and the word after the option
  // is always its value, even when it begins with "-". Every other option may be
  // given once and refuses a separate value word that begins with "-".
  bool repeatable = false;
  std::string_view requires_option = {};  // another option of the same command
  std::string_view help = {};
};

// A required positional argument, taken in declaration order.
struct PositionalSpec {
  std::string_view value_name = {};  // "ID", also the name it is read back by
  ValueKind kind = ValueKind::Text;
  std::string_view help = {};
};

struct GlobalOptions;
class Matches;

// What a leaf of the descriptor table runs once the line is parsed.
using EntryPoint = expected<std::uint8_t, commands::CommandError> (*)(const GlobalOptions&,
                                                                      const Matches&);

struct CommandSpec {
  std::string_view name = {};
  std::string_view about = {};
  std::span<const OptionSpec> options = {};
  std::span<const PositionalSpec> positionals = {};
  // Non-empty: one subcommand is required, and a `help` subcommand is added.
  std::span<const CommandSpec* const> subcommands = {};
  // Set on the top-level commands; the dispatcher calls it.
  EntryPoint run = nullptr;
};

// The global options, as given (defaults are applied by the directory helpers).
struct GlobalOptions {
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> state_dir;
};

// The values the parser read for one command, looked up by option name (without
// "--") or positional value name. Asking for a name the command does not
// declare, or with the wrong kind, is a programming error and aborts.
class Matches {
 public:
  explicit Matches(const CommandSpec& spec);
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;

  [[nodiscard]] const CommandSpec& spec() const noexcept { return *spec_; }

  [[nodiscard]] bool flag(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;
  [[nodiscard]] std::optional<std::filesystem::path> path(std::string_view name) const;
  [[nodiscard]] std::optional<std::uint16_t> number(std::string_view name) const;
  [[nodiscard]] std::optional<KeyValue> key_value(std::string_view name) const;
  // Every value of a repeatable option, in the order given (empty when absent).
  [[nodiscard]] std::vector<std::string> texts(std::string_view name) const;

  // The chosen subcommand's values; null for a command without subcommands.
  [[nodiscard]] const Matches* subcommand() const noexcept { return sub_.get(); }

 private:
  friend class Parser;
  using Value = std::variant<std::filesystem::path, std::string, std::uint16_t, KeyValue>;
  struct Slot {
    bool present = false;
    std::vector<Value> values;
  };

  // The values stored under `name`, checked against the declared kind.
  const Slot& slot(std::string_view name, ValueKind kind) const;

  const CommandSpec* spec_;
  std::vector<Slot> options_;      // parallel to spec_->options
  std::vector<Slot> positionals_;  // parallel to spec_->positionals
  std::unique_ptr<Matches> sub_;
};

// Adapts a command's typed reader and its run function to an EntryPoint:
// `.run = cli::entry<read_kill_args, run_kill>`.
template <auto Read, auto Run>
expected<std::uint8_t, commands::CommandError> entry(const GlobalOptions& globals,
                                                     const Matches& matches) {
  return Run(globals, Read(matches));
}

}  // namespace quorl::quorl_session::cli
