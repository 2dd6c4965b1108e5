// What every benchmark here shares: a seeded generator for deterministic
// corpora, the line corpora themselves, medians, and the output format (one
// "name: value unit" line per figure, then a summary table).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// splitmix64: the same bytes on every machine and every run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }

 private:
  std::uint64_t s_;
};

inline constexpr std::string_view words[] = {
    "the",    "quick",  "brown",   "fox",     "jumps",  "over",   "lazy",    "dog",    "build",
    "error",  "warning", "note",   "src/vtcore/screen.cpp", "return", "const", "std::size_t",
    "0x7f3a", "12345",  "include", "session", "daemon", "replay", "history", "cursor", "region",
    "make[2]:", "Leaving", "directory", "[100%]", "Linking", "CXX", "executable", "-O2", "=>"};

// Words up to `width` columns (at least one word), no line end.
inline void append_words(std::string& out, Rng& rng, int width) {
  int used = 0;
  for (;;) {
    const std::string_view w = words[rng.next() % std::size(words)];
    const int add = static_cast<int>(w.size()) + (used ? 1 : 0);
    if (used && used + add > width) return;
    if (used) out += ' ';
    out += w;
    used += add;
    if (used >= width) return;
  }
}

// Plain lines of 8 to `max_width` columns, as a log or a build prints them.
// `eol` is "\r\n" for bytes fed to a terminal, "\n" for a program's output
// through a pty (which adds the CR).
inline std::string plain_lines(std::size_t size, int max_width, std::string_view eol, std::uint64_t seed = 1) {
  Rng rng(seed);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    append_words(out, rng, rng.range(8, max_width));
    out += eol;
  }
  out.resize(size);
  return out;
}

// One coloured line: ls --color, compiler diagnostics, 256-colour and
// truecolor spans, mixed.
inline void append_sgr_line(std::string& out, Rng& rng, int max_width) {
  static constexpr std::string_view ls_colors[] = {"01;34", "01;32", "00", "01;36", "40;33;01", "01;35", "01;31"};
  switch (rng.next() % 4) {
    case 0: {  // ls --color
      int used = 0;
      while (used < max_width - 20) {
        out += "\x1b[0m\x1b[";
        out += ls_colors[rng.next() % std::size(ls_colors)];
        out += 'm';
        const std::string_view w = words[rng.next() % std::size(words)];
        out += w;
        out += "\x1b[0m  ";
        used += static_cast<int>(w.size()) + 2;
      }
      break;
    }
    case 1:  // a compiler diagnostic
      out += "\x1b[01m\x1b[Ksrc/vtcore/screen.cpp:";
      out += std::to_string(rng.range(1, 999));
      out += ":";
      out += std::to_string(rng.range(1, 80));
      out += ":\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[K";
      append_words(out, rng, max_width / 2);
      out += " \x1b[01m\x1b[K'";
      out += words[rng.next() % std::size(words)];
      out += "'\x1b[m\x1b[K";
      break;
    case 2: {  // 256 colours
      int used = 0;
      while (used < max_width - 16) {
        out += "\x1b[38;5;";
        out += std::to_string(rng.range(16, 255));
        out += 'm';
        const std::string_view w = words[rng.next() % std::size(words)];
        out += w;
        out += ' ';
        used += static_cast<int>(w.size()) + 1;
      }
      out += "\x1b[39m";
      break;
    }
    default: {  // truecolor, fore- and background
      int used = 0;
      while (used < max_width - 16) {
        // One colour component a statement: the order in which the operands
        // of + are evaluated is the compiler's, and the corpus must be the
        // same bytes wherever it is built.
        const auto components = [&](int most) {
          for (int i = 0; i < 3; ++i) {
            out += ';';
            out += std::to_string(rng.range(0, most));
          }
        };
        out += "\x1b[38;2";
        components(255);
        out += ";48;2";
        components(63);
        out += 'm';
        const std::string_view w = words[rng.next() % std::size(words)];
        out += w;
        used += static_cast<int>(w.size());
      }
      out += "\x1b[0m";
      break;
    }
  }
}

inline std::string sgr_lines(std::size_t size, int max_width, std::string_view eol, std::uint64_t seed = 2) {
  Rng rng(seed);
  std::string out;
  out.reserve(size + 1024);
  while (out.size() < size) {
    append_sgr_line(out, rng, max_width);
    out += eol;
  }
  // Cut at a line end, so no sequence is left half-written.
  const std::size_t last = out.rfind(eol, size);
  out.resize(last == std::string::npos ? size : last + eol.size());
  return out;
}

// ---- Output --------------------------------------------------------------------

inline void figure(std::string_view name, double value, std::string_view unit, int digits = 1) {
  std::printf("%.*s: %.*f %.*s\n", static_cast<int>(name.size()), name.data(), digits, value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// A plain-text table: a header row, then rows, columns padded to their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print(std::string_view title) const {
    std::vector<std::size_t> width;
    for (const auto& r : rows_)
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (width.size() <= i) width.push_back(0);
        width[i] = std::max(width[i], r[i].size());
      }
    std::printf("\n%.*s\n", static_cast<int>(title.size()), title.data());
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const auto& r = rows_[k];
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::string cell = r[i];
        // First column left-aligned, numbers right-aligned.
        if (i == 0) {
          cell.resize(width[i], ' ');
        } else {
          cell.insert(0, width[i] - cell.size(), ' ');
        }
        line += (i ? "  " : "") + cell;
      }
      std::printf("%s\n", line.c_str());
      if (k == 0) std::printf("%s\n", std::string(line.size(), '-').c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

inline std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace quorl::bench
