// The serving daemon's side of a Live Handoff: wait for the receiver on
// handoff.sock, pause every live session, send the manifest and the
// descriptors, and end the process once the receiver acknowledges; on any
// failure put every session back and keep serving. Also the routines that put
// a paused session back or settle one that ended while out of the map.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/unique_fd.hpp"
#include "daemon/outq.hpp"
#include "daemon/session_mailbox.hpp"
#include "daemon/state.hpp"

namespace quorl::daemon::handoff {

// The host's waits; the stream's send and acknowledgement limits are the
// wire's own (handoff_wire.hpp).
struct HostLimits {
  std::chrono::milliseconds receiver_wait{10'000};    // one poll for the receiver's connection
  std::chrono::milliseconds pause_reply_wait{5'000};  // per session
  // After a failure that may have reached the receiver: how long it may take to
  // close its end before the sessions come back without it.
  std::chrono::milliseconds receiver_close_wait{10'000};
};

// A session taken out of the map and paused by its thread.
struct HandoffCandidate {
  state::SessionEntry entry;
  session::PausedSession paused;
};

// The handoff thread's body. `listener` is bound at `socket_path`; `reply` is
// the requesting connection's queue, which hears Err "handoff-failed" on a
// failure. Never returns after a success: the process ends with status 0.
// `handoff_pending` stays set on success and is cleared after a failure.
void host_handoff(std::shared_ptr<state::Shared> shared, base::UniqueFd listener, std::filesystem::path socket_path,
                  std::shared_ptr<outq::OutQueue> reply, HostLimits limits = {}) noexcept;

// Lets every paused session go on and puts its entry back into the map.
void resume_all(state::Shared& shared, std::vector<HandoffCandidate> candidates);

// Puts an entry taken out of the map back, or settles it as exited when its
// session thread has gone (the entry holds the only reference to its mailbox).
void restore_entry(state::Shared& shared, state::SessionEntry entry);

// Settles a session that ended while out of the map: history files removed,
// any map entry under its id dropped, its record Exited with code -1.
void finalize_exited(state::Shared& shared, state::SessionEntry entry);

}  // namespace quorl::daemon::handoff
