// vtfeed: feeds standard input into one terminal and writes its replay to
// standard output, for tests that drive the engine from a shell.
//
//   vtfeed --cols C --rows R [--budget B] [--chunk N] [--replies FILE]
//          [--resize C2xR2 ...] < input > replay
//
// The input goes in feeds of N bytes (all at once without --chunk); then each
// --resize is applied in order; then the replay is rendered. Every responder
// call becomes one line of lowercase hex in FILE. Engine log lines pass
// through on standard error. Exit status: 0, 1 when an operation fails, 2 for
// usage errors.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/terminal.hpp"

namespace {

struct Size {
  std::uint16_t cols;
  std::uint16_t rows;
};

struct Options {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint32_t budget = 8'388'608;
  std::size_t chunk = 0;
  std::optional<std::string> replies_path;
  std::vector<Size> resizes;
};

constexpr std::string_view usage =
    "usage: vtfeed --cols C --rows R [--budget B] [--chunk N] [--replies FILE] [--resize CxR ...]\n";

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_size(std::string_view s, Size& out) {
  const auto x = s.find('x');
  return x != std::string_view::npos && parse_number(s.substr(0, x), out.cols) &&
         parse_number(s.substr(x + 1), out.rows);
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_cols = false, have_rows = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    std::optional<std::string_view> v;
    if (arg == "--cols") {
      if (!(v = value()) || !parse_number(*v, o.cols)) return std::nullopt;
      have_cols = true;
    } else if (arg == "--rows") {
      if (!(v = value()) || !parse_number(*v, o.rows)) return std::nullopt;
      have_rows = true;
    } else if (arg == "--budget") {
      if (!(v = value()) || !parse_number(*v, o.budget)) return std::nullopt;
    } else if (arg == "--chunk") {
      if (!(v = value()) || !parse_number(*v, o.chunk) || o.chunk == 0) return std::nullopt;
    } else if (arg == "--replies") {
      if (!(v = value())) return std::nullopt;
      o.replies_path = std::string(*v);
    } else if (arg == "--resize") {
      // One or more sizes follow.
      bool any = false;
      while (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
        Size s{};
        if (!parse_size(argv[++i], s)) return std::nullopt;
        o.resizes.push_back(s);
        any = true;
      }
      if (!any) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!have_cols || !have_rows) return std::nullopt;
  return o;
}

bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int fail(const quorl::vt::VtError& e) {
  const std::string line = "vtfeed: " + e.to_string() + "\n";
  write_all(2, line.data(), line.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_args(argc, argv);
  if (!options) {
    write_all(2, usage.data(), usage.size());
    return 2;
  }
  FILE* replies = nullptr;
  if (options->replies_path) {
    replies = std::fopen(options->replies_path->c_str(), "w");
    if (replies == nullptr) {
      std::perror("vtfeed: --replies");
      return 1;
    }
  }

  auto terminal = quorl::vt::Terminal::create(options->cols, options->rows, options->budget);
  if (!terminal) return fail(terminal.error());
  if (replies != nullptr) {
    terminal->set_responder([replies](std::span<const std::uint8_t> reply) {
      for (std::uint8_t b : reply) std::fprintf(replies, "%02x", b);
      std::fputc('\n', replies);
    });
  }

  // With --chunk the input streams through in feeds of exactly that size (the
  // last may be shorter); without it, all of it goes in one feed.
  std::vector<std::uint8_t> pending;
  const std::size_t chunk = options->chunk;
  const auto feed_ready = [&](bool at_end) -> std::optional<quorl::vt::VtError> {
    std::size_t at = 0;
    while (pending.size() - at >= std::max<std::size_t>(chunk, 1) && chunk != 0) {
      if (auto r = terminal->feed({pending.data() + at, chunk}); !r) return r.error();
      at += chunk;
    }
    if (at_end && at < pending.size()) {
      if (auto r = terminal->feed({pending.data() + at, pending.size() - at}); !r) return r.error();
      at = pending.size();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return std::nullopt;
  };
  std::vector<std::uint8_t> buf(65536);
  for (ssize_t n; (n = ::read(0, buf.data(), buf.size())) > 0;) {
    pending.insert(pending.end(), buf.begin(), buf.begin() + n);
    if (auto e = feed_ready(false)) return fail(*e);
  }
  if (auto e = feed_ready(true)) return fail(*e);
  for (const Size& s : options->resizes) {
    if (auto r = terminal->resize(s.cols, s.rows); !r) return fail(r.error());
  }
  auto replay = terminal->render_replay();
  if (!replay) return fail(replay.error());
  if (replies != nullptr && std::fclose(replies) != 0) {
    std::perror("vtfeed: --replies");
    return 1;
  }
  if (!write_all(1, replay->data(), replay->size())) return 1;
  return 0;
}
