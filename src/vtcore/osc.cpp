// The OSC command parser: payload grammars of the commands the terminal acts
// on (xterm's colour commands, kitty's colour protocol, hyperlinks, pointer
// shapes, semantic prompts, titles). Malformed items of a list are skipped;
// a command left with nothing to do is no command.
#include "vtcore/osc.hpp"

#include <algorithm>

#include "vtcore/color_spec.hpp"

namespace quorl::vtcore {

namespace {

// The next ';'-separated field of `rest`, consumed from it.
struct Fields {
  std::string_view rest;
  // Set once the last field has been handed out, because an empty rest still yields one empty
  // field: "" gives one field, and "a;" gives "a" and then "".
  bool done = false;

  bool next(std::string_view& field) {
    if (done) return false;
    const std::size_t semi = rest.find(';');
    field = rest.substr(0, semi);
    if (semi == std::string_view::npos) {
      done = true;
    } else {
      rest.remove_prefix(semi + 1);
    }
    return true;
  }
};

// Only digits are accepted, with no sign or blanks. There are at most five of them, so v stays
// below 100000 and cannot overflow before the range check. Leading zeros pass: "007" with max 255
// gives 7, while "256" gives nothing.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Set or query of one target from a value: "?" queries, anything else must be a colour.
std::optional<ColorOp> set_or_query(ColorTarget target, std::string_view value) {
  if (value == "?") return ColorOp{.kind = ColorOp::Kind::Query, .target = target, .rgb = {}};
  if (const auto rgb = parse_color_spec(value)) return ColorOp{.kind = ColorOp::Kind::Set, .target = target, .rgb = *rgb};
  return std::nullopt;
}

// A bounded list over the scratch's color_ops array. An add past the array's end is dropped
// without notice, and view() covers only the entries written so far.
class ColorOpList {
 public:
  // No room without a scratch: only commands that add nothing pass none.
  explicit ColorOpList(OscScratch* scratch) {
    if (scratch != nullptr) ops_ = scratch->color_ops;
  }
  void add(const ColorOp& op) {
    if (len_ < ops_.size()) ops_[len_++] = op;
  }
  [[nodiscard]] std::span<const ColorOp> view() const { return {ops_.data(), len_}; }

