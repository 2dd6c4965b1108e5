#include "daemon/handoff.hpp"

#include "base/process_probe.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"

namespace quorl::daemon::handoff {

bool reconcile_adopted_ghost(state::Shared& shared, const std::string& id) {
  auto st = shared.lock_state();
  const auto* entry = st->find_live(id);
  if (entry == nullptr) return false;
  // A running session thread holds its own reference to the mailbox.
  const bool thread_gone = entry->mailbox.use_count() == 1;
  // Alive only as the process adopted, not as whatever holds its pid now.
  const bool program_alive =
      entry->adopted ? entry->adopted->alive() : base::process_exists(static_cast<pid_t>(entry->pid));
  if (!thread_gone || program_alive) return false;
  if (auto removed = history::HistoryWriter::remove_all(shared.state_dir(), id); !removed) {
    history::log_removal_failure(id, removed.error());
  }
  st->sessions.erase(id);
  if (auto it = st->ledger.find(id); it != st->ledger.end()) {
    it->second.state = proto::control::SessionState::Exited{.code = -1};
    it->second.attached_clients = 0;
    it->second.pid = 0;
    it->second.exited_at_ms = ledger::now_unix_ms();
  }
  st->touch();
  shared.persist_ledger(st);
  shared.notify_changed(st);
  return true;
}

}  // namespace quorl::daemon::handoff
