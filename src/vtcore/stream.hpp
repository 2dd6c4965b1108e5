// The byte stream into a handler: UTF-8 decoding and C0 controls in the
// ground state, everything after an ESC through the escape-sequence parser.
// Decoder and parser state persist across calls, so a character or sequence
// split between two feeds continues in the second. Template over the handler:
// no virtual call and no allocation per byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "vtcore/c0.hpp"
#include "vtcore/handler.hpp"
#include "vtcore/parser.hpp"
#include "vtcore/ascii_run.hpp"
#include "vtcore/utf8_decoder.hpp"

namespace quorl::vtcore {

template <Handler H>
class Stream {
 public:
  explicit Stream(H handler) : handler_(handler) {}

  H& handler() { return handler_; }
  [[nodiscard]] const Parser& parser() const { return parser_; }
  [[nodiscard]] const Utf8Decoder& decoder() const { return utf8_; }

  // Processes one byte. A throw (std::bad_alloc from the handler) leaves the
  // decoder and parser in the state they reached at this byte.
  void next(std::uint8_t b) {
    if (!parser_.in_ground()) {
      parser_.next(b, handler_);
      return;
    }
    if (utf8_.idle() && b >= 0x20 && b < 0x7F) {  // printable ASCII: the common case
      handler_.actions().print(b);
      return;
    }
    const Utf8Decoder::Result r = utf8_.next(b);
    switch (r.status) {
      case Utf8Decoder::Status::Pending:
        return;
      case Utf8Decoder::Status::CodePoint:
        handle(r.cp);
        return;
      case Utf8Decoder::Status::Invalid:
        handle(r.cp);
        // The byte that broke the sequence is decoded once more from scratch;
        // this can yield its own U+FFFD but never asks for a third pass.
        if (r.reprocess) {
          const Utf8Decoder::Result again = utf8_.next(b);
          if (again.status != Utf8Decoder::Status::Pending) handle(again.cp);
        }
        return;
    }
  }

  // Processes bytes in order; stops at the first throw, which propagates. The
  // bytes before it stay applied. Runs of printable ASCII in the ground state
  // go to the actions in bulk when they offer print_ascii, text beyond ASCII
  // when they offer print_utf8.
  void feed(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
      if (!parser_.in_ground()) {
        i += parser_.feed(bytes.subspan(i), handler_);
        continue;
      }
      if (!utf8_.idle()) {
        next(bytes[i++]);
        continue;
      }
      // In the ground state with no character pending, until a byte may
      // change either: printing and the sequences read from the ground
      // state leave both as they are.
      do {
        const std::uint8_t b = bytes[i];
        const bool printable = b >= 0x20 && b < 0x7F;
        // Bytes beyond ASCII that cannot start a character (random input)
        // skip the bulk path, which would take nothing.
        bool text_follows = b >= 0x80 && may_start_sequence(bytes.data() + i, bytes.data() + n);
        if (printable) {
          // Where the run ends, when within its first sixteen bytes (most
          // runs between two sequences): found once for both ways of
          // printing it.
          std::size_t short_end = 0;
          if (n - i >= 16) {
            if (const std::size_t k = printable_prefix16(bytes.data() + i); k < 16) {
              short_end = i + k;
            } else if constexpr (requires { handler_.actions().print_ascii_prefix(bytes); }) {
              // A run of sixteen or more: found and printed in one pass.
              // Shorter ones may belong to text beyond ASCII (below).
              if (const std::size_t used = handler_.actions().print_ascii_prefix(bytes.subspan(i)); used != 0) {
                i = line_end(bytes, i + used);
                continue;
              }
            }
          }
          if constexpr (requires { handler_.actions().print_ascii(bytes); }) {
            const std::size_t j = short_end != 0 ? short_end : printable_run_end(bytes, i + 1);
            // A few ASCII bytes before text beyond ASCII (a word's first
            // letters, a space) go with that text.
            text_follows =
                j - i < 16 && j < n && bytes[j] >= 0x80 && may_start_sequence(bytes.data() + j, bytes.data() + n);
            if (j - i > 1 && !text_follows) {
              handler_.actions().print_ascii(bytes.subspan(i, j - i));
              i = line_end(bytes, j);
              continue;
            }
          }
        }
        if constexpr (requires { handler_.actions().print_utf8(bytes); }) {
          if (text_follows) {
            if (const std::size_t used = handler_.actions().print_utf8(bytes.subspan(i)); used != 0) {
              i += used;
              continue;
            }
          }
        }
        if (printable) {
          handler_.actions().print(b);
          ++i;
          continue;
        }
        if (b < 0x20) {  // what the decoder would hand over unchanged
          if (b == 0x1B) {
            if (const std::size_t used = parser_.csi_from_ground(bytes.subspan(i + 1), handler_); used != 0) {
              i += 1 + used;
              continue;
            }
          }
          handle(b);
          ++i;
          if (b == 0x1B) break;  // the escape state
          continue;
        }
        char32_t cp;
        if (const unsigned len = decode_whole(bytes.data() + i, bytes.data() + n, cp); len != 0) {
          handle(cp);
          i += len;
          continue;
        }
        next(bytes[i++]);
        break;
      } while (i < n);
    }
  }

 private:
  // After a line's text, its CR LF (the common line end) straight to the
  // actions, without a round of the loop each. Returns where the bytes go on.
  std::size_t line_end(std::span<const std::uint8_t> bytes, std::size_t i) {
    if (bytes.size() - i >= 2 && bytes[i] == '\r' && bytes[i + 1] == '\n') {
      handler_.actions().carriage_return();
      ++i;
      handler_.actions().linefeed();
      ++i;
    }
    return i;
  }

  void handle(char32_t cp) {
    if (cp < 0x10) {
      execute_c0(handler_, static_cast<std::uint8_t>(cp));
    } else if (cp == 0x1B) {
      parser_.enter_escape();
    } else {
      handler_.actions().print(cp);  // 0x10-0x1A, 0x1C-0x1F, DEL, C1 and U+FFFD included
    }
  }

  Utf8Decoder utf8_;
  Parser parser_;
  H handler_;
};

}  // namespace quorl::vtcore
