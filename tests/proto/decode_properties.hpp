// What must hold for the control decoder on any payload whatsoever: it returns
// (no crash, no hang: the sanitizers and the test's time-out watch the rest),
// a failure is one "proto: cbor error: " line, and a success survives a round
// trip through the encoder unchanged. Shared by the random-input test and the
// libFuzzer target.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "proto/cbor_decode.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/debug_text.hpp"

namespace quorl::proto::control::testing {

// Empty when every property holds, else what broke.
inline std::string check_decode_properties(std::span<const std::uint8_t> payload) {
  auto decoded = decode_control(payload);
  if (!decoded) {
    const std::string text = decoded.error().to_string();
    if (decoded.error().get_if<error::ProtoError::Cbor>() == nullptr) return "not a cbor error: " + text;
    if (text.rfind("proto: cbor error: ", 0) != 0) return "bad prefix: " + text;
    if (text.find('\n') != std::string::npos) return "error text spans lines: " + text;
    return {};
  }
  // Every text the decoder hands out is valid UTF-8, so the encoder takes it.
  auto encoded = encode_control(*decoded);
  if (!encoded) return "decoded message does not encode: " + encoded.error().to_string();
  auto again = decode_control(*encoded);
  if (!again) return "re-encoded message does not decode: " + again.error().to_string();
  if (!(*again == *decoded)) return "round trip changed " + debug_text(*decoded) + " into " + debug_text(*again);
  return {};
}

}  // namespace quorl::proto::control::testing
