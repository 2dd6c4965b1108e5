// Reads CBOR items (RFC 8949) from one in-memory payload under the protocol's
// tolerant rules: tags skipped where a value is read, any head width, definite
// and indefinite lengths, texts checked as strict UTF-8. Holds the whole state
// of one decode (position, level budget, the first failure) and the rules every
// protocol decoder shares: names, scalar field values, skipping, the exact
// failure texts. Knows nothing of control messages (proto/cbor_decode.cpp does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace quorl::proto::cbor {

// The longest name (variant or field) that is read; a longer one is refused.
inline constexpr std::size_t decode_scratch_len = 4096;
// Nesting levels one decode may hold open at once.
inline constexpr std::uint32_t decode_recursion_limit = 256;
// The same limits under the wire format's own upper-case names.
inline constexpr std::size_t DECODE_SCRATCH_LEN = decode_scratch_len;
inline constexpr std::uint32_t DECODE_RECURSION_LIMIT = decode_recursion_limit;

// The failure of one decode. Its text is what ProtoError::Cbor carries.
class CborDecodeError {
 public:
  enum class Kind : std::uint8_t {
    Io,                      // the payload ended inside an item
    Syntax,                  // not well-formed CBOR, or a text that is not UTF-8
    Semantic,                // a well-formed item of the wrong type, value or shape
    RecursionLimitExceeded,  // the level budget is used up
  };

  static CborDecodeError io() { return {Kind::Io, std::nullopt, {}}; }
  static CborDecodeError syntax(std::uint64_t offset) { return {Kind::Syntax, offset, {}}; }
  // The offset is given only with "expected bool".
  static CborDecodeError semantic(std::string message, std::optional<std::uint64_t> offset = std::nullopt) {
    return {Kind::Semantic, offset, std::move(message)};
  }
  static CborDecodeError recursion_limit_exceeded() { return {Kind::RecursionLimitExceeded, std::nullopt, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::optional<std::uint64_t> offset() const noexcept { return offset_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }),
  // Syntax(7), Semantic(None, "…") with the message quoted, RecursionLimitExceeded.
  [[nodiscard]] std::string to_string() const;

 private:
  CborDecodeError(Kind kind, std::optional<std::uint64_t> offset, std::string message)
      : kind_(kind), offset_(offset), message_(std::move(message)) {}

  Kind kind_;
  std::optional<std::uint64_t> offset_;
  std::string message_;
};

enum class HeaderKind : std::uint8_t { Unsigned, Negative, Float, Simple, Tag, Break, Bytes, Text, Array, Map };

// The simple values with a meaning (major type 7); the others are refused.
enum class Simple : std::uint8_t { False = 20, True = 21, Null = 22, Undefined = 23 };
inline constexpr std::uint64_t tag_positive_bignum = 2;
inline constexpr std::uint64_t tag_negative_bignum = 3;

// An item's initial byte and argument.
struct Header {
  HeaderKind kind = HeaderKind::Break;
  bool indefinite = false;  // Bytes, Text, Array, Map of indefinite length
  // Unsigned: the value; Negative: n of -1-n; Simple: its number; Tag: its
  // number; Bytes, Text: length; Array: element count; Map: entry count.
  std::uint64_t arg = 0;
  double float_value = 0;  // Float, widened to double precision
  std::uint64_t offset = 0;  // of the initial byte in the payload

