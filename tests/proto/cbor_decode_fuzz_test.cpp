// The control decoder on random input: random valid messages (round trip),
// mutations of their encodings, random CBOR items built from the protocol's
// names, and plain random bytes. Bounded and seeded, so it runs in the normal
// suite and under the sanitizers; a failure prints the payload in hex.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_properties.hpp"
#include "proto/cbor_writer.hpp"

namespace quorl::proto::control {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Upper-case hex with a space after each byte, e.g. {0x0A, 0xFF} gives "0A FF ", so a failing
// payload can be read or pasted into a new case.
std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 0xF];
    out += ' ';
  }
  return out;
}

// Seeded wrapper over mt19937_64, so each test replays the same inputs from its fixed seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  // Uniform in [0, n); n must be at least 1, since n - 1 would wrap to the largest value at n = 0.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  // True with probability p percent; e.g. percent(85) holds when below(100) returns 0 to 84.
  bool percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }
  std::uint64_t bits() { return rng_(); }

  // Integers biased towards the edges of every width.
  std::uint64_t edgy() {
    static constexpr std::uint64_t edges[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 0x7FFFFFFF, 0x80000000,
                                              0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                                              0xFFFFFFFFFFFFFFFF};
    // Half the time an exact boundary value.
    if (percent(50)) return edges[below(std::size(edges))];
    // Otherwise a random value shifted right by 0 to 63 bits, so results of every bit width appear
    // about equally often.
    return bits() >> below(64);
  }

  // Short texts mixing ASCII, NUL, controls and multi-byte characters.
  std::string text() {
    static constexpr std::string_view pieces[] = {"a", "Z", " ", "\n", std::string_view("\0", 1), "\xC3\xA9",
                                                  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\xCC\x81", "\x7F"};
    std::string s;
    // Zero to five pieces, so the empty text comes one time in six.
    for (std::uint64_t n = below(6); n > 0; --n) s.append(pieces[below(std::size(pieces))]);
    return s;
  }

  // A random value of any protocol type, walking the same schema as the codecs.
  template <class T>
  void fill(T& v) {
    // Dispatches on T at compile time. bool must be tested before the integral branch because bool
    // is integral.
    if constexpr (std::is_same_v<T, bool>) {
      v = percent(50);
    } else if constexpr (std::is_integral_v<T>) {
      // The cast keeps the low bits, so for example 0x100000000 becomes 0 in a u32 and 0xFFFFFFFF
      // becomes the u16 maximum.
      v = static_cast<T>(edgy());
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (schema::is_optional<T>) {
      // Set half the time; reset() clears any value left from an earlier fill.
      if (percent(50)) fill(v.emplace());
      else v.reset();
    } else if constexpr (schema::is_vector<T>) {
      // Zero to two elements, each filled recursively.
      v.resize(below(3));
      for (auto& e : v) fill(e);
    } else if constexpr (schema::is_pair<T>) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (schema::is_map<T>) {
      for (std::uint64_t n = below(3); n > 0; --n) v[text()] = text();
    } else if constexpr (schema::HasFields<T> && !schema::Newtype<T>) {
      // Structs are filled one field at a time through the member pointers the schema lists.
      // Newtypes are excluded here and go through their single member below.
      schema::for_each_field<T>([&](const auto& fd) { fill(v.*fd.member); });
    } else if constexpr (schema::Newtype<T>) {
      fill(v.*T::newtype);
    } else if constexpr (schema::Enumeration<T>) {
      // Picks an alternative index below the variant count, emplaces a value of that type, then
      // fills it.
      schema::with_alternative<T>(below(schema::variant_count<T>), [&](auto id) {
        fill(v.value.template emplace<typename decltype(id)::type>());
        return true;
      });
    } else {
      // A schema type with no branch fails to compile rather than being left unfilled.
      static_assert(schema::always_false<T>, "no random form for this type");
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Changes a valid encoding in small ways that reach the decoder's corners.
void mutate(Random& rnd, Bytes& b) {
  static constexpr std::uint8_t interesting[] = {0x00, 0x18, 0x1B, 0x1C, 0x1F, 0x20, 0x3B, 0x40, 0x5F, 0x60, 0x7F,
                                                 0x80, 0x9F, 0xA0, 0xA1, 0xBF, 0xC2, 0xC3, 0xC6, 0xF0, 0xF4, 0xF6,
                                                 0xF7, 0xF8, 0xF9, 0xFB, 0xFF};
  // Position of the change, in [0, size), or 0 for an empty buffer; cases 0, 1 and 6 then do
  // nothing.
  const std::size_t at = b.empty() ? 0 : rnd.below(b.size());
  // Seven cases: bit flip, byte replaced by a listed value, listed byte inserted, run removed,
  // truncation, slice copied elsewhere, and byte replaced by a random one.
  switch (rnd.below(7)) {
    case 0:
      if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << rnd.below(8));
      break;
    case 1:
      if (!b.empty()) b[at] = interesting[rnd.below(std::size(interesting))];
      break;
    case 2:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), interesting[rnd.below(std::size(interesting))]);
      break;
    case 3:
      // Removes one to four bytes from at, fewer near the end.
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rnd.below(4))));
      break;
    case 4:
      // Truncates to at bytes, which always shortens a non-empty buffer since at < size.
      b.resize(at);
      break;
    case 5: {
      // Copies one to sixteen bytes from at, clipped to the end, and inserts them at any position
      // including the end. With size 10, at 7 and a draw of 15, len = min(3, 16) = 3. An empty
      // buffer gives len 0 and no change.
      const std::size_t len = std::min<std::size_t>(b.size() - at, 1 + rnd.below(16));
      const Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rnd.below(b.size() + 1)), slice.begin(), slice.end());
      break;
    }
    default:
      if (!b.empty()) b[at] = static_cast<std::uint8_t>(rnd.bits());
      break;
  }
}

