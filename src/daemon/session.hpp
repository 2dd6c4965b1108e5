// Sessions: starting a program on a fresh pseudo-terminal (session_spawn.cpp)
// and the thread that owns the session's terminal emulator and master for the
// rest of its life (session_thread.cpp). Other threads reach a running session
// only through the objects of session_mailbox.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/oneshot.hpp"
#include "base/process_handle.hpp"
#include "base/unique_fd.hpp"
#include "daemon/outq.hpp"
#include "daemon/session_mailbox.hpp"
#include "daemon/state.hpp"
#include "proto/control.hpp"

namespace quorl::daemon::session {

// The terminal's scrollback budget and the history file limit of every session.
inline constexpr std::uint32_t scrollback_budget_bytes = 8'388'608;

// The session's program.
struct SessionChild {
  // Started by this daemon: reaped by the session thread.
  struct Owned {
    pid_t pid;
  };
  // Started by an earlier daemon and handed over: not our child, so its end is
  // only seen by probing, through its handle (empty when the program was gone
  // at adoption), never through the bare pid, which may name another process.
  struct Adopted {
    pid_t pid;
    std::shared_ptr<const base::ProcessHandle> process;
  };
  std::variant<Owned, Adopted> value;

  [[nodiscard]] pid_t pid() const {
    return std::visit([](const auto& c) { return c.pid; }, value);
  }
  [[nodiscard]] bool is_owned() const { return std::holds_alternative<Owned>(value); }
};

// The start-up report of a session thread: success once its terminal exists,
// or the terminal's error text.
using StartupResult = expected<void, std::string>;
using StartupSender = base::OneShotSender<StartupResult>;
using StartupReceiver = base::OneShotReceiver<StartupResult>;

// Everything a session thread owns from its start.
struct SessionThread {
  StartupSender startup_result;
  StartTokenReceiver start_token;
  std::string id;
  std::filesystem::path state_dir;
  std::vector<std::uint8_t> replay_seed;  // fed first; empty for a new session
  SessionChild child;
  std::shared_ptr<state::Shared> shared;
  std::shared_ptr<SessionMailbox> mailbox;
  std::shared_ptr<SessionInput> input;
  base::UniqueFd master;  // non-blocking; closed when the thread ends
  base::UniqueFd wake_read;
  std::uint16_t cols = 1;  // each at least 1
  std::uint16_t rows = 1;
  bool record_history = false;
  // Whose ledger record this session is: an ending session updates a record
  // only while it still carries this creation time and pid, so a session
  // re-created under the same id is never marked exited by its predecessor.
  std::uint64_t created_at_ms = 0;
};

// One attached connection, in attach order; a number may appear twice.
struct AttachedClient {
  std::shared_ptr<outq::OutQueue> queue;
  std::uint64_t client_id;
};

// Makes the pty, starts the program on it as the leader of a new session with
// the pty as its controlling terminal, and starts the session thread, which has
// its terminal by the time this returns. The caller has checked the id. The
// entry's start token is unsent; the thread waits for it. Errors are the texts
// the client is told ("spawn {:?} failed: {}", "openpty failed: {}", ...).
expected<state::SessionEntry, std::string> spawn_session(const std::shared_ptr<state::Shared>& shared,
                                                         const proto::control::SessionSpec& spec);

// Starts the thread named "session-<id>" (cut to 15 bytes) and waits for its
// start-up report. Errors: "spawn session thread: {}", "terminal init failed:
// {}", "session thread died during startup". When the thread cannot start,
// `thread` is destroyed unstarted: an Owned child is then the caller's to end.
expected<void, std::string> start_session_thread(SessionThread thread, StartupReceiver startup);

// The thread body.
void session_thread(SessionThread thread) noexcept;

// SIGKILL to a child of ours and its process group, then waits for it. For a
// child whose session cannot start after all.
void kill_and_reap(pid_t pid) noexcept;

// The payload of a control frame with PasswordInput {id, active}; nullopt after
// logging the encoding failure.
std::optional<std::vector<std::uint8_t>> password_input_event(std::string_view id, bool active);

// Pushes PasswordInput to every client and drops those whose queue refused it.
void push_password_input(std::vector<AttachedClient>& clients, std::string_view id, bool active);

}  // namespace quorl::daemon::session
