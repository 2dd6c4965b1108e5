// The whole command tree of `quorl` as constant data: the root, the `browser` group
// and its 25 commands with their positionals, options and help texts. The parser and
// the help printer walk this tree; nothing here knows how a request travels.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quorl::quorl_cli {

// A fixed-capacity list usable in constant expressions; `count` entries are used.
template <class T, std::size_t Capacity>
struct SmallList {
  std::array<T, Capacity> items{};
  std::size_t count = 0;

  constexpr SmallList() = default;
  constexpr SmallList(std::initializer_list<T> init) {
    for (const T& item : init) items[count++] = item;  // overflow fails the constant expression
  }
  [[nodiscard]] constexpr const T* begin() const { return items.data(); }
  [[nodiscard]] constexpr const T* end() const { return items.data() + count; }
  [[nodiscard]] constexpr std::size_t size() const { return count; }
};

enum class ValueKind { Text, Integer };

// Names are the kebab-case command-line spellings ("max-items"); the key sent on the
// wire is the same name with each hyphen turned into an underscore.
struct Positional {
  std::string_view name;
  std::string_view help;
};

struct Option {
  std::string_view name;  // without the leading "--"
  std::string_view help;
  ValueKind kind = ValueKind::Text;
  bool required = false;
};

struct Command {
  std::string_view name;
  std::string_view abstract;
  SmallList<Positional, 2> positionals{};
  SmallList<Option, 5> options{};  // in help order; `--tab-id` last where present
  std::span<const Command> subcommands{};

  [[nodiscard]] constexpr bool is_group() const { return !subcommands.empty(); }
};

// "get-text" -> "get_text": command and argument names as the endpoint knows them.
std::string wire_name(std::string_view cli_name);

namespace table {

inline constexpr Option tab_id{.name = "tab-id", .help = "Tab ID (uses active tab if omitted)"};

// Every command but `list` and `open` ends its options with `--tab-id`.
constexpr SmallList<Option, 5> with_tab_id(std::initializer_list<Option> own) {
  SmallList<Option, 5> out(own);
  out.items[out.count++] = tab_id;
  return out;
}

inline constexpr Positional css_selector{.name = "selector", .help = "CSS selector"};

inline constexpr std::array<Command, 25> browser_commands{{
    {.name = "list", .abstract = "List all browser tabs"},
    {.name = "open", .abstract = "Open a new browser tab",
     .positionals = {{.name = "url", .help = "URL to open"}}},
    {.name = "navigate", .abstract = "Navigate to URL",
     .positionals = {{.name = "url", .help = "URL to navigate to"}},
     .options = with_tab_id({})},
    {.name = "snapshot", .abstract = "Get accessibility snapshot of the page",
     .options = with_tab_id({})},
    {.name = "screenshot", .abstract = "Take a screenshot of the page",
     .options = with_tab_id({})},
    {.name = "click", .abstract = "Click an element",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "fill", .abstract = "Fill an input field",
     .positionals = {css_selector},
     .options = with_tab_id({{.name = "value", .help = "Value to fill", .required = true}})},
    {.name = "type", .abstract = "Type text into the focused element",
     .positionals = {{.name = "text", .help = "Text to type"}},
     .options = with_tab_id({})},
    {.name = "press", .abstract = "Press a keyboard key",
     .positionals = {{.name = "key", .help = "Key to press (e.g. Enter, Tab, Escape)"}},
     .options = with_tab_id({})},
    {.name = "select", .abstract = "Select an option from a dropdown",
     .positionals = {{.name = "selector", .help = "CSS selector for the <select> element"}},
     .options = with_tab_id({{.name = "value", .help = "Value to select", .required = true}})},
    {.name = "check", .abstract = "Check a checkbox",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "uncheck", .abstract = "Uncheck a checkbox",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "get-text", .abstract = "Get text content of an element",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "get-html", .abstract = "Get HTML content of an element",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "eval", .abstract = "Evaluate JavaScript in the page",
     .positionals = {{.name = "code", .help = "JavaScript code to evaluate"}},
     .options = with_tab_id({})},
    {.name = "wait", .abstract = "Wait for a condition",
     .options = with_tab_id({
         {.name = "selector", .help = "CSS selector to wait for"},
         {.name = "text", .help = "Text to wait for"},
         {.name = "url", .help = "URL to wait for"},
         {.name = "timeout", .help = "Timeout in milliseconds (default: 5000)",
          .kind = ValueKind::Integer},
     })},
    {.name = "back", .abstract = "Navigate back", .options = with_tab_id({})},
    {.name = "forward", .abstract = "Navigate forward", .options = with_tab_id({})},
    {.name = "reload", .abstract = "Reload the current page", .options = with_tab_id({})},
    {.name = "get-attribute", .abstract = "Get an attribute value from an element",
     .positionals = {css_selector, {.name = "attribute", .help = "Attribute name"}},
     .options = with_tab_id({})},
    {.name = "get-links", .abstract = "Get all links on the page",
     .options = with_tab_id({{.name = "max-items", .help = "Maximum number of links (default: 100)",
                              .kind = ValueKind::Integer}})},
    {.name = "get-inputs", .abstract = "Get all form inputs on the page",
     .options = with_tab_id({{.name = "max-items", .help = "Maximum number of inputs (default: 100)",
                              .kind = ValueKind::Integer}})},
    {.name = "is-visible", .abstract = "Check if an element is visible",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "hover", .abstract = "Hover over an element",
     .positionals = {css_selector}, .options = with_tab_id({})},
    {.name = "scroll", .abstract = "Scroll the page or an element",
     .positionals = {{.name = "direction", .help = "Direction: up, down, left, right"}},
     .options = with_tab_id({
         {.name = "amount", .help = "Scroll amount in pixels (default: 500)",
          .kind = ValueKind::Integer},
         {.name = "selector", .help = "CSS selector for element to scroll"},
     })},
}};

inline constexpr std::array<Command, 1> root_commands{{
    {.name = "browser", .abstract = "Browser automation commands",
     .subcommands = browser_commands},
}};

}  // namespace table

// The program's root command: `quorl` with the single group `browser`.
inline constexpr Command root_command{
    .name = "quorl", .abstract = "Quorl terminal CLI", .subcommands = table::root_commands};

}  // namespace quorl::quorl_cli
