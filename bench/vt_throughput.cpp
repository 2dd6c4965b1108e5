// Feed throughput of the terminal engine against libvterm on the same bytes.
// Five deterministic corpora go through gvt_terminal_feed on a 120x40
// terminal with the daemon's 8 MiB budget, in 64 KiB chunks as a session reads
// them, and through libvterm with its screen layer on and the lines it scrolls
// off kept (as many as our budget keeps at this width). The two are
// interleaved run by run so machine drift cancels; figures are medians.
//
//   vt_throughput [--runs N] [--mb SIZE] [--only NAME] [--no-peer]
#include <vterm.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "gvt.h"

namespace quorl::bench {
namespace {

constexpr std::uint16_t cols = 120;
constexpr std::uint16_t rows = 40;
constexpr std::uint32_t budget = 8u << 20;
constexpr std::size_t chunk = 64 * 1024;
constexpr std::size_t kept_lines = budget / (cols * 8 + 8);

std::string cup(int row, int col) { return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H"; }

// Full-screen redraws as top or a status dashboard sends them: every row
// addressed, erased and rewritten, a few fields coloured.
std::string redraw_corpus(std::size_t size) {
  Rng rng(3);
  std::string out;
  out.reserve(size + 8192);
  while (out.size() < size) {
    out += "\x1b[H";
    for (int r = 1; r <= rows; ++r) {
      out += cup(r, 1);
      out += "\x1b[K";
      if (r % 5 == 0) out += "\x1b[7m";
      out += std::to_string(rng.range(1000, 99999));
      out += ' ';
      append_words(out, rng, rng.range(40, cols - 12));
      if (r % 5 == 0) out += "\x1b[m";
      out += cup(r, cols - 8);
      out += "\x1b[32m" + std::to_string(rng.range(0, 100)) + ".0%\x1b[m";
    }
  }
  return out;
}

// UTF-8 prose: CJK (two columns each), accented Latin, combining marks.
std::string utf8_corpus(std::size_t size) {
  static constexpr std::string_view pieces[] = {
      "\xe7\x95\x8c\xe9\x9d\xa2",                  // 界面
      "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xa8\xe3\x81\x8b\xe3\x81\xaa",  // 漢字とかな
      "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",      // 한국어
      "h\xc3\xa9llo",                               // héllo
      "w\xc3\xb6rld",                               // wörld
      "e\xcc\x81t\xc3\xa9",                         // é (combining) té
      "n\xcc\x83o\xcc\x88",                         // ñ ö combining
      "\xe2\x82\xac" "42",                          // €42
      "a\xcc\x8a\xcc\x81",                          // two combining marks
      "\xce\xb1\xce\xb2\xce\xb3",                   // αβγ
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // привет
  };
  Rng rng(4);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    int used = 0;
    const int width = rng.range(20, cols - 8);
    while (used < width) {
      out += pieces[rng.next() % std::size(pieces)];
      out += ' ';
      used += 7;
    }
    out += "\r\n";
  }
  out.resize(out.rfind("\r\n", size) + 2);
  return out;
}

// Scrolling inside a region: a pager or an editor with a status line keeps
// rows 2-39 scrolling while the first and last rows stay.
std::string region_corpus(std::size_t size) {
  Rng rng(5);
  std::string out = "\x1b[2;39r" + cup(39, 1);
  out.reserve(size + 256);
  int line = 0;
  while (out.size() < size) {
    append_words(out, rng, rng.range(8, cols - 1));
    out += "\r\n";
    if (++line % 40 == 0) {
      out += "\x1b" "7" + cup(rows, 1) + "\x1b[7m-- " + std::to_string(line) + " --\x1b[m\x1b[K\x1b" "8";
    }
  }
  out += "\x1b[r";
  return out;
}

// Text with a few combining marks on every letter (transliterations, Zalgo
// text): each mark after a cell's first is looked up in its row.
std::string marks_corpus(std::size_t size) {
  Rng rng(6);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    for (int c = 0; c < cols - 8; ++c) {
      out += static_cast<char>('a' + rng.range(0, 25));
      for (int k = rng.range(1, 4); k > 0; --k) {
        const int mark = 0x300 + rng.range(0, 0x2f);
        out += static_cast<char>(0xc0 | (mark >> 6));
        out += static_cast<char>(0x80 | (mark & 0x3f));
      }
    }
    out += "\r\n";
  }
  out.resize(out.rfind("\r\n", size) + 2);
  return out;
}

// Scrolling inside left and right margins (a split pane drawn by a program):
// the rows cannot move as a whole, their cells between the margins do.
std::string margins_corpus(std::size_t size) {
  Rng rng(7);
  std::string out = "\x1b[?69h\x1b[2;" + std::to_string(cols / 2) + "s\x1b[2;" + std::to_string(rows - 1) + "r" +
                    cup(rows - 1, 2);
  out.reserve(size + 256);
  while (out.size() < size) {
    append_words(out, rng, rng.range(8, cols / 2 - 2));
    out += "\r\n";
  }
  out += "\x1b[r\x1b[s\x1b[?69l";
  return out;
}

struct Corpus {
  const char* name;
  std::string data;
};

// ---- Ours -----------------------------------------------------------------------

double feed_quorl(const std::string& data) {
  gvt_terminal* t = gvt_terminal_new(cols, rows, budget);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    if (gvt_terminal_feed(t, reinterpret_cast<const std::uint8_t*>(data.data() + at), n) != GVT_OK) std::abort();
  }
  const double s = seconds_since(start);
  gvt_terminal_free(t);
  return s;
}

