// Replay order: reset, palette, colour overrides, the primary screen under an
// active alternate screen, modes, mouse event mode, alternate-screen reset,
// home, the active screen's rows, terminal extras, screen extras, cursor.
// Formatting choices: a cell style is written only when it changes (reset plus
// the full style); pen and hyperlink are closed before each line break, so the
// receiver never bleeds a background while it scrolls.
#include "vtcore/formatter.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/utf8.hpp"

namespace quorl::vtcore {

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    std::size_t cap = capacity_ == 0 ? 4096 : capacity_;
    while (cap - size_ < bytes.size()) cap *= 2;
    void* grown = std::realloc(data_, cap);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = cap;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::append_number(std::uint32_t v) {
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

char* ByteBuffer::release() {
  char* p = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return p;
}

namespace {

constexpr std::string_view st = "\x1b\\";

void append_utf8(ByteBuffer& out, char32_t cp) {
  char bytes[4];
  out.append(std::string_view(bytes, base::encode_utf8(cp, bytes)));
}

void append_hex2(ByteBuffer& out, std::uint8_t v) {
  constexpr char hex[] = "0123456789abcdef";
  const char b[2] = {hex[v >> 4], hex[v & 0xF]};
  out.append(std::string_view(b, 2));
}

void append_rgb(ByteBuffer& out, Rgb c) {
  out.append("rgb:");
  append_hex2(out, c.r);
  out.append('/');
  append_hex2(out, c.g);
  out.append('/');
  append_hex2(out, c.b);
}

void append_color(ByteBuffer& out, std::string_view base, Color c) {
  out.append(';');
  out.append(base);
  if (c.kind == ColorKind::Palette) {
    out.append(";5;");
    out.append_number(c.index());
  } else {
    out.append(";2;");
    out.append_number(c.r);
    out.append(';');
    out.append_number(c.g);
    out.append(';');
    out.append_number(c.b);
  }
}

// The parameters of a style after a leading reset, each preceded by ';'.
void append_style_params(ByteBuffer& out, const Style& s) {
  if (s.has(Bold)) out.append(";1");
  if (s.has(Faint)) out.append(";2");
  if (s.has(Italic)) out.append(";3");
  switch (s.underline) {
    case Underline::None: break;
    case Underline::Single: out.append(";4"); break;
    case Underline::Double: out.append(";4:2"); break;
    case Underline::Curly: out.append(";4:3"); break;
    case Underline::Dotted: out.append(";4:4"); break;
    case Underline::Dashed: out.append(";4:5"); break;
  }
  if (s.has(Blink)) out.append(";5");
  if (s.has(Inverse)) out.append(";7");
  if (s.has(Invisible)) out.append(";8");
  if (s.has(Strikethrough)) out.append(";9");
  if (s.has(Overline)) out.append(";53");
  if (!s.fg.is_none()) append_color(out, "38", s.fg);
  if (!s.bg.is_none()) append_color(out, "48", s.bg);
  if (!s.underline_color.is_none()) append_color(out, "58", s.underline_color);
}

void append_link_open(ByteBuffer& out, const Hyperlink& link) {
  out.append("\x1b]8;");
  if (!link.id.empty()) {
    out.append("id=");
    out.append(link.id);
  }
  out.append(';');
  out.append(link.uri);
  out.append(st);
}

// Writes one screen's rows, then line breaks up to T-1 in all.
void emit_screen_content(ByteBuffer& out, const Screen& screen) {
  const RowStore& store = screen.store();
  const StyleTable& styles = store.styles();
  const std::uint16_t cols = store.cols();
  const std::size_t total = store.total();
  std::size_t line = 0;  // the row the receiver's cursor is on
  for (std::size_t i = 0; i < total; ++i) {
    const Row& row = store.at(i);
    int end = cols;
    while (end > 0 && row.cells[end - 1].cp == 0) --end;
    if (end == 0) continue;
    for (; line < i; ++line) out.append("\r\n");

    std::uint32_t current = StyleTable::default_id;
    std::uint32_t link = StyleTable::no_link;
    for (int c = 0; c < end; ++c) {
      const Cell& cell = row.cells[c];
      if (cell.width_class() == Width::SpacerTail) continue;
      if (cell.style != current) {
        const StyleKey& key = styles.get(cell.style);
        const StyleKey& old = styles.get(current);
        if (key.style != old.style) {
          out.append("\x1b[0");
          append_style_params(out, key.style);
          out.append('m');
        }
        if (key.link != link) {
          if (link != StyleTable::no_link) {
            out.append("\x1b]8;;");
            out.append(st);
          }
          if (key.link != StyleTable::no_link) append_link_open(out, styles.link(key.link));
          link = key.link;
        }
        current = cell.style;
      }
      if (cell.cp == 0) {
        out.append(' ');
      } else {
        append_utf8(out, cell.cp);
        if (cell.grapheme) {
          if (const std::u32string* extra = row.grapheme(static_cast<std::uint16_t>(c)))
            for (char32_t cp : *extra) append_utf8(out, cp);
        }
      }
    }
    if (link != StyleTable::no_link) {
      out.append("\x1b]8;;");
      out.append(st);
    }
    if (!styles.get(current).style.is_default()) out.append("\x1b[0m");
  }
  for (; line + 1 < total; ++line) out.append("\r\n");
}

void emit_screen_extras(ByteBuffer& out, const Screen& screen) {
  const Cursor& c = screen.cursor();
  out.append("\x1b[0m");
  if (!c.pen.is_default()) {
    out.append("\x1b[");
    ByteBuffer params;
    append_style_params(params, c.pen);
    out.append(params.view().substr(1));
    out.append('m');
  }
  if (c.link != StyleTable::no_link) append_link_open(out, screen.store().styles().link(c.link));
  if (c.protect) out.append("\x1b[1\"q");
  if (screen.kitty.current() != 0) {
    out.append("\x1b[=");
    out.append_number(screen.kitty.current());
    out.append(";1u");
  }
  constexpr char slot_intermediate[] = {'(', ')', '*', '+'};
  for (std::size_t i = 0; i < 4; ++i) {
    const Charset set = c.charsets.g[i];
    if (set == Charset::Utf8) continue;
    out.append('\x1b');
    out.append(slot_intermediate[i]);
    out.append(set == Charset::Ascii ? 'B' : set == Charset::British ? 'A' : '0');
  }
  switch (c.charsets.gl) {
    case CharsetSlot::G1: out.append('\x0e'); break;
    case CharsetSlot::G2: out.append("\x1bn"); break;
    case CharsetSlot::G3: out.append("\x1bo"); break;
    case CharsetSlot::G0: break;
  }
  switch (c.charsets.gr) {
    case CharsetSlot::G1: out.append("\x1b~"); break;
    case CharsetSlot::G3: out.append("\x1b|"); break;
    case CharsetSlot::G0:
    case CharsetSlot::G2: break;
  }
}

void emit_terminal_extras(ByteBuffer& out, const Terminal& t) {
  const Region& r = t.region;
  if (r.top != 0 || r.bottom + 1 != t.rows()) {
    out.append("\x1b[");
    out.append_number(r.top + 1u);
    out.append(';');
    out.append_number(r.bottom + 1u);
    out.append('r');
  }
  if (r.left != 0 || r.right + 1 != t.cols()) {
    out.append("\x1b[");
    out.append_number(r.left + 1u);
    out.append(';');
    out.append_number(r.right + 1u);
    out.append('s');
  }
  out.append("\x1b[3g");
  for (std::uint16_t c = 0; c < t.cols(); ++c) {
    if (!t.tabs.is_set(c)) continue;
    out.append("\x1b[");
    out.append_number(c + 1u);
    out.append("G\x1bH");
  }
  if (t.modify_other_keys_numeric) out.append("\x1b[>4;2m");
}

void emit_cursor(ByteBuffer& out, std::uint32_t row, std::uint32_t col) {
  out.append("\x1b[");
  out.append_number(row + 1);
  out.append(';');
  out.append_number(col + 1);
  out.append('H');
}

Mode mouse_event_mode(MouseEvent e) {
  switch (e) {
    case MouseEvent::X10: return Mode::MouseX10;
    case MouseEvent::Normal: return Mode::MouseNormal;
    case MouseEvent::Button: return Mode::MouseButton;
    case MouseEvent::Any:
    case MouseEvent::None: break;
  }
  return Mode::MouseAny;
}

void emit_mode(ByteBuffer& out, const ModeInfo& info, bool on) {
  out.append(info.ansi ? "\x1b[" : "\x1b[?");
  out.append_number(info.number);
  out.append(on ? 'h' : 'l');
}

}  // namespace

void format_replay(const Terminal& t, ByteBuffer& out) {
  out.append("\x1b" "c\x1b[3J");
  const ColorState& colors = t.colors;
  for (std::uint32_t i = 0; i < 256; ++i) {
    if (!colors.mask.test(i)) continue;
    out.append("\x1b]4;");
    out.append_number(i);
    out.append(';');
    append_rgb(out, colors.palette[i]);
    out.append(st);
  }
  const std::pair<std::string_view, const DynamicColorState*> overrides[] = {
      {"\x1b]10;", &colors.foreground}, {"\x1b]11;", &colors.background}, {"\x1b]12;", &colors.cursor}};
  for (const auto& [prefix, state] : overrides) {
    if (!state->override_color) continue;
    out.append(prefix);
    append_rgb(out, *state->override_color);
    out.append(st);
  }

  if (t.alternate_active()) {
    const Screen& primary = t.primary();
    emit_screen_content(out, primary);
    emit_screen_extras(out, primary);
    emit_cursor(out, primary.cursor().row, primary.cursor().col);
  }

  if (!t.modes.is_default(Mode::Enable132Columns))
    emit_mode(out, mode_info(Mode::Enable132Columns), t.modes.get(Mode::Enable132Columns));
  const bool has_mouse = t.mouse_event != MouseEvent::None;
  const Mode mouse_mode = mouse_event_mode(t.mouse_event);
  for (const ModeInfo& info : mode_table) {
    if (info.mode == Mode::Enable132Columns) continue;
    if (has_mouse && info.mode == mouse_mode) continue;
    if (!t.modes.is_default(info.mode)) emit_mode(out, info, t.modes.get(info.mode));
  }
  if (has_mouse) emit_mode(out, mode_info(mouse_mode), true);

  if (t.alternate_active()) {
    out.append("\x1b[0m\x0f\x1b}");
    const Charset g0 = t.primary().cursor().charsets.g[0];
    if (g0 == Charset::British || g0 == Charset::DecSpecial) out.append("\x1b(B");
  }

  out.append("\x1b[H");
  const Screen& active = t.screen();
  emit_screen_content(out, active);
  emit_terminal_extras(out, t);
  emit_screen_extras(out, active);

  std::uint32_t row = active.cursor().row;
  std::uint32_t col = active.cursor().col;
  if (t.modes.get(Mode::Origin)) {
    row = row >= t.region.top ? row - t.region.top : 0;
    col = col >= t.region.left ? col - t.region.left : 0;
  }
  emit_cursor(out, row, col);
}

}  // namespace quorl::vtcore
