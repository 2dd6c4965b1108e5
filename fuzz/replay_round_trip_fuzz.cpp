// libFuzzer entry for the replay's fidelity: any bytes, fed in pieces with
// resizes between them (as attaching clients of other sizes make them), show
// the same fed one byte at a time, and leave a terminal whose replay, fed to a
// fresh terminal of the same size, shows the same history, screen, renditions
// and cursor. (The replay of the replay may differ where one state has two
// spellings, such as G0 left at its default or set to ASCII.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gvt.h"
#include "gvt/gvt_terminal.hpp"
#include "support/dump.hpp"

namespace {

constexpr std::uint32_t budget = 20'000;

std::string replay_of(gvt_terminal* t) {
  uint8_t* p = nullptr;
  size_t n = 0;
  if (gvt_render_replay(t, &p, &n) != 0) std::abort();
  std::string out(reinterpret_cast<char*>(p), n);
  gvt_buffer_free(p, n);
  return out;
}

// Every cell up to its row's last character: the text, and the rendition and
// link it shows. A blank there shows only its background. Past the last
// character a row shows nothing a replay carries; protection is not replayed.
// A blank and a space look alike, and the replay writes a blank as a space.
std::string cells_of(const quorl::vtcore::Screen& screen) {
  using quorl::vtcore::Color;
  const auto& store = screen.store();
  const auto& styles = store.styles();
  const auto color = [](const Color& c) {
    return std::to_string(static_cast<int>(c.kind)) + "." + std::to_string(c.r) + "." + std::to_string(c.g) + "." +
           std::to_string(c.b);
  };
  std::string out;
  for (std::size_t i = 0; i < store.total(); ++i) {
    out += quorl::test::row_text(store, i);
    out += '|';
    const auto& row = store.at(i);
    int end = store.cols();
    while (end > 0 && row.cells[end - 1].cp == 0) --end;
    for (int c = 0; c < end; ++c) {
      const auto& key = styles.get(row.cells[c].style);
      if (row.cells[c].cp == 0 || row.cells[c].cp == ' ') {
        out += "b" + color(key.style.bg) + ";";
        continue;
      }
      out += color(key.style.fg) + "/" + color(key.style.bg) + "/" + color(key.style.underline_color) + "/" +
             std::to_string(key.style.flags) + "/" + std::to_string(static_cast<int>(key.style.underline));
      if (key.link != 0) out += "/" + styles.link(key.link).id + "=" + styles.link(key.link).uri;
      out += ";";
    }
    out += '\n';
  }
  return out;
}

struct Seen {
  std::string screen;
  std::string primary;
  int row;
  int col;
  bool alternate;
  bool operator==(const Seen&) const = default;
};

Seen seen(gvt_terminal* t) {
  const auto& term = quorl::gvt::from_handle(t)->terminal;
  return {cells_of(term.screen()), term.alternate_active() ? cells_of(term.primary()) : std::string(),
          term.screen().cursor().row, term.screen().cursor().col, term.alternate_active()};
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Printable, for whoever looks at a crash.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

void print_difference(const Seen& a, const Seen& b) {
  std::fprintf(stderr, "first:\n%s%s\ncursor %d,%d alt %d\nsecond:\n%s%s\ncursor %d,%d alt %d\n", a.screen.c_str(),
               a.primary.c_str(), a.row, a.col, a.alternate, b.screen.c_str(), b.primary.c_str(), b.row, b.col,
               b.alternate);
}

// Layout: columns, rows, then pieces. A piece's first byte is its length
// (1-63); 0xff instead asks for a resize to the two bytes after it. Fed as the
// pieces say, or one byte at a time (a session reads whatever the terminal
// holds, so any sequence may arrive cut anywhere).
gvt_terminal* run(const std::uint8_t* data, std::size_t size, bool bytewise) {
  gvt_terminal* t = gvt_terminal_new(static_cast<std::uint16_t>(1 + data[0] % 60),
                                     static_cast<std::uint16_t>(1 + data[1] % 12), budget);
  gvt_terminal_set_responder(t, nullptr, [](void*, const uint8_t*, size_t) {});
  std::size_t at = 2;
  while (at < size) {
    const std::uint8_t op = data[at++];
    if (op == 0xff && at + 2 <= size) {
      const auto cols = static_cast<std::uint16_t>(1 + data[at] % 60);
      const auto rows = static_cast<std::uint16_t>(1 + data[at + 1] % 12);
      at += 2;
      if (gvt_terminal_resize(t, cols, rows) != 0) broken("resize failed");
      continue;
    }
    const std::size_t n = std::min<std::size_t>(1 + op % 63, size - at);
    for (std::size_t done = 0; done < n;) {
      const std::size_t step = bytewise ? 1 : n;
      if (gvt_terminal_feed(t, data + at + done, step) != 0) broken("feed failed");
      done += step;
    }
    at += n;
  }
  // A sequence cut off by the end of the input is not part of what is shown.
  const std::uint8_t cancel = 0x18;
  if (gvt_terminal_feed(t, &cancel, 1) != 0) broken("feed failed");
  if (!quorl::gvt::from_handle(t)->terminal.check_invariants()) broken("terminal invariants broken");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  gvt_terminal* t = run(data, size, /*bytewise=*/false);
  gvt_terminal* bytewise = run(data, size, /*bytewise=*/true);
  if (const Seen a = seen(t), b = seen(bytewise); !(a == b)) {
    print_difference(a, b);
    broken("fed one byte at a time, the terminal shows other cells or another cursor");
  }
  gvt_terminal_free(bytewise);

  const std::string r1 = replay_of(t);
  // At the terminal's own size: a column mode switch (DECCOLM) changes it too.
  const auto& term = quorl::gvt::from_handle(t)->terminal;
  gvt_terminal* copy = gvt_terminal_new(term.screen().cols(), term.screen().rows(), budget);
  if (gvt_terminal_feed(copy, reinterpret_cast<const uint8_t*>(r1.data()), r1.size()) != 0) broken("replay feed failed");
  Seen a = seen(t), b = seen(copy);
  // With origin mode on, the replay's cursor position is relative to the
  // scrolling region, so a cursor that a restore left outside the region
  // cannot be placed; the oracle test leaves origin mode out for this reason.
  const auto& region = term.region();
  const auto& cursor = term.screen().cursor();
  if (term.modes().get(quorl::vtcore::Mode::Origin) &&
      (cursor.row < region.top || cursor.row > region.bottom || cursor.col < region.left || cursor.col > region.right)) {
    b.row = a.row;
    b.col = a.col;
  }
  if (!(a == b)) {
    print_difference(a, b);
    std::fprintf(stderr, "replay: %s\n", shown(r1).c_str());
    broken("the replay shows other cells or another cursor");
  }
  gvt_terminal_free(copy);
  gvt_terminal_free(t);
  return 0;
}
