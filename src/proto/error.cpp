/*
 * Formats each ProtoError alternative as one line starting "proto: ", adding the I/O error's text,
 * the frame length and its limit, the type byte as a decimal number, or the CBOR message.
 */
#include "proto/error.hpp"

namespace quorl::proto::error {

std::string ProtoError::to_string() const {
  struct Visitor {
    std::string operator()(const Io& v) const { return "proto: io error: " + v.error.to_string(); }
    std::string operator()(const FrameTooLarge& v) const {
      return "proto: frame length " + std::to_string(v.len) + " exceeds max " + std::to_string(v.max);
    }
    std::string operator()(const UnknownFrameType& v) const {
      return "proto: unknown frame type byte " + std::to_string(v.byte);
    }
    std::string operator()(const Cbor& v) const { return "proto: cbor error: " + v.message; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace quorl::proto::error
