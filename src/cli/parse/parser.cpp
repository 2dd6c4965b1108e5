/*
 * Parses the words after the program name in one left-to-right pass against a CommandSpec tree. It
 * fills one Matches per command level and returns either the root Matches, with each chosen
 * subcommand's Matches nested under sub_, or a ParseExit carrying help or a usage error. run
 * drives the loop: long options go through take_long_option and take_option, bare words go to
 * take_positional or to subcommand lookup, and read_value converts every value. Options are looked
 * up in the current level first, then in the root. Required positionals and companion options are
 * checked only after all words are read, level by level.
 */
#include "cli/parse/parser.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "cli/parse/help.hpp"

namespace quorl::quorl_session::cli {
namespace {

// A word the parser would read as an option ("-" alone is a value, by custom
// the standard stream).
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Wraps the word in single quotes after base::utf8_lossy, so foo is shown as 'foo' in every
// message.
std::string quoted(std::string_view word) {
  std::string out = "'";
  out += base::utf8_lossy(word);
  out += '\'';
  return out;
}

// Accepts only ASCII digits, with no sign or spaces; the bound is checked after each digit, so n
// stays at most 65535*10+9 and the 32-bit accumulator cannot overflow. "65535" gives 65535, "007"
// gives 7, "65536" fails at its last digit and "" fails at once.
std::optional<std::uint16_t> parse_u16(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c", and "=x" gives an empty
// key; read_value wraps the error text in its invalid-value message.
expected<KeyValue, std::string> parse_kv(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) {
    std::string message = "expected key=value, got `";
    message += word;
    message += '`';
    return unexpected(std::move(message));
  }
  return KeyValue{.key = std::string(word.substr(0, eq)), .value = std::string(word.substr(eq + 1))};
}

// One pass over the words. `path_` and `levels_` grow together as subcommands
// are entered: levels_[i] holds what was read for path_[i]; levels_[0] is the
// root, which also holds the global options given at any level.
class Parser {
 public:
  // path_ starts at the root here; run adds &root_ to levels_, so the two vectors stay the same
  // length.
  Parser(const CommandSpec& root, std::span<const std::string_view> words)
      : words_(words), root_(root) {
    path_.push_back(&root);
  }

  expected<Matches, ParseExit> run() {
    levels_.push_back(&root_);
    // Counts the words read since entering the current level, options included, so the end of run
    // can tell a bare command from one given only options.
    std::size_t words_at_level = 0;
    bool only_positionals = false;
    while (next_ < words_.size()) {
      const std::string_view word = words_[next_++];
      ++words_at_level;
      const CommandSpec& current = *path_.back();
      Matches& matches = *levels_.back();

      // After "--" every remaining word is positional, even one beginning with '-', and a second
      // "--" is a positional too.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        if (auto done = take_long_option(word)) return unexpected(std::move(*done));
        continue;
      }
      // Of the short options only -h is known; a lone "-" fails looks_like_option and falls
      // through as a value.
      if (!only_positionals && looks_like_option(word)) {
        if (word == "-h") return unexpected(help(help_page(path_)));
        return unexpected(usage_error("unexpected argument " + quoted(word) + " found"));
      }
      // A command with subcommands takes no positionals: each bare word must name a subcommand,
      // and after "--" any bare word is an error.
      if (!current.subcommands.empty()) {
        if (only_positionals) {
          return unexpected(usage_error("unexpected argument " + quoted(word) + " found"));
        }
        // "help" is matched before the lookup because it is not among the subcommands;
        // help_subcommand consumes every word left.
        if (word == "help") return unexpected(help_subcommand());
        const CommandSpec* sub = find_subcommand(current, word);
        if (sub == nullptr) {
          return unexpected(usage_error("unrecognized subcommand " + quoted(word)));
        }
        // The parent's sub_ owns the new Matches and levels_ keeps a raw pointer to it, valid
        // until root_ is moved out at the end of run.
        matches.sub_ = std::make_unique<Matches>(*sub);
        path_.push_back(sub);
        levels_.push_back(matches.sub_.get());
        words_at_level = 0;
        continue;
      }
      if (auto done = take_positional(matches, word)) return unexpected(std::move(*done));
    }

