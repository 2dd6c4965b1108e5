// GoogleTest printers: failed comparisons of protocol values show their debug text.
#pragma once

#include <ostream>

#include "proto/debug_text.hpp"

namespace quorl::proto::control {

inline void PrintTo(const ControlMsg& v, std::ostream* os) { *os << debug_text(v); }
inline void PrintTo(const SessionInfo& v, std::ostream* os) { *os << debug_text(v); }
inline void PrintTo(const SessionSpec& v, std::ostream* os) { *os << debug_text(v); }
inline void PrintTo(const SessionState& v, std::ostream* os) { *os << debug_text(v); }
inline void PrintTo(const SessionEvent& v, std::ostream* os) { *os << debug_text(v); }

}  // namespace quorl::proto::control
