// Live Handoff: the serving daemon's sessions move to a new daemon without
// ending. This file holds the clean-up of adopted sessions whose program has
// gone while their entry stayed behind (the "ghost" check of List and Kill).
#pragma once

#include <string>

#include "daemon/state.hpp"

namespace quorl::daemon::handoff {

// Retires the session `id` when its thread has gone (the entry holds the only
// reference to its mailbox) and its program no longer exists: history files
// removed, entry dropped, record Exited -1. True when it retired it. Takes the
// state mutex itself; the caller must not hold it.
bool reconcile_adopted_ghost(state::Shared& shared, const std::string& id);

}  // namespace quorl::daemon::handoff
