// Writes CBOR test inputs as short readable strings: hex bytes ("A1 F6"),
// 'text' for a text string and b'text' for a byte string (each with its
// shortest head). Quoted text runs up to the next quote and may hold spaces.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cbor_writer.hpp"

namespace quorl::proto::cbor::testing {

inline std::vector<std::uint8_t> cbor_bytes(std::string_view spec) {
  CborWriter w;
  std::vector<std::uint8_t> out;
  auto flush_item = [&](Major major, std::string_view body) {
    w.head(major, body.size());
    std::vector<std::uint8_t> head = w.take();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
  };
  std::size_t i = 0;
  while (i < spec.size()) {
    const char c = spec[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'' || (c == 'b' && i + 1 < spec.size() && spec[i + 1] == '\'')) {
      const bool bytes = c == 'b';
      const std::size_t start = i + (bytes ? 2 : 1);
      const std::size_t end = spec.find('\'', start);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated quote");
      flush_item(bytes ? Major::Bytes : Major::Text, spec.substr(start, end - start));
      i = end + 1;
    } else {
      if (i + 1 >= spec.size()) throw std::invalid_argument("odd hex digit");
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

}  // namespace quorl::proto::cbor::testing
