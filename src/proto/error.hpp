// ProtoError: the wire protocol's one error type. Every failure of the stream,
// of framing and of the CBOR codec ends up here and prints as one line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/io_error.hpp"

namespace quorl::proto::error {

class ProtoError {
 public:
  struct Io {
    base::IoError error;
  };
  struct FrameTooLarge {
    std::uint32_t len;
    std::uint32_t max;
  };
  struct UnknownFrameType {
    std::uint8_t byte;
  };
  struct Cbor {
    std::string message;
  };

  ProtoError(Io v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  ProtoError(FrameTooLarge v) : v_(v) {}  // NOLINT
  ProtoError(UnknownFrameType v) : v_(v) {}  // NOLINT
  ProtoError(Cbor v) : v_(std::move(v)) {}  // NOLINT

  static ProtoError io(base::IoError e) { return Io{std::move(e)}; }
  static ProtoError cbor(std::string message) { return Cbor{std::move(message)}; }

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  // The I/O error when this is ProtoError::Io, else null.
  [[nodiscard]] const base::IoError* io_error() const noexcept {
    const Io* io = get_if<Io>();
    return io ? &io->error : nullptr;
  }

  [[nodiscard]] std::string to_string() const;

 private:
  std::variant<Io, FrameTooLarge, UnknownFrameType, Cbor> v_;
};

}  // namespace quorl::proto::error