 private:
  std::span<ColorOp> ops_;
  std::size_t len_ = 0;
};

// OSC 4 (palette, index 0-255) and OSC 5 (special colours 0-4): index;value pairs.
void palette_pairs(std::string_view payload, ColorTarget::Kind kind, std::uint32_t max_index, ColorOpList& out) {
  Fields f{payload};
  std::string_view index_text;
  std::string_view value;
  // Both fields must be present, so a trailing index with no value ends the loop. A bad index also
  // consumes its value, which keeps later pairs aligned. For example, "1;?;300;?;2" queries index
  // 1 only: 300 exceeds 255, and 2 has no value.
  while (f.next(index_text) && f.next(value)) {
    const auto index = decimal(index_text, max_index);
    if (!index) continue;
    const ColorTarget target{.kind = kind, .index = static_cast<std::uint8_t>(*index)};
    if (const auto op = set_or_query(target, value)) out.add(*op);
  }
}

// OSC 10-19: each value addresses the next dynamic colour, up to 19.
void dynamic_values(std::uint32_t first, std::string_view payload, ColorOpList& out) {
  Fields f{payload};
  std::string_view value;
  // The number advances even when a value is invalid. So OSC 18 with "x;?;?" skips 18, queries 19,
  // and drops the third value, since 19 is the last dynamic colour.
  for (std::uint32_t number = first; number <= 19 && f.next(value); ++number) {
    const ColorTarget target{.kind = ColorTarget::Kind::Dynamic, .index = static_cast<std::uint8_t>(number)};
    if (const auto op = set_or_query(target, value)) out.add(*op);
  }
}

// OSC 104: the listed palette entries, or the whole palette when none is listed.
void palette_resets(std::string_view payload, ColorOpList& out) {
  Fields f{payload};
  std::string_view index_text;
  bool listed = false;
  while (f.next(index_text)) {
    // Empty fields neither count as a listing nor reset anything, so an empty payload or ";;"
    // resets the whole palette. A field like "300" counts as listed yet adds nothing, which leaves
    // the command with no effect at all.
    if (index_text.empty()) continue;
    listed = true;
    if (const auto index = decimal(index_text, 255)) {
      out.add({.kind = ColorOp::Kind::Reset,
                .target = {.kind = ColorTarget::Kind::Palette, .index = static_cast<std::uint8_t>(*index)},
                .rgb = {}});
    }
  }
  if (!listed) out.add({.kind = ColorOp::Kind::ResetPalette, .target = {}, .rgb = {}});
}

struct KittyKeyName {
  std::string_view name;
  KittyColorOp::Key key;
};
constexpr std::array<KittyKeyName, 8> kitty_key_names{{
    {"foreground", KittyColorOp::Key::Foreground},
    {"background", KittyColorOp::Key::Background},
    {"selection_foreground", KittyColorOp::Key::SelectionForeground},
    {"selection_background", KittyColorOp::Key::SelectionBackground},
    {"cursor", KittyColorOp::Key::Cursor},
    {"cursor_text", KittyColorOp::Key::CursorText},
    {"visual_bell", KittyColorOp::Key::VisualBell},
    {"second_transparent_background", KittyColorOp::Key::SecondTransparentBackground},
}};
// The build fails when the number of names differs from that key's enumerator value, so the table
// and the named keys must change together.
static_assert(kitty_key_names.size() == static_cast<std::size_t>(KittyColorOp::Key::SecondTransparentBackground));

// OSC 21: key=value items; "?" queries, an empty value resets, else a colour.
std::span<const KittyColorOp> kitty_items(std::string_view payload, OscScratch& scratch) {
  std::size_t len = 0;
  Fields f{payload};
  std::string_view item;
  // Stops once the scratch array is full, and later items are ignored. For example,
  // "foreground=?;bogus=1;5=" gives a foreground query and a reset of palette entry 5, and skips
  // the unknown key.
  while (f.next(item) && len < scratch.kitty_ops.size()) {
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key_text = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    KittyColorOp op;
    // A key that reads as a number from 0 to 255 is a palette entry and is never looked up by
    // name, so "0" means palette entry 0.
    if (const auto index = decimal(key_text, 255)) {
      op.key = KittyColorOp::Key::Palette;
      op.index = static_cast<std::uint8_t>(*index);
    } else {
      const auto* named = std::ranges::find(kitty_key_names, key_text, &KittyKeyName::name);
      if (named == kitty_key_names.end()) continue;
      op.key = named->key;
    }
    if (value == "?") {
      op.kind = KittyColorOp::Kind::Query;
    } else if (value.empty()) {
      op.kind = KittyColorOp::Kind::Reset;
    } else if (const auto rgb = parse_color_spec(value)) {
      op.kind = KittyColorOp::Kind::Set;
      op.rgb = *rgb;
    } else {
      continue;
    }
    scratch.kitty_ops[len++] = op;
  }
  // The span views the scratch array, so it holds only until the next parse writes into it.
  return {scratch.kitty_ops.data(), len};
}

// OSC 8: "params;uri", params being key=value pairs separated by ':'.
void hyperlink(std::string_view payload, OscCommand& cmd) {
  const std::size_t semi = payload.find(';');
  // Without a ';' the command stays None. With an empty URI it ends the link, whatever the params
  // say.
  if (semi == std::string_view::npos) return;
  const std::string_view uri = payload.substr(semi + 1);
  if (uri.empty()) {
    cmd.kind = OscCommand::Kind::HyperlinkEnd;
    return;
  }
  std::string_view params = payload.substr(0, semi);
  std::string_view id;
  // Scans every ':'-separated param, and a later id= overrides an earlier one. So "id=a:id=b;u"
  // gives id "b", and params with no id leave it empty.
  while (!params.empty()) {
    const std::size_t colon = params.find(':');
    const std::string_view param = params.substr(0, colon);
    if (param.starts_with("id=")) id = param.substr(3);
    params = colon == std::string_view::npos ? std::string_view{} : params.substr(colon + 1);
  }
  cmd.kind = OscCommand::Kind::HyperlinkStart;
  cmd.link = {.uri = uri, .id = id};
}

// OSC 133: a command letter, then optional ";options".
void semantic_prompt(std::string_view payload, OscCommand& cmd) {
  // Only a single letter, or a letter followed by ';', passes. "A" and "A;" give empty options,
  // "A;k=v" gives "k=v", and "AB" yields no command.
  if (payload.empty() || (payload.size() > 1 && payload[1] != ';')) return;
  constexpr std::string_view commands = "ABCDILNP";
  if (commands.find(payload[0]) == std::string_view::npos) return;
  cmd.kind = OscCommand::Kind::SemanticPrompt;
  cmd.prompt = {.command = payload[0], .options = payload.size() > 2 ? payload.substr(2) : std::string_view{}};
}

constexpr std::array<std::string_view, 34> mouse_shape_names{
    "default",     "context-menu", "help",      "pointer",     "progress",    "wait",
    "cell",        "crosshair",    "text",      "vertical-text", "alias",     "copy",
    "move",        "no-drop",      "not-allowed", "grab",      "grabbing",    "all-scroll",
    "col-resize",  "row-resize",   "n-resize",  "e-resize",    "s-resize",    "w-resize",
    "ne-resize",   "nw-resize",    "se-resize", "sw-resize",   "ew-resize",   "ns-resize",
    "nesw-resize", "nwse-resize",  "zoom-in",   "zoom-out",
};
// Positions in the table equal the enumerator values, which this checks by count. Both lookups
// below therefore convert between index and shape directly.
static_assert(mouse_shape_names.size() == static_cast<std::size_t>(MouseShape::ZoomOut) + 1);

}  // namespace

std::string_view mouse_shape_name(MouseShape shape) noexcept {
  return mouse_shape_names[static_cast<std::size_t>(shape)];
}

std::optional<MouseShape> mouse_shape_from_name(std::string_view name) noexcept {
  // The comparison is exact and case-sensitive, so "Pointer" finds no shape.
  const auto it = std::ranges::find(mouse_shape_names, name);
  if (it == mouse_shape_names.end()) return std::nullopt;
  return static_cast<MouseShape>(it - mouse_shape_names.begin());
}

OscCommand parse_osc(const OscCollector::Text& text, OscTerminator terminator, OscScratch* scratch) noexcept {
  using K = OscCommand::Kind;
  OscCommand cmd;
  cmd.terminator = terminator;
  const std::uint32_t n = text.number;
  const std::string_view payload = text.payload;
  ColorOpList ops(scratch);

  // These numbers and 104 are tested before the separator check because they are complete with no
  // payload. For 110-119 any payload is ignored, and n-100 gives the dynamic colour 10-19 that OSC
  // 10-19 set.
  if (n >= 110 && n <= 119) {
    ops.add({.kind = ColorOp::Kind::Reset,
             .target = {.kind = ColorTarget::Kind::Dynamic, .index = static_cast<std::uint8_t>(n - 100)},
             .rgb = {}});
  } else if (n == 104) {
    palette_resets(payload, ops);
  } else if (!text.separated) {
    return cmd;  // every other command needs "number;"
  } else if (n == 0 || n == 2) {
    cmd.kind = K::ChangeWindowTitle;
    cmd.text = payload;
  } else if (n == 1) {
    cmd.kind = K::ChangeWindowIcon;
    cmd.text = payload;
  } else if (n == 4) {
    palette_pairs(payload, ColorTarget::Kind::Palette, 255, ops);
  } else if (n == 5) {
    palette_pairs(payload, ColorTarget::Kind::Special, 4, ops);
  } else if (n >= 10 && n <= 19) {
    dynamic_values(n, payload, ops);
  } else if (n == 8) {
    hyperlink(payload, cmd);
  } else if (n == 21) {
    // The scratch is dereferenced without a check, so the caller must supply one for 21, which
    // osc_needs_scratch() reports as needing it.
    cmd.kitty_ops = kitty_items(payload, *scratch);
    if (!cmd.kitty_ops.empty()) cmd.kind = K::KittyColorProtocol;
  } else if (n == 22) {
    // The kind is MouseShape even for an unknown name. In that case shape is empty and the name
    // stays in text for the dispatch's warning.
    cmd.kind = K::MouseShape;
    cmd.text = payload;
    cmd.shape = mouse_shape_from_name(payload);
  } else if (n == 133) {
    semantic_prompt(payload, cmd);
  }
  // A colour command whose items all failed leaves ops empty, and the command stays None.
  // Otherwise the ops set the kind, and their view points into the scratch.
  if (!ops.view().empty()) {
    cmd.kind = K::ColorOperation;
    cmd.color_ops = ops.view();
  }
  return cmd;
}

}  // namespace quorl::vtcore
