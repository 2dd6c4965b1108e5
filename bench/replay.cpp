// Replay render time and size for a terminal whose 8 MiB history is full: at
// 80 and 200 columns, for plain and for colourful lines. The time is that of
// gvt_render_replay (the daemon renders one per attaching client). Then the
// reflow of such a history from 120 to 60 columns and back, the time of
// gvt_terminal_resize (every attach from a window of another width makes one).
//
//   replay [--runs N]
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "gvt.h"

namespace quorl::bench {
namespace {

constexpr std::uint16_t rows = 40;
constexpr std::uint32_t budget = 8u << 20;

struct Case {
  std::uint16_t cols;
  bool colourful;
};

gvt_terminal* filled(const Case& c) {
  gvt_terminal* t = gvt_terminal_new(c.cols, rows, budget);
  // Twice the rows the budget keeps, so the history is at its limit.
  const std::size_t lines = 2 * budget / (c.cols * 8u + 8u);
  const std::size_t per_line = c.colourful ? 400 : c.cols / 2 + 8;
  const std::string data = c.colourful ? sgr_lines(lines * per_line, c.cols - 4, "\r\n")
                                       : plain_lines(lines * per_line, c.cols - 4, "\r\n");
  if (gvt_terminal_feed(t, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) != GVT_OK) std::abort();
  return t;
}

int run(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: replay [--runs N]\n");
      return 2;
    }
  }
  const Case cases[] = {{80, false}, {80, true}, {200, false}, {200, true}};
  Table table({"history", "render ms", "replay MiB", "MB/s", "aim (80 cols) < 10 ms"});
  for (const Case& c : cases) {
    gvt_terminal* t = filled(c);
    std::vector<double> times;
    std::size_t size = 0;
    for (int r = 0; r < runs; ++r) {
      std::uint8_t* out = nullptr;
      std::size_t len = 0;
      const auto start = Clock::now();
      if (gvt_render_replay(t, &out, &len) != GVT_OK) std::abort();
      times.push_back(seconds_since(start));
      gvt_buffer_free(out, len);
      size = len;
    }
    gvt_terminal_free(t);
    const double ms = median(times) * 1e3;
    const std::string name = std::to_string(c.cols) + "cols_" + (c.colourful ? "colour" : "plain");
    figure("replay_" + name + "_render", ms, "ms", 2);
    figure("replay_" + name + "_size", static_cast<double>(size) / (1 << 20), "MiB", 2);
    const std::string aim = c.cols != 80 ? "-" : ms < 10 ? "met" : "missed";
    table.row({std::to_string(c.cols) + " cols, " + (c.colourful ? "colourful" : "plain"), fixed(ms, 2),
               fixed(static_cast<double>(size) / (1 << 20), 2), fixed(static_cast<double>(size) / 1e6 / (ms / 1e3), 0),
               aim});
  }
  table.print("Replay of a full 8 MiB history, " + std::to_string(rows) + " rows (median of " + std::to_string(runs) +
              " renders)");

  // Narrower, most lines take two rows; wider, they join again. The history
  // at 60 columns still fits the budget, so every cycle does the same work.
  Table reflow({"history", "120 -> 60 ms", "60 -> 120 ms", "aim < 30 ms each way"});
  for (const bool colourful : {false, true}) {
    gvt_terminal* t = filled({120, colourful});
    std::vector<double> narrower, wider;
    for (int r = 0; r < runs; ++r) {
      for (const auto& [cols, times] : {std::pair{60, &narrower}, std::pair{120, &wider}}) {
        const auto start = Clock::now();
        if (gvt_terminal_resize(t, static_cast<std::uint16_t>(cols), rows) != GVT_OK) std::abort();
        times->push_back(seconds_since(start));
      }
    }
    gvt_terminal_free(t);
    const double in_ms = median(narrower) * 1e3;
    const double out_ms = median(wider) * 1e3;
    const std::string name = colourful ? "colour" : "plain";
    figure("replay_reflow_120to60_" + name, in_ms, "ms", 2);
    figure("replay_reflow_60to120_" + name, out_ms, "ms", 2);
    reflow.row({std::string("120 columns, ") + (colourful ? "colourful" : "plain"), fixed(in_ms, 2), fixed(out_ms, 2),
                in_ms < 30 && out_ms < 30 ? "met" : "missed"});
  }
  reflow.print("Reflow of a full 8 MiB history, " + std::to_string(rows) + " rows (median of " + std::to_string(runs) +
               " resizes each way)");
  return 0;
}

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) { return quorl::bench::run(argc, argv); }
