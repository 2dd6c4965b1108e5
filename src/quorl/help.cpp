/*
 * Builds help screens and usage-error reports from the command table and a command path.
 * usage_line lists the reached command's positionals and options, or just "<subcommand>" for a
 * group. help_text gathers rows for arguments, options and subcommands and picks one label column
 * wide enough for every row. append_section then pads each row to that column.
 */
#include "quorl/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorl::quorl_cli {
namespace {

// Help texts never start before this column, so short screens still line up.
constexpr std::size_t min_label_column = 24;

std::string joined_names(const CommandPath& path) {
  std::string out;
  for (const Command* command : path) {
    if (!out.empty()) out += ' ';
    out += command->name;
  }
  return out;
}

std::string option_synopsis(const Option& option) {
  return "--" + std::string(option.name) + " <" + std::string(option.name) + ">";
}

std::string usage_line(const CommandPath& path) {
  std::string out = joined_names(path);
  const Command& command = *path.back();
  if (command.is_group()) return out + " <subcommand>";
  for (const Positional& p : command.positionals) out += " <" + std::string(p.name) + ">";
  for (const Option& o : command.options) {
    out += ' ';
    // Required options appear bare and optional ones in brackets. For example, fill gives "quorl
    // browser fill <selector> --value <value> [--tab-id <tab-id>]".
    out += o.required ? option_synopsis(o) : "[" + option_synopsis(o) + "]";
  }
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void append_section(std::string& out, std::string_view title, const Rows& rows, std::size_t column) {
  if (rows.empty()) return;
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [label, help] : rows) {
    std::string line = "  " + label;
    // A line already at or past the column gets two spaces instead, so the label and its help
    // never touch.
    line.append(column > line.size() ? column - line.size() : 2, ' ');
    out += line + help + "\n";
  }
}

}  // namespace

std::string help_text(const CommandPath& path) {
  const Command& command = *path.back();
  Rows arguments;
  for (const Positional& p : command.positionals) {
    arguments.emplace_back("<" + std::string(p.name) + ">", std::string(p.help));
  }
  Rows options;
  for (const Option& o : command.options) options.emplace_back(option_synopsis(o), std::string(o.help));
  options.emplace_back("-h, --help", "Show help information.");
  Rows subcommands;
  for (const Command& c : command.subcommands) subcommands.emplace_back(std::string(c.name), std::string(c.abstract));

  std::size_t column = min_label_column;
  for (const Rows* rows : {&arguments, &options, &subcommands}) {
    // The column is the longest label plus the two-space indent and a two-space gap. For example,
    // "--max-items <max-items>" is 23 characters, giving 27.
    for (const auto& row : *rows) column = std::max(column, row.first.size() + 4);
  }

  std::string out = "OVERVIEW: " + std::string(command.abstract) + "\n\nUSAGE: " + usage_line(path) + "\n";
  append_section(out, "ARGUMENTS", arguments, column);
  append_section(out, "OPTIONS", options, column);
  append_section(out, "SUBCOMMANDS", subcommands, column);
  if (command.is_group()) {
    // A group points to the help form of its path. The browser group gives "quorl help browser
    // <subcommand>" and the root gives "quorl help <subcommand>".
    out += "\n  See '" + std::string(path.front()->name) + " help";
    for (std::size_t k = 1; k < path.size(); ++k) out += " " + std::string(path[k]->name);
    out += " <subcommand>' for detailed help.\n";
  }
  return out;
}

std::string usage_error_text(const UsageError& error) {
  return "Error: " + error.message + "\nUsage: " + usage_line(error.path) + "\n  See '" +
         joined_names(error.path) + " --help' for more information.\n";
}

}  // namespace quorl::quorl_cli
