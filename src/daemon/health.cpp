/*
 * Health holds only when a password database lookup for the effective uid succeeds and finds a
 * record.
 */
#include "daemon/health.hpp"

#include <unistd.h>

#include "daemon/login_shell.hpp"

namespace quorl::daemon::health {

bool user_lookup_ok() {
  const auto found = login_shell::lookup_passwd(::geteuid());
  // Both a failed lookup and a missing record read as unhealthy.
  return found && found->has_value();
}

}  // namespace quorl::daemon::health