// Random CBOR items whose names are mostly the protocol's own, so that the
// decoder gets past the envelope and into bodies and records.
class ItemWriter {
 public:
  explicit ItemWriter(Random& rnd) : rnd_(rnd) {}

  // Builds one payload from scratch, with nesting starting at depth 6. It is a one-entry map of
  // name and item 60% of the time, a bare name followed by an item 30% of the time (75% of the
  // rest), and a lone item otherwise.
  Bytes message() {
    out_.clear();
    if (rnd_.percent(60)) {
      head(cbor::Major::Map, 1);
      name();
      item(6);
    } else if (rnd_.percent(75)) {
      name();
      item(6);
    } else {
      item(6);
    }
    // Moving hands the bytes out; the next call clears out_ before reusing it.
    return std::move(out_);
  }

 private:
  // A head, sometimes wider than needed.
  void head(cbor::Major major, std::uint64_t arg) {
    // The major type sits in the top three bits, as in any CBOR head.
    const auto initial = static_cast<std::uint8_t>(static_cast<int>(major) << 5);
    if (rnd_.percent(85)) {
      cbor::CborWriter w;
      w.head(major, arg);
      out_.insert(out_.end(), w.bytes().begin(), w.bytes().end());
      return;
    }
    // 15% of the time the head uses additional info 27 with the full eight-byte big-endian
    // argument, longer than needed. For example, arg 5 gives the initial byte, seven zero bytes,
    // then 05.
    out_.push_back(initial | 27);
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  }

