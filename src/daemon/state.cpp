/*
 * Builds the live record of a session, finds live sessions by id, and builds `Shared` so that its
 * ledger persister is already running before any caller gets the object. `create` is the only way
 * in, and `persist_ledger` and `shutdown_persister` pass straight on to that persister.
 */
#include "daemon/state.hpp"

namespace quorl::daemon::state {

proto::control::SessionInfo SessionEntry::info() const {
  proto::control::SessionInfo out;
  out.id = id;
  out.name = name;
  out.cwd = cwd;
  out.state = proto::control::SessionState::Running{};
  out.created_at_ms = created_at_ms;
  out.attached_clients = attached_clients;
  out.pid = pid;
  out.meta = meta;
  out.exited_at_ms = std::nullopt;
  return out;
}

SessionEntry* State::find_live(const std::string& id) {
  const auto it = sessions.find(id);
  // Null when the id is not live; otherwise a pointer into the map, which stays valid until that
  // entry is erased.
  return it == sessions.end() ? nullptr : &it->second;
}

Shared::Shared(std::filesystem::path state_dir, bool history_default, std::optional<rlimit> session_nofile_limit)
    : history_enabled(history_default),
      state_dir_(std::move(state_dir)),
      session_nofile_limit_(session_nofile_limit) {}

expected<std::shared_ptr<Shared>, base::IoError> Shared::create(std::filesystem::path state_dir,
                                                                bool history_enabled,
                                                                std::optional<rlimit> session_nofile_limit) {
  // `new` is used directly because the constructor is private, which rules out `make_shared`.
  std::shared_ptr<Shared> shared(new Shared(std::move(state_dir), history_enabled, session_nofile_limit));
  auto persister = ledger::Persister::start(shared->state_dir_);
  // On failure the half-built `Shared` is released with `shared`, and no caller ever sees it.
  if (!persister) return unexpected(persister.error());
  shared->persister_ = std::move(*persister);
  return shared;
}

// The snapshot is copied while the caller's guard is held, so it matches the change just made.
void Shared::persist_ledger(const StateGuard& state) { persister_->send(ledger::snapshot_of(state->ledger)); }

void Shared::shutdown_persister() { persister_->shutdown(); }

}  // namespace quorl::daemon::state
