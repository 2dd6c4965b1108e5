// CBOR to control messages: the reader side of proto/cbor_encode.hpp. Tolerant
// of every well-formed shape the protocol allows (map or array bodies, names as
// texts or byte strings, tags, indefinite lengths, unknown keys), exact in what
// it refuses. Safe on any bytes: bounded stack (the level budget), allocation
// bounded by the payload, no state between calls.
#pragma once

#include <cstdint>
#include <span>

#include "base/expected.hpp"
#include "proto/control.hpp"
#include "proto/error.hpp"

namespace quorl::proto::control {

// Decodes the payload of one control frame. Bytes after the message are
// ignored. Fails only with ProtoError::Cbor carrying the text of the
// cbor::CborDecodeError (proto/cbor_reader.hpp).
expected<ControlMsg, error::ProtoError> decode_control(std::span<const std::uint8_t> payload);

}  // namespace quorl::proto::control
