// Feed throughput of the terminal engine against libvterm on the same bytes:
// plain text, UTF-8 with wide characters, a full-screen program's cursor and
// erase traffic, and SGR-coloured text, each fed in 64 KiB chunks into an
// 80x24 terminal with the daemon's 8 MiB budget.
// Prints "name: value unit" lines; figures are medians of five runs.
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gvt.h"

namespace {

constexpr std::size_t chunk = 64 * 1024;
constexpr int runs = 5;

std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

template <class F>
double median_seconds(F&& run) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double feed_gvt(const std::string& data) {
  return median_seconds([&] {
    gvt_terminal* t = gvt_terminal_new(80, 24, 8'388'608);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t n = std::min(chunk, data.size() - at);
      gvt_terminal_feed(t, reinterpret_cast<const uint8_t*>(data.data() + at), n);
    }
    gvt_terminal_free(t);
  });
}

double feed_vterm(const std::string& data) {
  return median_seconds([&] {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t n = std::min(chunk, data.size() - at);
      vterm_input_write(vt, data.data() + at, n);
    }
    vterm_free(vt);
  });
}

}  // namespace

int main() {
  constexpr std::size_t size = 32u << 20;
  // A full-screen program at work: positioning, erasing, lines inserted and
  // deleted inside a scrolling region, a reverse-video status line.
  std::string editor_unit = "\x1b[2;23r";
  for (int r = 2; r <= 23; ++r)
    editor_unit += "\x1b[" + std::to_string(r) + ";1H\x1b[K" + std::to_string(r) +
                   "  int value = compute(first, second); // a comment\x1b[60G\x1b[10X";
  editor_unit += "\x1b[5;1H\x1b[3L\x1b[12;1H\x1b[2M\x1b[23;1H\n\n\x1b[2;1H\x1bM\x1b[7;9H\x1b[4P\x1b[2@";
  editor_unit += "\x1b[r\x1b[24;1H\x1b[7m -- INSERT --\x1b[0m\x1b[K\x1b[1;1H\x1b[J";
  const struct {
    const char* name;
    std::string data;
  } corpora[] = {
      {"plain", repeat_to("The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij\r\n", size)},
      {"utf8_wide", repeat_to("h\xc3\xa9llo w\xc3\xb6rld \xe7\x95\x8c\xe9\x9d\xa2 \xe2\x82\xac 1\xc2\xbd e\xcc\x81\r\n", size)},
      {"editor", repeat_to(editor_unit, size)},
      {"sgr", repeat_to("\x1b[1;31merror\x1b[0m: \x1b[38;5;33mfile.c\x1b[0m:42: \x1b[38;2;10;200;30mok\x1b[0m\r\n", size)},
  };
  for (const auto& c : corpora) {
    const double mb = static_cast<double>(c.data.size()) / (1 << 20);
    const double ours = feed_gvt(c.data);
    const double peer = feed_vterm(c.data);
    std::printf("feed_%s_quorl: %.1f MiB/s\n", c.name, mb / ours);
    std::printf("feed_%s_libvterm: %.1f MiB/s\n", c.name, mb / peer);
    std::printf("feed_%s_ratio: %.2f x\n", c.name, peer / ours);
  }
  return 0;
}