// ---- libvterm -------------------------------------------------------------------

// The lines libvterm's screen scrolls off, kept in a ring of preallocated rows.
struct Scrollback {
  std::vector<std::vector<VTermScreenCell>> lines;
  std::size_t next = 0;

  Scrollback() : lines(kept_lines, std::vector<VTermScreenCell>(cols)) {}

  static int push(int count, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Scrollback*>(user);
    auto& line = self->lines[self->next];
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), line.size());
    std::memcpy(line.data(), cells, n * sizeof(VTermScreenCell));
    self->next = (self->next + 1) % self->lines.size();
    return 1;
  }
};

double feed_vterm(const std::string& data, Scrollback& sb) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.sb_pushline = &Scrollback::push;
  vterm_screen_set_callbacks(screen, &callbacks, &sb);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen, 1);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    vterm_input_write(vt, data.data() + at, n);
  }
  const double s = seconds_since(start);
  vterm_free(vt);
  return s;
}

int run(int argc, char** argv) {
  int runs = 5;
  std::size_t mb = 16;
  std::string only;
  bool peer_too = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mb" && i + 1 < argc) {
      mb = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--no-peer") {  // for profiling our side alone
      peer_too = false;
    } else {
      std::fprintf(stderr, "usage: vt_throughput [--runs N] [--mb SIZE] [--only plain|sgr|redraw|utf8|region|marks|margins] [--no-peer]\n");
      return 2;
    }
  }
  const std::size_t size = mb * 1'000'000;
  std::vector<Corpus> corpora;
  const auto add = [&](const char* name, auto make) {
    if (only.empty() || only == name) corpora.push_back({name, make()});
  };
  add("plain", [&] { return plain_lines(size, cols - 8, "\r\n"); });
  add("sgr", [&] { return sgr_lines(size, cols - 8, "\r\n"); });
  add("redraw", [&] { return redraw_corpus(size); });
  add("utf8", [&] { return utf8_corpus(size); });
  add("region", [&] { return region_corpus(size); });
  add("marks", [&] { return marks_corpus(size); });
  add("margins", [&] { return margins_corpus(size); });

  // What each corpus aims at: MB/s on one core, and a multiple of libvterm's.
  struct Aim {
    std::string_view corpus;
    double mb_per_s;
    double ratio;
  };
  constexpr Aim aims[] = {{"plain", 1000, 0}, {"sgr", 300, 5}, {"utf8", 200, 0}, {"region", 300, 0}};
  const auto aim_of = [&](std::string_view name) -> const Aim* {
    for (const Aim& a : aims)
      if (a.corpus == name) return &a;
    return nullptr;
  };

  Scrollback sb;
  Table table({"corpus", "quorl MB/s", "libvterm MB/s", "ratio", "aim", ""});
  for (const Corpus& c : corpora) {
    std::vector<double> ours, peer;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(feed_quorl(c.data));
      if (peer_too) peer.push_back(feed_vterm(c.data, sb));
    }
    const double megabytes = static_cast<double>(c.data.size()) / 1e6;
    const double q = megabytes / median(ours);
    const std::string base = std::string("vt_feed_") + c.name;
    figure(base + "_quorl", q, "MB/s");
    std::string v_text = "-", ratio_text = "-";
    double ratio = 0;
    if (peer_too) {
      const double v = megabytes / median(peer);
      ratio = q / v;
      figure(base + "_libvterm", v, "MB/s");
      figure(base + "_ratio", ratio, "x", 2);
      v_text = fixed(v, 1);
      ratio_text = fixed(ratio, 2);
    }
    const Aim* aim = aim_of(c.name);
    std::string aim_text = "-", verdict;
    if (aim != nullptr) {
      aim_text = ">= " + fixed(aim->mb_per_s, 0) + " MB/s";
      if (aim->ratio > 0) aim_text += ", >= " + fixed(aim->ratio, 0) + "x";
      const bool ratio_known = peer_too || aim->ratio == 0;
      const bool met = q >= aim->mb_per_s && (aim->ratio == 0 || ratio >= aim->ratio);
      verdict = met ? "met" : (q < aim->mb_per_s || ratio_known) ? "missed" : "-";
    }
    table.row({c.name, fixed(q, 1), v_text, ratio_text, aim_text, verdict});
  }
  table.print("VT feed, 120x40, 8 MiB budget, 64 KiB chunks (median of " + std::to_string(runs) + " runs)");
  return 0;
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) { return quorl::bench::run(argc, argv); }
