// The daemon's health test, asked by clients before they trust a daemon.
#pragma once

namespace quorl::daemon::health {

// True exactly when the password database has a record for the effective uid;
// a failed lookup is false. Nothing cached, nothing logged.
bool user_lookup_ok();

}  // namespace quorl::daemon::health