  void string(cbor::Major major, std::string_view s) {
    // 15% of the time an indefinite string: the head with additional info 31, the text split at a
    // random cut into two chunks, then the break byte 0xFF. The chunks are written by this same
    // function, so they can themselves be indefinite.
    if (rnd_.percent(15)) {
      out_.push_back(static_cast<std::uint8_t>((static_cast<int>(major) << 5) | 31));
      // The cut may be 0 or the full size, giving an empty chunk.
      const std::size_t cut = rnd_.below(s.size() + 1);
      string(major, s.substr(0, cut));
      string(major, s.substr(cut));
      out_.push_back(0xFF);
      return;
    }
    head(major, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void name() {
    // 10% of names are preceded by a one-byte tag numbered 0 to 23.
    if (rnd_.percent(10)) out_.push_back(0xC0 | static_cast<std::uint8_t>(rnd_.below(24)));
    std::string_view n;
    // Names come from the message variants, state and event alternative names, SessionInfo and
    // SessionSpec fields, or a list of other keys.
    switch (rnd_.below(5)) {
      case 0: {
        const auto& table = schema::variants<ControlMsg>;
        n = table[rnd_.below(table.size())].name;
        break;
      }
      case 1: n = rnd_.percent(50) ? "Exited" : (rnd_.percent(50) ? "Running" : "PasswordInput"); break;
      case 2: {
        const auto& f = schema::field_names<SessionInfo>;
        n = f[rnd_.below(f.size())];
        break;
      }
      case 3: {
        const auto& f = schema::field_names<SessionSpec>;
        n = f[rnd_.below(f.size())];
        break;
      }
      default: {
        static constexpr std::string_view other[] = {"version", "cols", "rows", "id", "code", "active", "enabled",
                                                     "create", "sessions", "meta", "x", "\xFF"};
        n = other[rnd_.below(std::size(other))];
      }
    }
    // Mostly a text string; 15% a byte string, which the decoder also accepts for names.
    string(rnd_.percent(85) ? cbor::Major::Text : cbor::Major::Bytes, n);
  }

  void item(int depth) {
    // At depth 0 only kinds 0 to 7 are drawn, and none of these recurse, so nesting ends six
    // levels below message().
    const std::uint64_t kinds = depth > 0 ? 12 : 8;
    switch (rnd_.below(kinds)) {
      case 0: head(cbor::Major::Unsigned, rnd_.edgy()); break;
      case 1: head(cbor::Major::Negative, rnd_.edgy()); break;
      case 2: {
        static constexpr std::uint8_t simple[] = {0xF4, 0xF5, 0xF6, 0xF7, 0xF0, 0xFF};
        out_.push_back(simple[rnd_.below(std::size(simple))]);
        break;
      }
      case 3: {
        // Half, single or double precision, any bit pattern.
        const std::uint64_t width = rnd_.below(3);
        // Width 0, 1 or 2 selects half, single or double precision; 2 << width gives 2, 4 or 8
        // argument bytes.
        out_.push_back(static_cast<std::uint8_t>(0xF9 + width));
        const std::uint64_t bits = rnd_.bits();
        for (int i = (2 << width) - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        break;
      }
      case 4: string(cbor::Major::Text, rnd_.text()); break;
      case 5: string(cbor::Major::Bytes, rnd_.text()); break;
      case 6:
        // Half the time tag 2 or 3, the big-number tags, otherwise any edgy tag number. Either way
        // a byte string of 0 to 19 bytes of 0x01 follows.
        head(cbor::Major::Tag, rnd_.percent(50) ? 2 + rnd_.below(2) : rnd_.edgy());
        string(cbor::Major::Bytes, std::string(rnd_.below(20), '\x01'));
        break;
      case 7: name(); break;
      case 8:
        // A tag numbered below 30 wrapping one nested item.
        head(cbor::Major::Tag, rnd_.below(30));
        item(depth - 1);
        break;
      // Kinds 9 to 11 give arrays and maps of zero to four entries, 20% of them indefinite with a
      // closing break. 5% of definite heads declare up to two more entries than are written,
      // leaving the item short.
      default: {
        const bool map = rnd_.percent(50);
        const std::uint64_t n = rnd_.below(5);
        const bool indefinite = rnd_.percent(20);
        if (indefinite) out_.push_back(map ? 0xBF : 0x9F);
        else head(map ? cbor::Major::Map : cbor::Major::Array, rnd_.percent(5) ? n + rnd_.below(3) : n);
        for (std::uint64_t i = 0; i < n; ++i) {
          if (map) name();
          item(depth - 1);
        }
        if (indefinite) out_.push_back(0xFF);
      }
    }
  }

  Random& rnd_;
  Bytes out_;
};

// check_decode_properties returns an empty string when every property holds, else a description;
// the payload goes into the failure message in hex.
void expect_properties(const Bytes& payload) {
  const std::string broken = testing::check_decode_properties(payload);
  EXPECT_EQ(broken, "") << "payload: " << hex(payload);
}

TEST(DecodeControlRandom, ValidMessagesAndTheirMutations) {
  Random rnd(0x5eed'0001);
  // The fixed seed makes runs repeatable. The loop stops after the first failing iteration so one
  // failure does not flood the log.
  for (int i = 0; i < 4000 && !HasFailure(); ++i) {
    ControlMsg msg;
    rnd.fill(msg);
    auto bytes = encode_control(msg);
    // Each randomly filled message must encode and decode back to an equal value before its
    // encoding is mutated.
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode_control(*bytes);
    ASSERT_TRUE(back) << back.error().to_string() << "\npayload: " << hex(*bytes);
    ASSERT_EQ(*back, msg);
    // Eight mutants per message, each made by applying one to three mutations to a fresh copy of
    // the valid encoding.
    for (int m = 0; m < 8; ++m) {
      Bytes mutated = *bytes;
      for (std::uint64_t k = 1 + rnd.below(3); k > 0; --k) mutate(rnd, mutated);
      expect_properties(mutated);
    }
  }
}

TEST(DecodeControlRandom, RandomItemsAndBytes) {
  Random rnd(0x5eed'0002);
  ItemWriter items(rnd);
  int decoded = 0;
  for (int i = 0; i < 15000 && !HasFailure(); ++i) {
    const Bytes payload = items.message();
    // Adds 1 for each payload that decodes.
    decoded += decode_control(payload).has_value();
    expect_properties(payload);
    // Zero to 47 random bytes, checked against the same properties.
    Bytes noise(rnd.below(48));
    for (auto& b : noise) b = static_cast<std::uint8_t>(rnd.bits());
    expect_properties(noise);
  }
  // The item writer is meant to reach past the envelope now and then.
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace quorl::proto::control
