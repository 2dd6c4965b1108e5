// The random program output that several of the shim's tests feed.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace quorl::gvt {

// Random output that looks like what programs send: text and controls mixed
// with ESC, CSI, OSC, DCS, APC and C1 forms, well-formed or broken anywhere.
class SequenceGenerator {
 public:
  // Equal seeds give equal output, so a failing run can be replayed from its seed.
  explicit SequenceGenerator(std::uint64_t seed) : rng_(seed) {}

  // Appends one random piece to out and never clears it, so callers build a stream by calling it
  // repeatedly. pick(12) chooses among twelve kinds. Cases 4 to 6 all give CSI, so about a quarter
  // of the pieces are CSI, and a draw of 11 falls to default.
  void append(std::string& out) {
    switch (pick(12)) {
      case 0: out += text(); break;
      case 1: out += static_cast<char>(pick(0x20)); break;  // a C0 control
      // ESC followed by any byte from 0x20 to 0x7F.
      case 2: out += "\x1b"; out += static_cast<char>(0x20 + pick(0x60)); break;
      // ESC, an intermediate byte in 0x20..0x2F, then a final byte in 0x30..0x7E.
      case 3: out += "\x1b"; out += static_cast<char>(0x20 + pick(0x10)); out += static_cast<char>(0x30 + pick(0x4F)); break;
      case 4:
      case 5:
      case 6: out += csi(); break;
      case 7: out += osc(); break;
      case 8: out += string_sequence(); break;
      case 9: out += static_cast<char>(0x80 + pick(0x20)); break;  // C1 or stray byte
      case 10: out += pick(2) ? "\x18" : "\x1a"; break;
      default:
        // Zero to seven fully random bytes; a draw of zero appends nothing.
        for (int n = pick(8); n > 0; --n) out += static_cast<char>(pick(256));
        break;
    }
  }

 private:
  // Returns a value in [0, n) by modulo; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string text() {
    static constexpr std::string_view pieces[] = {"hello", " ", "\r\n", "\xc3\xa9", "\xe7\x95\x8c", "\xf0\x9f\x98\x80",
                                                  "e\xcc\x81", "\t", "x"};
    std::string s;
    // One to six pieces, chosen with repetition.
    for (int n = 1 + pick(6); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return s;
  }

  // A quarter each of a listed value, a value below 300, a value below 100000, or nothing, so
  // empty parameters appear too.
  std::string number() {
    static constexpr int common[] = {0, 1, 2, 3, 4, 5, 6, 7, 22, 25, 38, 48, 58, 47, 1047, 1048, 1049, 3, 40, 69, 2004};
    switch (pick(4)) {
      case 0: return std::to_string(common[pick(std::size(common))]);
      case 1: return std::to_string(pick(300));
      case 2: return std::to_string(rng_() % 100000);
      default: return "";
    }
  }

  std::string csi() {
    // Seven times in eight the two-byte ESC [ introducer, otherwise the single byte 0x9B.
    std::string s = pick(8) ? "\x1b[" : "\x9b";
    // A third of sequences get one leading byte from the four listed.
    if (pick(3) == 0) s += "<=>?"[pick(4)];
    // The count is usually 0 to 5, but one time in six it can reach 29, giving long parameter
    // lists. The separator is ';' except one time in six, when it is ':'.
    for (int n = pick(pick(6) ? 6 : 30); n > 0; --n) {
      s += number();
      s += pick(6) ? ';' : ':';
    }
    s += number();
    // Intermediate bytes (0x20..0x2F) appear one time in four, zero to two of them.
    for (int n = pick(4) ? 0 : pick(3); n > 0; --n) s += static_cast<char>(0x20 + pick(0x10));
    if (pick(20) == 0) s += static_cast<char>(pick(0x20));  // a control inside
    // The final byte, in 0x40..0x7E, ends the sequence.
    s += static_cast<char>(0x40 + pick(0x3F));
    return s;
  }

  std::string osc() {
    static constexpr std::string_view heads[] = {"0;", "1;", "2;", "4;", "5;", "8;;", "8;id=a;", "10;", "11;", "12;",
                                                 "21;", "22;", "52;c;", "104;", "110", "112;", "133;", "7;", "9999;"};
    static constexpr std::string_view bodies[] = {"?", "rgb:ff/00/00", "#fff", "red", "1;?", "1;rgb:1/2/3;2;?",
                                                  "foreground=?;1=red", "A", "D;0", "pointer", "http://x", "",
                                                  "\xc3\x28", "aGVsbG8="};
    std::string s = pick(8) ? "\x1b]" : "\x9d";
    s += heads[pick(std::size(heads))];
    s += bodies[pick(std::size(bodies))];
    // One time in ten a run of up to 3999 'a' bytes lengthens the body.
    if (pick(10) == 0) s += std::string(static_cast<std::size_t>(pick(4000)), 'a');
    // The last entry is no terminator at all, so unterminated and cut-off OSC strings occur.
    static constexpr std::string_view ends[] = {"\x07", "\x1b\\", "\x1b", "\x18", ""};
    s += ends[pick(std::size(ends))];
    return s;
  }

  std::string string_sequence() {
    static constexpr std::string_view opens[] = {"\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x90", "\x9f"};
    std::string s(opens[pick(std::size(opens))]);
    for (int n = pick(40); n > 0; --n) s += static_cast<char>(pick(256));
    // Unlike osc(), these always end with one of two terminators, though the random content before
    // it may hold terminator bytes of its own.
    s += pick(2) ? "\x1b\\" : "\x9c";
    return s;
  }

  // The sole state. Every random choice draws from it in call order, so the same seed and call
  // sequence give the same bytes.
  std::mt19937_64 rng_;
};

}  // namespace quorl::gvt