  [[nodiscard]] bool is(HeaderKind k) const noexcept { return kind == k; }
  [[nodiscard]] bool is_simple(Simple s) const noexcept {
    return kind == HeaderKind::Simple && arg == static_cast<std::uint64_t>(s);
  }
  [[nodiscard]] bool is_bool() const noexcept { return is_simple(Simple::False) || is_simple(Simple::True); }
  [[nodiscard]] bool is_absent() const noexcept { return is_simple(Simple::Null) || is_simple(Simple::Undefined); }
};

// Descriptions of items in "invalid type: {}, expected {}".
// Judged by the header alone: "integer `3`", "string", "sequence", "map", "null"...
std::string describe(const Header& h);
std::string describe_integer(base::i128 value);  // "integer `-5`"

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> input) noexcept : in_(input) {}
  CborReader(const CborReader&) = delete;
  CborReader& operator=(const CborReader&) = delete;

  // Payload bytes consumed so far.
  [[nodiscard]] std::uint64_t offset() const noexcept { return pos_; }

  // Every read below returns false after a failure, which error() then holds;
  // the caller stops at once.
  [[nodiscard]] const CborDecodeError& error() const noexcept { return error_; }

  bool read_header(Header& h);
  bool read_header_skipping_tags(Header& h);
  // Puts a header just read back: the next read returns it again.
  void give_back(const Header& h) noexcept { pos_ = h.offset; }
  bool peek_header(Header& h) {
    if (!read_header(h)) return false;
    give_back(h);
    return true;
  }
  // Where an indefinite-length container may end: consumes the break and sets
  // `found`, or leaves the next item in place.
  bool read_break(bool& found) {
    Header h;
    if (!read_header(h)) return false;
    found = h.kind == HeaderKind::Break;
    if (!found) give_back(h);
    return true;
  }

  // Where an optional value may stand: consumes a null or undefined right here
  // (a tag before them makes a value) and sets `absent`, or leaves the item.
  bool read_absent(bool& absent) {
    Header h;
    if (!read_header(h)) return false;
    absent = h.is_absent();
    if (!absent) give_back(h);
    return true;
  }

  // Calls item() once per element of the array, or per entry of the map, whose
  // header `h` was just read: `h.arg` times, or up to the break of an
  // indefinite length. item() reads the whole element (both halves of an entry).
  template <class Item>
  bool for_each_item(const Header& h, Item&& item) {
    for (std::uint64_t i = 0; h.indefinite || i < h.arg; ++i) {
      if (h.indefinite) {
        bool end = false;
        if (!read_break(end)) return false;
        if (end) break;
      }
      if (!item()) return false;
    }
    return true;
  }

  // One nesting level, held for as long as the object lives.
  class [[nodiscard]] Level {
   public:
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() {
      if (r_ != nullptr) ++r_->levels_left_;
    }
    explicit operator bool() const noexcept { return r_ != nullptr; }

   private:
    friend class CborReader;
    explicit Level(CborReader* r) noexcept : r_(r) {}
    CborReader* r_;
  };
  // Check the result: empty (RecursionLimitExceeded) when no level is left.
  Level take_level();

  // Reads the rest of the text or byte string whose header `h` was just read,
  // handing each piece of bytes to `sink(std::string_view) -> bool` in order.
  // Chunks of an indefinite string must be of the same kind (they may be
  // indefinite themselves, each break closing the innermost); text pieces must
  // be valid UTF-8 on their own. A declared length beyond the payload fails
  // before anything is read.
  template <class Sink>
  bool read_string(const Header& h, Sink&& sink);
  // Reads and drops the rest of a string, remembering its first byte (-1 if empty).
  bool consume_string(const Header& h, int* first_byte = nullptr);

  // A variant or field name: a text or byte string of definite length up to
  // decode_scratch_len, tags before it skipped. Views the payload.
  bool read_name(std::string_view& name);

  // Scalar field values.
  bool read_text(std::string& out);
  bool read_bool(bool& out);
  // An integer, or a big number (tag 2 or 3 and a byte string); tags skipped.
  bool read_integer(bool& negative, base::u128& magnitude);
  bool read_u16(std::uint16_t& out) { return read_unsigned(out, "u16"); }
  bool read_u32(std::uint32_t& out) { return read_unsigned(out, "u32"); }
  bool read_u64(std::uint64_t& out) { return read_unsigned(out, "u64"); }
  bool read_i32(std::int32_t& out);

  // The big number in the byte string `bytes`: leading zero bytes ignored, at
  // most 16 significant ones.
  bool read_bignum(const Header& bytes, base::u128& magnitude);
  struct BigNumber {
    bool negative;           // tag 3: the value is -1-magnitude
    base::u128 magnitude;    // below 2^127 when negative
  };
  // After the tag header `tag`, where a tagged item is met as a whole: a tag 2
  // or 3 directly followed by a byte string of definite length up to 16 is a
  // big number, read into `out`; otherwise `out` stays empty and nothing after
  // the tag is consumed.
  bool read_small_bignum(const Header& tag, std::optional<BigNumber>& out);

  // Reads and drops one whole item, nested items included.
  bool skip_value();

  // Failure helpers; each records the failure and returns false.
  bool fail(CborDecodeError e);
  bool fail_io() { return fail(CborDecodeError::io()); }
  bool fail_syntax(std::uint64_t offset) { return fail(CborDecodeError::syntax(offset)); }
  bool fail_semantic(std::string message) { return fail(CborDecodeError::semantic(std::move(message))); }
  // "invalid type: {found}, expected {expected}"
  bool fail_type(std::string_view found, std::string_view expected);

 private:
  template <class T>
  bool read_unsigned(T& out, std::string_view type_name);
  // Takes `len` payload bytes, or fails with Io when fewer are left.
  bool take_bytes(std::uint64_t len, std::string_view& out);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint32_t levels_left_ = decode_recursion_limit;
  CborDecodeError error_ = CborDecodeError::io();
};

template <class Sink>
bool CborReader::read_string(const Header& h, Sink&& sink) {
  const HeaderKind kind = h.kind;
  auto piece = [&](const Header& p) {
    std::string_view bytes;
    if (!take_bytes(p.arg, bytes)) return false;
    if (kind == HeaderKind::Text && !base::is_valid_utf8(bytes)) return fail_syntax(p.offset);
    return static_cast<bool>(sink(bytes));
  };
  if (!h.indefinite) return piece(h);
  // Open indefinite strings, the outermost included; counted, not recursed,
  // so no nesting of chunks can exhaust the stack.
  std::uint64_t open = 1;
  while (open > 0) {
    Header c;
    if (!read_header(c)) return false;
    if (c.kind == HeaderKind::Break) {
      --open;
    } else if (c.kind != kind) {
      return fail_syntax(c.offset);
    } else if (c.indefinite) {
      ++open;
    } else if (!piece(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorl::proto::cbor
