/*
 * Builds help and usage text from a path of CommandSpecs, root first and the command being shown
 * last. help_page assembles the about text, the usage line, a commands table, the positional
 * arguments and the options. When the path is longer than one, the root's global options are
 * listed after the shown command's own. help_command_page renders the page for the `help`
 * subcommand added to commands that have subcommands.
 */
#include "cli/parse/help.hpp"

#include <algorithm>

namespace quorl::quorl_session::cli {
namespace {

// Long texts stay on one line each (no wrapping) so that they read and search
// exactly as written; each sits under its option, indented.
constexpr std::string_view help_indent = "          ";

// Joins the names with single spaces: a path of "quorl-session" then "kill" gives "quorl-session
// kill".
std::string command_words(std::span<const CommandSpec* const> path) {
  std::string out;
  for (const CommandSpec* spec : path) {
    if (!out.empty()) out += ' ';
    out += spec->name;
  }
  return out;
}

// Entries are separated by a blank line, so that long texts stay readable.
void append_entry(std::string& out, std::string_view head, std::string_view help) {
  // A blank line goes before each entry except the first under a heading, which ends the text with
  // ":\n".
  if (!out.ends_with(":\n")) out += '\n';
  out += head;
  out += '\n';
  if (!help.empty()) {
    out += help_indent;
    out += help;
    out += '\n';
  }
}

void append_option(std::string& out, const OptionSpec& option) {
  append_entry(out, "      " + option_display(option), option.help);
}

// The width starts at the length of "help" because a help row is always added. Each about text is
// aligned to the widest name plus two spaces: with width 6, "kill" gets 4 spaces of padding. Rows
// without an about text get no padding.
void append_commands(std::string& out, std::span<const CommandSpec* const> subcommands) {
  std::size_t width = std::string_view("help").size();
  for (const CommandSpec* sub : subcommands) width = std::max(width, sub->name.size());
  auto row = [&](std::string_view name, std::string_view about) {
    out += "  ";
    out += name;
    if (!about.empty()) {
      out.append(width - name.size() + 2, ' ');
      out += about;
    }
    out += '\n';
  };
  out += "\nCommands:\n";
  for (const CommandSpec* sub : subcommands) row(sub->name, sub->about);
  row("help", help_command_about);
}

void append_options(std::string& out, std::span<const CommandSpec* const> path) {
  out += "\nOptions:\n";
  const CommandSpec& shown = *path.back();
  for (const OptionSpec& option : shown.options) append_option(out, option);
  // With a single-element path the front is the shown command itself, so the root's options are
  // appended only on subcommand pages, where they are global; this keeps them from being listed
  // twice.
  if (path.size() > 1) {
    for (const OptionSpec& option : path.front()->options) append_option(out, option);
  }
  append_entry(out, "  -h, --help", "Print help");
}

}  // namespace

// A flag shows as a bare "--name"; any other kind shows as "--name <VALUE_NAME>".
std::string option_display(const OptionSpec& option) {
  std::string out = "--";
  out += option.name;
  if (option.kind != ValueKind::Flag) {
    out += " <";
    out += option.value_name;
    out += '>';
  }
  return out;
}

std::string positional_display(const PositionalSpec& positional) {
  std::string out = "<";
  out += positional.value_name;
  out += '>';
  return out;
}

// " [OPTIONS]" is always written. Positionals follow in declaration order, and " <COMMAND>" is
// added when a subcommand is required.
std::string usage_line(std::span<const CommandSpec* const> path) {
  std::string out = command_words(path);
  out += " [OPTIONS]";
  const CommandSpec& shown = *path.back();
  for (const PositionalSpec& positional : shown.positionals) {
    out += ' ';
    out += positional_display(positional);
  }
  if (!shown.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// `path` must not be empty, since back() is read first.
std::string help_page(std::span<const CommandSpec* const> path) {
  const CommandSpec& shown = *path.back();
  std::string out;
  if (!shown.about.empty()) {
    out += shown.about;
    out += "\n\n";
  }
  out += "Usage: ";
  out += usage_line(path);
  out += '\n';
  if (!shown.subcommands.empty()) append_commands(out, shown.subcommands);
  if (!shown.positionals.empty()) {
    out += "\nArguments:\n";
    for (const PositionalSpec& positional : shown.positionals) {
      append_entry(out, "  " + positional_display(positional), positional.help);
    }
  }
  append_options(out, path);
  return out;
}

// Only the root's options are listed here, because `help` declares none of its own; the usage line
// names the path's commands before "help".
std::string help_command_page(std::span<const CommandSpec* const> path) {
  std::string out(help_command_about);
  out += "\n\nUsage: ";
  out += command_words(path);
  out += " help [COMMAND]...\n\nArguments:\n";
  append_entry(out, "  [COMMAND]...", "Print help for the subcommand(s)");
  out += "\nOptions:\n";
  for (const OptionSpec& option : path.front()->options) append_option(out, option);
  append_entry(out, "  -h, --help", "Print help");
  return out;
}

}  // namespace quorl::quorl_session::cli
