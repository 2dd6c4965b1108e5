/*
 * Runs parse_command_line over root_command on word lists and reduces each outcome to one summary
 * line. Help gives the command path, a usage error gives the path and message, and an Invocation
 * gives the request body it would send. The three tables check, in turn, that help takes
 * precedence, how the args object is built from positionals and options, and the exact text of
 * usage errors. The deepest command reached is what every outcome reports.
 */
#include "quorl/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorl/browser_client.hpp"

namespace quorl::quorl_cli {
namespace {

// Joins the command names along the path with spaces; root, browser, click gives "quorl browser
// click", and an empty path gives "".
std::string names(const CommandPath& path) {
  std::string out;
  for (const Command* c : path) out += (out.empty() ? "" : " ") + std::string(c->name);
  return out;
}

// One line per outcome: "help <path>", "usage <path>: <message>", "run <body>".
std::string summary(const std::vector<std::string_view>& words) {
  // ShowHelp and UsageError are tried first with get_if. Any outcome left must be an Invocation,
  // else std::get throws bad_variant_access.
  const ParseOutcome outcome = parse_command_line(root_command, words);
  if (const auto* help = std::get_if<ShowHelp>(&outcome)) return "help " + names(help->path);
  if (const auto* usage = std::get_if<UsageError>(&outcome)) {
    return "usage " + names(usage->path) + ": " + usage->message;
  }
  const auto& run = std::get<Invocation>(outcome);
  // The last command on the path names the request. wire_name maps its command-line name to the
  // wire form ("get-attribute" becomes "get_attribute"), and request_body wraps it with the args
  // as {"command":...,"args":{...}}.
  return "run " + request_body(wire_name(run.path.back()->name), run.args);
}

struct Case {
  std::vector<std::string_view> words;
  std::string want;
};

TEST(CommandLine, RoutesHelpBeforeAnythingElse) {
  // An empty list, or a group with no subcommand, shows help for that level. Both "-h"/"--help"
  // after a path and "help" before one show help for the deepest command reached, even past
  // unknown options or extra arguments. A word taken as an option's value or placed after "--" is
  // ordinary text. "help" followed by an unknown name is a usage error at the root.
  const Case cases[] = {
      {{}, "help quorl"},
      {{"browser"}, "help quorl browser"},
      {{"--help"}, "help quorl"},
      {{"browser", "-h"}, "help quorl browser"},
      {{"help"}, "help quorl"},
      {{"help", "browser", "get-text"}, "help quorl browser get-text"},
      {{"browser", "help", "scroll"}, "help quorl browser scroll"},
      {{"browser", "click", "--help"}, "help quorl browser click"},
      // Help wins over the usage errors around it.
      {{"browser", "click", "a", "b", "--bogus", "-h"}, "help quorl browser click"},
      {{"browser", "fill", "-h"}, "help quorl browser fill"},
      // ...but not where the word is an option's value or follows "--".
      {{"browser", "fill", "s", "--value", "--help"},
       R"(run {"command":"fill","args":{"selector":"s","value":"--help"}})"},
      {{"browser", "type", "--", "-h"}, R"(run {"command":"type","args":{"text":"-h"}})"},
      {{"help", "frob"}, "usage quorl: Unknown command 'frob'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(summary(c.words), c.want);
  }
}

TEST(CommandLine, BuildsArgsInTableOrderWithOnlyTheGivenOptions) {
  // Keys follow the command's table order, not the order typed: scroll writes direction, amount,
  // selector though --selector came first. Only options actually given appear. Integers accept a
  // leading "+", the "--name=value" form and the full int64 range, and are written unquoted, while
  // tab_id stays a quoted string. A repeated option keeps its last value, a lone "-" is
  // positional, and empty strings are kept.
  const Case cases[] = {
      {{"browser", "list"}, R"(run {"command":"list","args":{}})"},
      {{"browser", "wait"}, R"(run {"command":"wait","args":{}})"},
      {{"browser", "get-attribute", "a", "href"},
       R"(run {"command":"get_attribute","args":{"selector":"a","attribute":"href"}})"},
      {{"browser", "scroll", "--selector", ".x", "down", "--amount", "300"},
       R"(run {"command":"scroll","args":{"direction":"down","amount":300,"selector":".x"}})"},
      {{"browser", "scroll", "--amount=-5", "sideways"},
       R"(run {"command":"scroll","args":{"direction":"sideways","amount":-5}})"},
      {{"browser", "wait", "--timeout", "+60000", "--tab-id", "7"},
       R"(run {"command":"wait","args":{"timeout":60000,"tab_id":"7"}})"},
      {{"browser", "get-links", "--max-items", "0"},
       R"(run {"command":"get_links","args":{"max_items":0}})"},
      {{"browser", "get-inputs", "--max-items", "-9223372036854775808"},
       R"(run {"command":"get_inputs","args":{"max_items":-9223372036854775808}})"},
      {{"browser", "click", "", "--tab-id", ""},
       R"(run {"command":"click","args":{"selector":"","tab_id":""}})"},
      {{"browser", "press", "Enter", "--tab-id", "1", "--tab-id=2"},
       R"(run {"command":"press","args":{"key":"Enter","tab_id":"2"}})"},
      {{"browser", "eval", "-"}, R"(run {"command":"eval","args":{"code":"-"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(summary(c.words), c.want);
  }
}

TEST(CommandLine, ReportsUsageErrors) {
  // Messages name the deepest command reached and show placeholders for missing parts. An option
  // outside this command's table is unknown even in "--name=value" form. Integers are rejected for
  // a unit suffix, overflow by one past int64 maximum, a doubled sign or a leading space. For
  // invalid UTF-8 the whole word is echoed with each bad byte replaced by U+FFFD.
  const Case cases[] = {
      {{"frob"}, "usage quorl: Unknown command 'frob'"},
      {{"--frob"}, "usage quorl: Unknown option '--frob'"},
      {{"browser", "frob"}, "usage quorl browser: Unknown command 'frob'"},
      {{"browser", "click"}, "usage quorl browser click: Missing expected argument '<selector>'"},
      {{"browser", "get-attribute", "a"},
       "usage quorl browser get-attribute: Missing expected argument '<attribute>'"},
      {{"browser", "fill", "s"},
       "usage quorl browser fill: Missing expected argument '--value <value>'"},
      {{"browser", "click", "a", "b"}, "usage quorl browser click: Unexpected argument 'b'"},
      {{"browser", "click", "-x"}, "usage quorl browser click: Unknown option '-x'"},
      {{"browser", "click", "a", "--tab-id"},
       "usage quorl browser click: Missing value for '--tab-id <tab-id>'"},
      {{"browser", "list", "--tab-id", "1"}, "usage quorl browser list: Unknown option '--tab-id'"},
      {{"browser", "open", "u", "--tab-id=1"}, "usage quorl browser open: Unknown option '--tab-id'"},
      {{"browser", "wait", "--timeout", "5s"},
       "usage quorl browser wait: The value '5s' is invalid for '--timeout <timeout>'"},
      {{"browser", "scroll", "up", "--amount", "9223372036854775808"},
       "usage quorl browser scroll: The value '9223372036854775808' is invalid for '--amount <amount>'"},
      {{"browser", "wait", "--timeout", "+-5"},
       "usage quorl browser wait: The value '+-5' is invalid for '--timeout <timeout>'"},
      {{"browser", "get-links", "--max-items", " 1"},
       "usage quorl browser get-links: The value ' 1' is invalid for '--max-items <max-items>'"},
      {{"browser", "fill", "s", "--value", "p\xffw"},
       "usage quorl browser fill: Invalid UTF-8 in argument 'p\xef\xbf\xbdw'"},
      {{"browser", "type", "caf\xe9"}, "usage quorl browser type: Invalid UTF-8 in argument 'caf\xef\xbf\xbd'"},
      {{"browser", "click", "a", "--tab-id=\xc3"},
       "usage quorl browser click: Invalid UTF-8 in argument '--tab-id=\xef\xbf\xbd'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(summary(c.words), c.want);
  }
}

}  // namespace
}  // namespace quorl::quorl_cli
