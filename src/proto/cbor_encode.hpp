// Control messages to CBOR: the externally tagged form (unit variants as their
// name, struct variants as a one-entry map from the name to the map of fields,
// records as maps in field order, absent optionals as null). One pass straight
// into the output vector.
#pragma once

#include <cstdint>
#include <vector>

#include "base/expected.hpp"
#include "proto/control.hpp"
#include "proto/error.hpp"

namespace quorl::proto::control {

// The payload of one control frame. Fails only with ProtoError::Cbor, when a
// text holds bytes that are not UTF-8 (a CBOR text must be UTF-8, and the peer
// would reject the frame); nothing is ever refused for its size here.
expected<std::vector<std::uint8_t>, error::ProtoError> encode_control(const ControlMsg& msg);

}  // namespace quorl::proto::control
