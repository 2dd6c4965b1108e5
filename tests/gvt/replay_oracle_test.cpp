// libvterm as an independent judge of the replay: a stream S goes into one
// libvterm, our replay of S into a second one of the same size, and the two
// must show the same cells (characters, widths, attributes, colours), cursor,
// pen, terminal properties and scrollback lines; with the alternate screen
// active, also the primary screen after both leave it.
//
// Known, intended differences, normalised or kept out of the corpus:
// - Cells after a row's last character that hold only a background colour or
//   attributes (erased with a coloured pen) are not replayed: the receiver
//   shows them in its default colours. Compared only up to each row's last
//   character.
// - A blank cell before a row's last character is replayed as a space: a
//   space and an empty cell compare equal. An erased cell compares by its
//   background only: libvterm keeps the whole pen in erased cells, xterm and
//   we keep the background colour.
// - ED 3 and RIS empty our history; libvterm 0.1.4 keeps its scrollback. The
//   judge of S forgets its scrollback at those points, as ours does.
// - Not replayed at all, so not compared: the cursor shape and blinking
//   (libvterm's blink default differs from ours), the title and icon name,
//   the saved cursor, pending wrap, the protection of cells, soft wraps.
// - What the replay's fixed order cannot carry, left out of the random
//   corpus: origin mode (set before the tab stops, it shifts them by the left
//   margin, and under the alternate screen it homes the primary's cursor
//   after the replay placed it), and G1-G3 and protection of the primary
//   screen, which stay in force on the alternate screen.
// - What libvterm 0.1.4 lacks, left out as well: underline styles beyond
//   double, SGR 58, palette and dynamic colour commands, OSC 8. Where it reads
//   a stream differently from xterm and from us, see random_stream().
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt_handle.hpp"
#include "support/recorded_programs.hpp"
#include "support/stderr_capture.hpp"

namespace quorl::gvt {
namespace {

std::string utf8(std::uint32_t cp) {
  std::string s;
  base::append_utf8(s, static_cast<char32_t>(cp));
  return s;
}

std::string color_text(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return "d";
  if (VTERM_COLOR_IS_INDEXED(&c)) return "i" + std::to_string(c.indexed.idx);
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
  return buf;
}

std::string attrs_text(const VTermScreenCellAttrs& a, const VTermColor& fg, const VTermColor& bg) {
  std::string s;
  if (a.bold) s += 'b';
  if (a.underline) s += "u" + std::to_string(a.underline);
  if (a.italic) s += 'i';
  if (a.blink) s += 'k';
  if (a.reverse) s += 'r';
  if (a.strike) s += 's';
  return s + " " + color_text(fg, true) + "/" + color_text(bg, false);
}

// One row as text plus its attribute runs, up to the row's last character.
// Under reverse video (DECSCNM) libvterm shows every cell reversed.
std::string row_text(const std::vector<VTermScreenCell>& cells, bool screen_reversed) {
  std::size_t end = cells.size();
  while (end > 0 && (cells[end - 1].chars[0] == 0 || cells[end - 1].chars[0] == 0xFFFFFFFFu)) --end;
  std::string text, runs, last_attrs;
  std::size_t run_start = 0;
  for (std::size_t c = 0; c < end; ++c) {
    const VTermScreenCell& cell = cells[c];
    if (cell.chars[0] == 0xFFFFFFFFu) continue;  // right half of a wide character
    if (cell.chars[0] == 0) {
      text += ' ';
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) text += utf8(cell.chars[i]);
    }
    if (cell.width == 2) text += "\u00b2";
    // An erased cell shows only its background: libvterm keeps the whole pen
    // in it, xterm and we keep the background colour.
    const std::string attrs = cell.chars[0] == 0 ? (screen_reversed ? "r d/" : " d/") + color_text(cell.bg, false)
                                                 : attrs_text(cell.attrs, cell.fg, cell.bg);
    if (attrs != last_attrs) {
      if (c != 0) runs += std::to_string(run_start) + ":" + last_attrs + " ";
      run_start = c;
      last_attrs = attrs;
    }
  }
  if (end != 0) runs += std::to_string(run_start) + ":" + last_attrs;
  return text + " | " + runs;
}

// libvterm with its screen layer and a scrollback that keeps pushed lines.
class Judge {
 public:
  Judge(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      auto* self = static_cast<Judge*>(user);
      switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = val->boolean; break;
        case VTERM_PROP_ALTSCREEN: self->altscreen_ = val->boolean; break;
        case VTERM_PROP_REVERSE: self->reverse_ = val->boolean; break;
        case VTERM_PROP_MOUSE: self->mouse_ = val->number; break;
        default: break;
      }
      return 1;
    };
    callbacks_.sb_pushline = [](int line_cols, const VTermScreenCell* cells, void* user) {
      static_cast<Judge*>(user)->scrollback_.emplace_back(cells, cells + line_cols);
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Judge() { vterm_free(vt_); }
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  // Feeds S; forgets the scrollback where our engine empties its history.
  void feed_source(std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
      const std::size_t ed3 = s.find("\x1b[3J", at), ris = s.find("\x1b" "c", at);
      const std::size_t cut = std::min(ed3 == std::string_view::npos ? s.size() : ed3 + 4,
                                       ris == std::string_view::npos ? s.size() : ris + 2);
      feed(s.substr(at, cut - at));
      if (cut != s.size() || ed3 == s.size() - 4 || ris == s.size() - 2) scrollback_.clear();
      at = cut;
    }
  }
  void feed(std::string_view s) {
    if (!s.empty()) vterm_input_write(vt_, s.data(), s.size());
  }

