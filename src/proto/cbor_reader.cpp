/*
 * Reads CBOR from a byte span one header at a time, moving pos_ forward, and builds typed reads
 * (bools, integers up to 128-bit bignums, texts, names) and skipping on top of read_header. Every
 * failure goes through fail(), which stores a CborDecodeError and returns false, so callers can
 * stop with a single return. Nesting is paid for with take_level(), which refuses once the level
 * budget is spent; skip_value and the callers of take_level hold the returned Level while reading
 * the nested item. describe() and to_string() supply the wording of type and error messages.
 */
#include "proto/cbor_reader.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "proto/debug_text.hpp"

namespace quorl::proto::cbor {

namespace {

// IEEE 754 binary16 to double: subnormals, infinities and NaN included.
double half_to_double(std::uint16_t h) {
  // Example: 0x3C00 has exponent 15 and mantissa 0, so the normal branch gives ldexp(1024, 15 -
  // 25) = 1.0; exponent 0 scales the mantissa alone by 2^-24.
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) v = std::ldexp(mantissa, -24);
  else if (exponent == 31) v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
  else v = std::ldexp(mantissa + 1024, exponent - 25);
  return (h & 0x8000) != 0 ? -v : v;
}

// Both limits are held as u128 so they compare directly with magnitudes read from bignums.
constexpr base::u128 u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr base::u128 i64_max = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::string CborDecodeError::to_string() const {
  switch (kind_) {
    // Io is raised only for input that ends early, so one fixed text serves every case.
    case Kind::Io: return R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
    // A syntax error without an offset prints as offset 0.
    case Kind::Syntax: return "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
    case Kind::Semantic: {
      std::string out = "Semantic(";
      out += offset_ ? "Some(" + std::to_string(*offset_) + ")" : "None";
      out += ", ";
      control::append_quoted(out, message_);
      out += ')';
      return out;
    }
    case Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
  }
  return {};
}

std::string describe_integer(base::i128 value) { return "integer `" + base::i128_to_string(value) + "`"; }

std::string describe(const Header& h) {
  switch (h.kind) {
    case HeaderKind::Unsigned: return describe_integer(h.arg);
    // The magnitude is widened to i128 first: arg 0 gives -1, and arg 2^64-1 gives -2^64, which no
    // 64-bit type holds.
    case HeaderKind::Negative: return describe_integer(-1 - static_cast<base::i128>(h.arg));
    case HeaderKind::Float: {
      std::string text = base::shortest_float_text(h.float_value);
      // A whole finite value such as 1 is shown as 1.0; infinities and NaN keep their text
      // unchanged.
      if (std::isfinite(h.float_value) && text.find('.') == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case HeaderKind::Simple:
      if (h.is_simple(Simple::False)) return "boolean `false`";
      if (h.is_simple(Simple::True)) return "boolean `true`";
      if (h.is_simple(Simple::Null)) return "null";
      if (h.is_simple(Simple::Undefined)) return "undefined";
      return "simple";
    case HeaderKind::Tag: return "tag";
    case HeaderKind::Break: return "break";
    case HeaderKind::Bytes: return "bytes";
    case HeaderKind::Text: return "string";
    case HeaderKind::Array: return "sequence";
    case HeaderKind::Map: return "map";
  }
  return {};
}

bool CborReader::fail(CborDecodeError e) {
  error_ = std::move(e);
  return false;
}

bool CborReader::fail_type(std::string_view found, std::string_view expected) {
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fail_semantic(std::move(msg));
}

bool CborReader::take_bytes(std::uint64_t len, std::string_view& out) {
  // Comparing against the bytes left, rather than adding len to pos_, keeps a huge 64-bit length
  // from overflowing.
  if (len > in_.size() - pos_) return fail_io();
  // The view points into the input span, so it lives only as long as the payload.
  out = std::string_view(reinterpret_cast<const char*>(in_.data()) + pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return true;
}

bool CborReader::read_header(Header& h) {
  h = Header{};
  // The offset is the header's first byte, and error messages report that offset.
  h.offset = pos_;
  if (pos_ >= in_.size()) return fail_io();
  const std::uint8_t initial = in_[pos_++];
  const int major = initial >> 5;
  const int info = initial & 0x1F;
  if (info < 24) {
    h.arg = static_cast<std::uint64_t>(info);
  } else if (info <= 27) {
    // Any width is accepted, not only the shortest.
    const std::size_t width = std::size_t{1} << (info - 24);
    if (width > in_.size() - pos_) return fail_io();
    // The argument is big-endian: info 25 reads two bytes, so 0x19 0x01 0x00 gives arg 256.
    for (std::size_t i = 0; i < width; ++i) h.arg = (h.arg << 8) | in_[pos_++];
  } else if (info == 31) {
    h.indefinite = true;
  } else {
    return fail_syntax(h.offset);  // 28..30 are reserved
  }
  switch (major) {
    case 0: h.kind = HeaderKind::Unsigned; break;
    case 1: h.kind = HeaderKind::Negative; break;
    // Strings, arrays and maps return here because these four kinds may be indefinite.
    case 2: h.kind = HeaderKind::Bytes; return true;
    case 3: h.kind = HeaderKind::Text; return true;
    case 4: h.kind = HeaderKind::Array; return true;
    case 5: h.kind = HeaderKind::Map; return true;
    case 6: h.kind = HeaderKind::Tag; break;
    default:
      // Major 7 with info 31 is the single byte 0xFF, which ends an indefinite item; it is
      // reported as Break with no indefinite flag.
      if (h.indefinite) {
        h.kind = HeaderKind::Break;
        h.indefinite = false;
      } else if (info == 25) {
        h.kind = HeaderKind::Float;
        h.float_value = half_to_double(static_cast<std::uint16_t>(h.arg));
      } else if (info == 26) {
        h.kind = HeaderKind::Float;
        h.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(h.arg));
      } else if (info == 27) {
        h.kind = HeaderKind::Float;
        h.float_value = std::bit_cast<double>(h.arg);
      } else {
        // Any other major 7 value, including info 24 with its one-byte argument, is a simple
        // value.
        h.kind = HeaderKind::Simple;
      }
      return true;
  }
  // Integers and tags have no indefinite form.
  if (h.indefinite) return fail_syntax(h.offset);
  return true;
}

bool CborReader::read_header_skipping_tags(Header& h) {
  // Any number of tags is dropped in a loop, so a long run of tags uses no stack and no level.
  do {
    if (!read_header(h)) return false;
  } while (h.kind == HeaderKind::Tag);
  return true;
}

CborReader::Level CborReader::take_level() {
  if (levels_left_ == 0) {
    fail(CborDecodeError::recursion_limit_exceeded());
    // A null Level tests false, and callers return at once since the error is already stored.
    return Level(nullptr);
  }
  --levels_left_;
  return Level(this);
}

bool CborReader::consume_string(const Header& h, int* first_byte) {
  if (first_byte != nullptr) *first_byte = -1;
  return read_string(h, [&](std::string_view piece) {
    // The first byte of the first non-empty piece is recorded, so an empty string, definite or
    // chunked, leaves -1.
    if (first_byte != nullptr && *first_byte < 0 && !piece.empty()) *first_byte = static_cast<unsigned char>(piece[0]);
    return true;
  });
}

bool CborReader::read_name(std::string_view& name) {
  Header h;
  if (!read_header_skipping_tags(h)) return false;
  const bool is_string = h.kind == HeaderKind::Text || h.kind == HeaderKind::Bytes;
  // Only definite strings up to decode_scratch_len bytes are accepted, so a name is a single slice
  // of the input and is never copied.
  if (!is_string || h.indefinite || h.arg > decode_scratch_len) return fail_type(describe(h), "str or bytes");
  if (!take_bytes(h.arg, name)) return false;
  // A byte-string name is taken as it is; a text must be UTF-8.
  if (h.kind == HeaderKind::Text && !base::is_valid_utf8(name)) return fail_syntax(h.offset);
  return true;
}

bool CborReader::read_text(std::string& out) {
  Header h;
  if (!read_header_skipping_tags(h)) return false;
  if (h.kind != HeaderKind::Text) return fail_type(describe(h), "string");
  // If reading fails partway, out keeps the pieces appended so far.
  out.clear();
  return read_string(h, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

bool CborReader::read_bool(bool& out) {
  Header h;
  if (!read_header_skipping_tags(h)) return false;
  if (h.is_bool()) {
    out = h.is_simple(Simple::True);
    return true;
  }
  // Unlike the other reads, a wrong type here yields a short fixed message with the header's
  // offset.
  return fail(CborDecodeError::semantic("expected bool", h.offset));
}

bool CborReader::read_bignum(const Header& bytes, base::u128& magnitude) {
  magnitude = 0;
  int significant = 0;
  return read_string(bytes, [&](std::string_view piece) {
    for (const char c : piece) {
      const auto b = static_cast<unsigned char>(c);
      // Leading zero bytes are skipped, so bytes 00 01 00 give magnitude 256 from two significant
      // bytes; a 17th significant byte does not fit in u128.
      if (significant == 0 && b == 0) continue;
      if (significant == 16) return fail_semantic("bigint too large");
      magnitude = (magnitude << 8) | b;
      ++significant;
    }
    return true;
  });
}

bool CborReader::read_integer(bool& negative, base::u128& magnitude) {
  for (;;) {
    Header h;
    if (!read_header(h)) return false;
    switch (h.kind) {
      case HeaderKind::Unsigned:
      case HeaderKind::Negative:
        negative = h.kind == HeaderKind::Negative;
        magnitude = h.arg;
        return true;
      case HeaderKind::Tag: {
        // Tags other than the two bignum tags are passed over and the loop reads the next header.
        if (h.arg != tag_positive_bignum && h.arg != tag_negative_bignum) continue;
        Header bytes;
        // The bignum's content must follow the tag directly; a further tag here is refused as the
        // wrong type.
        if (!read_header(bytes)) return false;
        if (bytes.kind != HeaderKind::Bytes) return fail_type(describe(bytes), "bytes");
        negative = h.arg == tag_negative_bignum;
        return read_bignum(bytes, magnitude);
      }
      default: return fail_type(describe(h), "integer");
    }
  }
}

template <class T>
bool CborReader::read_unsigned(T& out, std::string_view type_name) {
  bool negative = false;
  base::u128 m = 0;
  if (!read_integer(negative, m)) return false;
  // Negative values are refused before range checks, and anything above u64 is refused before the
  // narrower check, so 70000 read as u16 reports the value with the caller's type name while 2^70
  // reports only that it is too large.
  if (negative) return fail_semantic("unexpected negative integer");
  if (m > u64_max) return fail_semantic("integer too large");
  if (m > std::numeric_limits<T>::max()) {
    return fail_semantic("invalid value: " + describe_integer(static_cast<base::i128>(m)) + ", expected " +
                         std::string(type_name));
  }
  out = static_cast<T>(m);
  return true;
}

// Explicit instantiations for the three widths let the template body stay in this file.
template bool CborReader::read_unsigned(std::uint16_t&, std::string_view);
template bool CborReader::read_unsigned(std::uint32_t&, std::string_view);
template bool CborReader::read_unsigned(std::uint64_t&, std::string_view);

bool CborReader::read_i32(std::int32_t& out) {
  bool negative = false;
  base::u128 m = 0;
  if (!read_integer(negative, m)) return false;
  if (m > i64_max) return fail_semantic("integer too large");
  // A negative magnitude m stands for -1 - m, so m = 5 gives -6; values beyond i64 were refused
  // above.
  const base::i128 v = negative ? -1 - static_cast<base::i128>(m) : static_cast<base::i128>(m);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return fail_semantic("invalid value: " + describe_integer(v) + ", expected i32");
  out = static_cast<std::int32_t>(v);
  return true;
}

bool CborReader::read_small_bignum(const Header& tag, std::optional<BigNumber>& out) {
  out.reset();
  if (tag.arg != tag_positive_bignum && tag.arg != tag_negative_bignum) return true;
  Header bytes;
  if (!peek_header(bytes)) return false;
  // Only a definite byte string of at most 16 bytes counts as small; otherwise nothing past the
  // tag is consumed and out stays empty.
  if (bytes.kind != HeaderKind::Bytes || bytes.indefinite || bytes.arg > 16) return true;
  if (!read_header(bytes)) return false;
  base::u128 m = 0;
  if (!read_bignum(bytes, m)) return false;
  const bool negative = tag.arg == tag_negative_bignum;
  // With the top bit set, -1 - m would fall below the smallest i128.
  if (negative && (m >> 127) != 0) return fail_semantic("integer too large");
  out = BigNumber{negative, m};
  return true;
}

bool CborReader::skip_value() {
  Header h;
  if (!read_header(h)) return false;
  switch (h.kind) {
    case HeaderKind::Unsigned:
    case HeaderKind::Negative:
    case HeaderKind::Float:
      // For these kinds the header is the whole item, so reading it has already skipped it.
      return true;
    case HeaderKind::Simple:
      if (h.is_bool() || h.is_absent()) return true;
      return fail_type("simple", "known simple value");
    case HeaderKind::Break:
      return fail_type("break", "non-break");
    case HeaderKind::Bytes:
    case HeaderKind::Text:
      return consume_string(h);
    case HeaderKind::Array:
    case HeaderKind::Map: {
      const Level level = take_level();
      if (!level) return false;
      const bool is_map = h.kind == HeaderKind::Map;
      // Each map entry is a key and a value, so two items are skipped per entry.
      return for_each_item(h, [&] { return skip_value() && (!is_map || skip_value()); });
    }
    case HeaderKind::Tag: {
      std::optional<BigNumber> big;
      if (!read_small_bignum(h, big)) return false;
      if (big) return true;
      // Each tag that is not a small bignum costs a level before its content is skipped, so long
      // tag chains hit the budget instead of growing the stack.
      const Level level = take_level();
      return level && skip_value();
    }
  }
  return false;
}

}  // namespace quorl::proto::cbor
