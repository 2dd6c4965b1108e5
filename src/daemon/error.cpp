/*
 * Renders a DaemonError as one line by visiting whichever of its two alternatives, Io or PeerUid,
 * it holds.
 */
#include "daemon/error.hpp"

namespace quorl::daemon::error {

std::string DaemonError::to_string() const {
  struct Visitor {
    std::string operator()(const Io& v) const { return "daemon: io error: " + v.error.to_string(); }
    std::string operator()(const PeerUid& v) const {
      return "daemon: rejected peer uid " + std::to_string(v.peer) + " (expected " + std::to_string(v.expected) +
             ")";
    }
  };
  // Every alternative needs an overload in Visitor, or std::visit fails to compile.
  return std::visit(Visitor{}, v_);
}

}  // namespace quorl::daemon::error