  // Everything compared, one line per item, for readable differences.
  [[nodiscard]] std::vector<std::string> view() const {
    std::vector<std::string> out;
    for (const auto& line : scrollback_) out.push_back("history " + row_text(line, false));
    for (int r = 0; r < rows_; ++r) {
      std::vector<VTermScreenCell> cells(cols_);
      for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, {r, c}, &cells[c]);
      out.push_back("row " + row_text(cells, reverse_));
    }
    VTermState* state = vterm_obtain_state(vt_);
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    out.push_back("cursor " + std::to_string(pos.row) + "," + std::to_string(pos.col));
    VTermScreenCellAttrs pen{};
    VTermValue v;
    vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
    pen.bold = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
    pen.underline = static_cast<unsigned>(v.number);
    vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v);
    pen.italic = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
    pen.blink = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
    pen.reverse = v.boolean;
    vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v);
    pen.strike = v.boolean;
    VTermValue fg, bg;
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &fg);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &bg);
    out.push_back("pen " + attrs_text(pen, fg.color, bg.color));
    out.push_back("props visible=" + std::to_string(cursor_visible_) + " alt=" + std::to_string(altscreen_) +
                  " reverse=" + std::to_string(reverse_) + " mouse=" + std::to_string(mouse_));
    return out;
  }
  [[nodiscard]] bool altscreen() const { return altscreen_; }

 private:
  int rows_, cols_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::vector<VTermScreenCell>> scrollback_;
  bool cursor_visible_ = true, altscreen_ = false, reverse_ = false;
  int mouse_ = 0;
};

// Compares libvterm's view of S with its view of our replay of S; then, with
// the alternate screen active, the primary screens after both leave it.
void judge(std::string_view source, std::uint16_t cols, std::uint16_t rows) {
  Handle ours(cols, rows, 8'388'608);
  {
    test::StderrCapture quiet;
    ASSERT_EQ(ours.feed("\x07"), 0);
    ASSERT_EQ(ours.feed(source), 0);
  }
  const std::string replay = ours.replay();
  Judge of_source(rows, cols), of_replay(rows, cols);
  of_source.feed_source(source);
  of_replay.feed(replay);
  ASSERT_EQ(of_replay.view(), of_source.view());
  if (!of_source.altscreen()) return;
  const auto& modes = ours.record().terminal.modes();
  const char* leave = modes.get(vtcore::Mode::AltScreenSaveCursorClear) ? "\x1b[?1049l"
                      : modes.get(vtcore::Mode::AltScreen)               ? "\x1b[?1047l"
                                                                         : "\x1b[?47l";
  of_source.feed(leave);
  of_replay.feed(leave);
  EXPECT_EQ(of_replay.view(), of_source.view()) << "after leaving the alternate screen";
}