    const CommandSpec& last = *path_.back();
    if (!last.subcommands.empty()) {
      // A bare command gets its own help page on stderr with status 2; one given only options
      // falls through to the missing-subcommand error below.
      if (words_at_level == 0) {
        return unexpected(ParseExit{.stream = ParseExit::Stream::Stderr,
                                    .text = help_page(path_),
                                    .status = 2});
      }
      // Joins the names along path_ with spaces, then lists the subcommands with "help" last, e.g.
      // "[subcommands: get, set, help]".
      std::string message = "'";
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) message += ' ';
        message += path_[i]->name;
      }
      message += "' requires a subcommand but one was not provided\n  [subcommands: ";
      for (const CommandSpec* sub : last.subcommands) {
        message += sub->name;
        message += ", ";
      }
      message += "help]";
      return unexpected(usage_error(message));
    }
    // Runs only after every word is read, so an option given after a positional still counts;
    // levels are checked from the root down, and the first level with something missing gives the
    // error.
    for (const Matches* level : levels_) {
      if (auto missing = check_required(*level)) return unexpected(std::move(*missing));
    }
    // Moving root_ hands the whole nested tree to the caller; the Parser is not used after run.
    return std::move(root_);
  }

 private:
  // The usage line is that of the command reached so far, so the same bad word shows a different
  // usage line at each level.
  ParseExit usage_error(std::string_view message) const {
    std::string text = "error: ";
    text += message;
    text += "\n\nUsage: ";
    text += usage_line(path_);
    text += "\n\nFor more information, try '--help'.\n";
    return ParseExit{.stream = ParseExit::Stream::Stderr, .text = std::move(text), .status = 2};
  }

  static ParseExit help(std::string page) {
    return ParseExit{.stream = ParseExit::Stream::Stdout, .text = std::move(page), .status = 0};
  }

  static const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
    for (const CommandSpec* sub : spec.subcommands) {
      if (sub->name == name) return sub;
    }
    return nullptr;
  }

  // `--name` or `--name=value`: an option of the current command, else a global
  // one. Returns the exit when the process must end.
  std::optional<ParseExit> take_long_option(std::string_view word) {
    // Splits at the first '=': "--cwd=/a=b" gives name "cwd" and value "/a=b", and "--cwd=" gives
    // an empty inline value, which still counts as a value.
    std::string_view name = word.substr(2);
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // --help is no OptionSpec and works at every level; "--help=x" gets the same error as a flag
    // given a value.
    if (name == "help") {
      if (inline_value) return flag_value_error("help", *inline_value);
      return help(help_page(path_));
    }
    // The current level is searched first, so a command's own option shadows a global option of
    // the same name; at the root both entries are the same Matches.
    for (Matches* target : {levels_.back(), &root_}) {
      const auto& options = target->spec().options;
      for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].name == name) return take_option(*target, i, inline_value);
      }
    }
    return usage_error("unexpected argument " + quoted(word) + " found");
  }

  ParseExit flag_value_error(std::string_view name, std::string_view value) const {
    return usage_error("unexpected value " + quoted(value) + " for '--" + std::string(name) +
                       "' found; no more were expected");
  }

  std::optional<ParseExit> take_option(Matches& target, std::size_t index,
                                       std::optional<std::string_view> inline_value) {
    const OptionSpec& option = target.spec().options[index];
    Matches::Slot& slot = target.options_[index];
    // A flag with an inline value is reported before any duplicate, so "--json --json=x" reports
    // the value.
    if (option.kind == ValueKind::Flag && inline_value) {
      return flag_value_error(option.name, *inline_value);
    }
    // A second use of a non-repeatable option is an error, not an override; a repeatable option
    // appends each value.
    if (slot.present && !option.repeatable) {
      return usage_error("the argument '" + option_display(option) +
                         "' cannot be used multiple times");
    }
    if (option.kind == ValueKind::Flag) {
      slot.present = true;
      return std::nullopt;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (next_ < words_.size() && (option.repeatable || !looks_like_option(words_[next_]))) {
      value = words_[next_++];
    } else {
      return usage_error("a value is required for '" + option_display(option) +
                         "' but none was supplied");
    }
    // The slot is marked present only after its value reads, and a bad value ends the parse.
    auto read = read_value(value, option.kind, option_display(option));
    if (!read) return std::move(read.error());
    slot.present = true;
    slot.values.push_back(std::move(*read));
    return std::nullopt;
  }

  std::optional<ParseExit> take_positional(Matches& matches, std::string_view word) {
    const auto& positionals = matches.spec().positionals;
    // Each word fills the first positional slot not yet present, so every positional takes exactly
    // one word in declared order, and a surplus word is an unexpected argument.
    for (std::size_t i = 0; i < positionals.size(); ++i) {
      Matches::Slot& slot = matches.positionals_[i];
      if (slot.present) continue;
      auto read = read_value(word, positionals[i].kind, positional_display(positionals[i]));
      if (!read) return std::move(read.error());
      slot.present = true;
      slot.values.push_back(std::move(*read));
      return std::nullopt;
    }
    return usage_error("unexpected argument " + quoted(word) + " found");
  }

  expected<Matches::Value, ParseExit> read_value(std::string_view word, ValueKind kind,
                                                 const std::string& shown) const {
    auto invalid = [&](std::string_view why) {
      return unexpected(
          usage_error("invalid value " + quoted(word) + " for '" + shown + "': " + std::string(why)));
    };
    switch (kind) {
      case ValueKind::Flag:
        break;
      // A path takes any bytes; only text and key=value values must be valid UTF-8.
      case ValueKind::Path:
        return Matches::Value(std::filesystem::path(std::string(word)));
      case ValueKind::Text:
      case ValueKind::KeyValue: {
        if (!base::is_valid_utf8(word)) {
          return unexpected(usage_error("invalid UTF-8 was detected in the value of '" + shown + "'"));
        }
        if (kind == ValueKind::Text) return Matches::Value(std::string(word));
        auto kv = parse_kv(word);
        if (!kv) return invalid(kv.error());
        return Matches::Value(std::move(*kv));
      }
      case ValueKind::U16: {
        const auto n = parse_u16(word);
        if (!n) return invalid("expected a number from 0 to 65535");
        return Matches::Value(*n);
      }
    }
    // Reached only by the Flag case, whose break leaves the switch.
    return invalid("a flag takes no value");
  }

  // `help [COMMAND]...`: the help of the named command, below the current one.
  ParseExit help_subcommand() {
    // Works on a copy, so the commands named after "help" never change path_, which usage errors
    // still use; e.g. "help meta set" shows the page of set under meta.
    std::vector<const CommandSpec*> shown = path_;
    while (next_ < words_.size()) {
      const std::string_view word = words_[next_++];
      // -h or --help here shows the page of the help subcommand itself, while other long options
      // are still taken, so a global option may follow "help".
      if (word == "-h" || word == "--help") return help(help_command_page(path_));
      if (word.starts_with("--")) {
        if (auto done = take_long_option(word)) return std::move(*done);
        continue;
      }
      if (looks_like_option(word) || word == "--") {
        return usage_error("unexpected argument " + quoted(word) + " found");
      }
      // "help" after a command with subcommands names that command's help subcommand; after a
      // command without subcommands it fails the lookup below as an unrecognized subcommand.
      if (word == "help" && !shown.back()->subcommands.empty()) {
        return help(help_command_page(shown));
      }
      const CommandSpec* sub = find_subcommand(*shown.back(), word);
      if (sub == nullptr) return usage_error("unrecognized subcommand " + quoted(word));
      shown.push_back(sub);
    }
    return help(help_page(shown));
  }

  // Gathers everything missing at one level into one message, one indented line each: every
  // positional is required, and a present option with requires_option needs the option it names.
  std::optional<ParseExit> check_required(const Matches& matches) const {
    std::string missing;
    const CommandSpec& spec = matches.spec();
    for (std::size_t i = 0; i < spec.positionals.size(); ++i) {
      if (!matches.positionals_[i].present) {
        missing += "\n  " + positional_display(spec.positionals[i]);
      }
    }
    for (std::size_t i = 0; i < spec.options.size(); ++i) {
      const OptionSpec& option = spec.options[i];
      if (!matches.options_[i].present || option.requires_option.empty()) continue;
      for (std::size_t j = 0; j < spec.options.size(); ++j) {
        if (spec.options[j].name == option.requires_option && !matches.options_[j].present) {
          missing += "\n  " + option_display(spec.options[j]);
        }
      }
    }
    if (missing.empty()) return std::nullopt;
    return usage_error("the following required arguments were not provided:" + missing);
  }

  // next_ indexes the next word to read; take_option and help_subcommand advance it to consume
  // words ahead of run's loop.
  std::span<const std::string_view> words_;
  std::size_t next_ = 0;
  Matches root_;
  std::vector<const CommandSpec*> path_;
  std::vector<Matches*> levels_;
};

expected<Matches, ParseExit> parse_command_line(const CommandSpec& root,
                                                std::span<const std::string_view> words) {
  return Parser(root, words).run();
}

}  // namespace quorl::quorl_session::cli
