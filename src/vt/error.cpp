/*
 * Renders each VtError kind as one line naming the operation and, for Code, the shim's numeric
 * status.
 */
#include "vt/error.hpp"

namespace quorl::vt::error {

std::string VtError::to_string() const {
  switch (kind_) {
    case Kind::NullHandle:
      return "Terminal::new: zidodu returned NULL";
    case Kind::StreamFailed:
      return std::string(op_) + ": zidodu VT stream failed to process input";
    case Kind::Code:
      return std::string(op_) + ": zidodu returned code " + std::to_string(code_);
  }
  return {};
}

}  // namespace quorl::vt::error
