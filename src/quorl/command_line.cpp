#include "quorl/command_line.hpp"

#include <charconv>
#include <optional>

#include "base/utf8.hpp"

namespace quorl::quorl_cli {
namespace {

bool is_help_flag(std::string_view word) { return word == "-h" || word == "--help"; }

// "-x", "--name", "--name=value"; a lone "-" is an ordinary word.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

const Command* find_subcommand(const Command& parent, std::string_view name) {
  for (const Command& child : parent.subcommands) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

const Option* find_option(const Command& command, std::string_view name) {
  for (const Option& option : command.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string quoted_option(const Option& option) {
  return "'--" + std::string(option.name) + " <" + std::string(option.name) + ">'";
}

// Optional sign and decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // One sign at most: "+-5" is no number.
  if (text.empty() || text.starts_with('+') || (plus && text.starts_with('-'))) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `help` followed by command names: the help of the command they name.
ParseOutcome parse_help_command(CommandPath path, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (is_help_flag(word)) continue;
    const Command* child = find_subcommand(*path.back(), word);
    if (!child) return UsageError{"Unknown command '" + std::string(word) + "'", std::move(path)};
    path.push_back(child);
  }
  return ShowHelp{std::move(path)};
}

// A help flag anywhere among a command's words wins over every usage error, except
// where it is the value of an option or follows "--".
bool asks_for_help(const Command& command, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") return false;
    if (is_help_flag(words[i])) return true;
    if (words[i].starts_with("--") && words[i].find('=') == std::string_view::npos &&
        find_option(command, words[i].substr(2))) {
      ++i;  // the option's value
    }
  }
  return false;
}

ParseOutcome parse_leaf(CommandPath path, std::span<const std::string_view> words) {
  const Command& command = *path.back();
  if (asks_for_help(command, words)) return ShowHelp{std::move(path)};
  const auto fail = [&path](std::string message) -> ParseOutcome {
    return UsageError{std::move(message), std::move(path)};
  };

  // JSON carries only UTF-8: a value of other bytes would reach the browser
  // altered (a Latin-1 password filled as U+FFFD) while the command succeeds.
  for (const std::string_view word : words) {
    if (!base::is_valid_utf8(word)) return fail("Invalid UTF-8 in argument '" + base::utf8_lossy(word) + "'");
  }

  std::vector<std::string_view> positionals;
  std::vector<std::optional<ArgValue>> option_values(command.options.size());
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !looks_like_option(word)) {
      if (positionals.size() == command.positionals.size()) {
        return fail("Unexpected argument '" + std::string(word) + "'");
      }
      positionals.push_back(word);
      continue;
    }
    if (!word.starts_with("--")) return fail("Unknown option '" + std::string(word) + "'");
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2);
    const Option* option = find_option(command, name);
    if (!option) return fail("Unknown option '--" + std::string(name) + "'");
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      value = words[++i];  // the next word, whatever it looks like
    } else {
      return fail("Missing value for " + quoted_option(*option));
    }
    auto& slot = option_values[static_cast<std::size_t>(option - command.options.begin())];
    if (option->kind == ValueKind::Integer) {
      const auto number = parse_int64(value);
      if (!number) {
        return fail("The value '" + std::string(value) + "' is invalid for " + quoted_option(*option));
      }
      slot = *number;
    } else {
      slot = std::string(value);  // a repeated option keeps its last value
    }
  }

  if (positionals.size() < command.positionals.size()) {
    const Positional& missing = command.positionals.items[positionals.size()];
    return fail("Missing expected argument '<" + std::string(missing.name) + ">'");
  }
  Args args;
  for (std::size_t k = 0; k < positionals.size(); ++k) {
    args.emplace_back(wire_name(command.positionals.items[k].name), std::string(positionals[k]));
  }
  for (std::size_t k = 0; k < command.options.size(); ++k) {
    const Option& option = command.options.items[k];
    if (option_values[k]) {
      args.emplace_back(wire_name(option.name), std::move(*option_values[k]));
    } else if (option.required) {
      return fail("Missing expected argument " + quoted_option(option));
    }
  }
  return Invocation{std::move(path), std::move(args)};
}

}  // namespace

ParseOutcome parse_command_line(const Command& root, std::span<const std::string_view> words) {
  CommandPath path{&root};
  std::size_t i = 0;
  // Groups have no action of their own: reaching one without a command is a help request.
  while (path.back()->is_group()) {
    if (i == words.size() || is_help_flag(words[i])) return ShowHelp{std::move(path)};
    if (words[i] == "help") return parse_help_command(std::move(path), words.subspan(i + 1));
    const Command* child = find_subcommand(*path.back(), words[i]);
    if (!child) {
      const std::string kind = looks_like_option(words[i]) ? "option" : "command";
      return UsageError{"Unknown " + kind + " '" + std::string(words[i]) + "'", std::move(path)};
    }
    path.push_back(child);
    ++i;
  }
  return parse_leaf(std::move(path), words.subspan(i));
}

}  // namespace quorl::quorl_cli