TEST(ReplayOracleTest, RecordedPrograms) {
  for (const std::string& name : test::recorded_programs) {
    for (const auto& [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {50, 10}}) {
      SCOPED_TRACE(name + " at " + std::to_string(cols) + "x" + std::to_string(rows));
      judge(test::recorded_file(name), cols, rows);
    }
  }
}

// Every program after the other in one terminal, judged after each; a
// program still on the alternate screen leaves it before the next starts.
TEST(ReplayOracleTest, RecordedProgramsInOneSession) {
  std::string session;
  for (const std::string& name : test::recorded_programs) {
    SCOPED_TRACE(name);
    session += test::recorded_file(name);
    judge(session, 80, 24);
    Handle probe(80, 24, 8'388'608);
    test::StderrCapture quiet;
    ASSERT_EQ(probe.feed(session), 0);
    if (probe.record().terminal.alternate_active()) session += "\x1b[?1049l";
  }
}

}  // namespace
}  // namespace quorl::gvt

namespace quorl::gvt {
namespace {

// Random streams of what both emulators do alike. Kept out, where libvterm
// differs from xterm and from us:
// - lines that leave a scrolling region starting at the top row, or that DL
//   deletes there, go into libvterm's scrollback; only a full-screen scroll
//   makes history here. Regions start at row 2 or later; IL and DL are used
//   below the first row;
// - scrolling the whole screen at once (SU by the row count or more), which
//   libvterm does not add to its scrollback;
// - one-line scrolling regions (xterm refuses them too);
// - ICH and DCH above or below the scrolling region (libvterm ignores them
//   there; xterm and we look at the left and right margins only), and CUU
//   and CUD (libvterm passes the margins): used only without a region;
// - the column after IL and DL (xterm goes to the left margin): a CR follows;
// - DECSC and DECRC on the alternate screen, or DECRC without a DECSC:
//   libvterm keeps one slot for both screens and restores a black-on-black
//   pen from an empty one;
// - cursor visibility or G0 changed between a save and its restore, or on
//   the alternate screen (libvterm saves the visibility with the cursor, and
//   not the character sets);
// - wide characters and combining marks (the recorded programs have them):
//   erasing or writing over one half of a wide character clears the whole
//   character in xterm and here, libvterm keeps the other half; and libvterm
//   wraps a combining mark that follows a character in the last column onto
//   the next row, where the replay puts it after an edit moved it there;
// - reverse video (DECSCNM): libvterm bakes it into lines as they scroll
//   into its scrollback;
// - the pending wrap at the last column, which edits and erases keep or end
//   differently: words are placed to end before it;
// - switches to the screen already shown.
std::string random_stream(std::mt19937& rng, int rows, int cols, int steps) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto num = [&](int max) { return std::to_string(1 + pick(max)); };
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "x", "  ", "ok!", "lqqk"};
  const std::vector<std::string> sgr = {"0", "1", "3", "4", "5", "7", "9", "21", "22", "23", "24", "25", "27",
                                        "29", "39", "49"};
  bool saved = false, alternate = false, unsaved_change = false, region = false;
  std::string s;
  for (int i = 0; i < steps; ++i) {
    switch (pick(24)) {
      case 0: case 1: case 2: case 3: {
        // Placed so that it ends before the last column: no pending wrap.
        const std::string& w = words[pick(static_cast<int>(words.size()))];
        s += "\x1b[" + num(rows) + ";" + std::to_string(1 + pick(cols - static_cast<int>(w.size()))) + "H" + w;
        break;
      }
      case 4: s += "\r\n"; break;
      case 5: s += std::string(1, "\r\n\b\t"[pick(4)]); break;
      case 6: s += "\x1b[" + num(rows + 2) + ";" + num(cols + 2) + "H"; break;
      case 7: s += "\x1b[" + num(5) + (region ? "CD"[pick(2)] : "ABCD"[pick(4)]); break;
      case 8: s += "\x1b[" + std::to_string(pick(3)) + "JK"[pick(2)]; break;
      case 9: s += "\x1b[" + num(4) + (region ? 'X' : "@PX"[pick(3)]); break;
      case 21: s += "\x1b[" + std::to_string(2 + pick(rows - 1)) + "H\x1b[" + num(4) + "LM"[pick(2)] + "\r"; break;
      case 10: s += "\x1b[" + sgr[pick(static_cast<int>(sgr.size()))] + "m"; break;
      case 11: s += "\x1b[" + std::to_string(30 + pick(8) + 60 * pick(2) + 10 * pick(2)) + "m"; break;
      case 12: s += "\x1b[" + std::string(pick(2) ? "38" : "48") + ";5;" + std::to_string(pick(256)) + "m"; break;
      case 13: s += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";1m"; break;
      case 14: {
        const int top = 2 + pick(rows - 2);
        region = pick(3) != 0;
        s += region ? "\x1b[" + std::to_string(top) + ";" + std::to_string(top + 1 + pick(rows - top)) + "r" : "\x1b[r";
        break;
      }
      case 15: s += std::string("\x1bM\x1b" "D\x1b" "E").substr(2 * pick(3), 2); break;
      case 16: s += pick(2) ? "\x1bH" : "\x1b[" + std::to_string(3 * pick(2)) + "g"; break;
      case 17:
        if (pick(2)) {
          s += "\x1b[?7" + std::string(1, "hl"[pick(2)]);
        } else if (!alternate) {
          s += "\x1b[?25" + std::string(1, "hl"[pick(2)]);
          unsaved_change = true;
        }
        break;
      case 18: {
        const char* mode[] = {"1000", "1002", "1003", "4"};
        const int m = pick(4);
        s += std::string(m == 3 ? "\x1b[" : "\x1b[?") + mode[m] + "hl"[pick(2)];
        break;
      }
      case 22: s += "\x1b[" + num(std::min(3, rows - 1)) + "ST"[pick(2)]; break;
      case 23:
        if (alternate) break;
        s += pick(2) ? "\x1b(0" : "\x1b(B";
        unsaved_change = true;
        break;
      case 19:
        s += alternate ? "\x1b[?1049l" : "\x1b[?1049h";
        alternate = !alternate;
        saved = false;
        break;
      case 20:
        if (alternate) break;  // libvterm's 1049 restores from the same slot
        if (saved && !unsaved_change && pick(2)) {
          s += "\x1b" "8";
        } else {
          s += "\x1b" "7";
          saved = true;
          unsaved_change = false;
        }
        break;
    }
  }
  return s;
}

TEST(ReplayOracleTest, RandomStreams) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 2000; ++round) {
    const int rows = 3 + static_cast<int>(rng() % 8), cols = 8 + static_cast<int>(rng() % 30);
    const std::string s = random_stream(rng, rows, cols, 150);
    SCOPED_TRACE("round " + std::to_string(round) + " " + std::to_string(cols) + "x" + std::to_string(rows));
    judge(s, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    if (HasFatalFailure() || HasNonfatalFailure()) {
      std::string shown;
      for (unsigned char ch : s) shown += ch == 0x1b ? std::string("\\e") : ch < 0x20 ? "\\x" + std::to_string(ch) : std::string(1, static_cast<char>(ch));
      ADD_FAILURE() << "stream: " << shown;
      break;
    }
  }
}

}  // namespace
}  // namespace quorl::gvt
