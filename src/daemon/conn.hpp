// One control connection: its reader thread runs `handle_conn`, which starts the
// writer (outq), performs the Hello handshake, decodes every control frame,
// carries out each request against the shared state and answers it on the
// connection's outbound queue, forwards input frames to the attached session
// (or lends the socket to the session's thread, which reads them itself), and
// on the way out detaches and gives the connection's count back.
//
// conn.cpp holds the connection's life, the handshake, the dispatch table and the
// requests that need no session; conn_sessions.cpp holds the session requests
// (New, Attach, Detach, Kill, MetaSet/MetaGet, Resize, input, PrepareHandoff).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "daemon/outq.hpp"
#include "daemon/state.hpp"
#include "proto/control.hpp"

namespace quorl::daemon::conn {

using proto::control::ControlMsg;

// Runs an accepted connection to its end; its last act lowers `connections`.
void handle_conn(std::shared_ptr<state::Shared> shared, base::UniqueFd stream, std::uint64_t client_id) noexcept;

// Err "no-such-session": "no session with id {:?}".
ControlMsg err_no_session(std::string_view id);
// Err "handoff-in-progress" for Kill: "session {:?} is paused for a live handoff; retry the kill shortly".
ControlMsg err_handoff_in_progress(std::string_view id);
// Err "handoff-in-progress" for what a pending handoff refuses: "a live handoff is
// in progress; retry the {what} shortly".
ControlMsg err_handoff_pending(std::string_view what);

// The session a connection is attached to: its id, and which session under
// that id, since the id can be taken again once the session has ended.
struct Attachment {
  std::string id;
  std::weak_ptr<session::SessionMailbox> mailbox;

  // The live entry under the id while it is still this session.
  [[nodiscard]] state::SessionEntry* live_in(state::StateGuard& st) const;
};

// Takes one attached client (by connection number) off its session, if that
// session is still live.
void detach(state::Shared& shared, const Attachment& attached, std::uint64_t client_id);

// The connection's last act: detaches, finishes the queue (what is queued is
// still written), lowers `connections` and wakes the waiters on `changed`.
void finish(state::Shared& shared, std::optional<Attachment> attached, std::uint64_t client_id,
            outq::OutQueue& out) noexcept;

// Whether the read loop goes on after a message.
enum class Flow { GoOn, End };

// Lives on the reader thread; nothing else sees it.
class Conn {
 public:
  Conn(std::shared_ptr<state::Shared> shared, std::shared_ptr<outq::OutQueue> out, std::uint64_t client_id,
       base::UniqueFd stream);

  // Reads and handles frames until the connection ends for any reason.
  void run();
  // The attached session, taken out for `finish`.
  std::optional<Attachment> take_attached() { return std::exchange(attached_, std::nullopt); }

  // Encodes `msg` and pushes it as a control frame. False when it cannot be
  // encoded or the queue refuses it: the client is gone and the loop ends.
  static bool reply(outq::OutQueue& out, const ControlMsg& msg);

  // Runs under the hold of the state mutex that makes a created session live,
  // before its thread reads anything from the program.
  using OnCreated = std::function<void(state::StateGuard&, state::SessionEntry&)>;

  // Creates the session `spec` names (or, when attaching, accepts one that is
  // already live). nullopt on success, else the Err reply to send.
  std::optional<ControlMsg> create_session(proto::control::SessionSpec spec, bool attaching,
                                           const OnCreated& on_created = {});

 private:
  friend struct Dispatch;

  Flow on_control(ControlMsg msg);
  void on_input(std::span<const std::uint8_t> bytes);
  // Lends the socket to the attached session's thread and waits until it
  // comes back; lends nothing when the session is not live.
  void lend_input();

  Flow go_on_if(bool queued) const { return queued ? Flow::GoOn : Flow::End; }
  Flow answer(const ControlMsg& msg) { return go_on_if(reply(*out_, msg)); }

  // Requests that need no session (conn.cpp).
  Flow on_hello(ControlMsg::Hello& m);
  Flow on_list(ControlMsg::List& m);
  Flow on_list_all(ControlMsg::ListAll& m);
  Flow on_set_history_enabled(ControlMsg::SetHistoryEnabled& m);
  Flow on_get_history_enabled(ControlMsg::GetHistoryEnabled& m);
  Flow on_get_health(ControlMsg::GetHealth& m);

  // Session requests (conn_sessions.cpp).
  Flow on_new(ControlMsg::New& m);
  Flow on_attach(ControlMsg::Attach& m);
  Flow on_detach(ControlMsg::Detach& m);
  Flow on_kill(ControlMsg::Kill& m);
  Flow on_meta_set(ControlMsg::MetaSet& m);
  Flow on_meta_get(ControlMsg::MetaGet& m);
  Flow on_resize(ControlMsg::Resize& m);
  Flow on_prepare_handoff(ControlMsg::PrepareHandoff& m);

  Flow attach_live(state::StateGuard& st, state::SessionEntry& entry, std::uint16_t cols, std::uint16_t rows);
  Flow attach_vanished(const std::string& id);
  // The reply to an Attach of a session that has ended: not attached.
  Flow answer_ended(proto::control::SessionInfo info, std::int32_t code);
  Flow prepare_handoff_failed(std::string code, std::string msg);

  std::shared_ptr<state::Shared> shared_;
  std::shared_ptr<outq::OutQueue> out_;
  std::uint64_t client_id_;
  base::UniqueFd stream_;  // read side; the writer owns a duplicate
  std::optional<Attachment> attached_;  // at most one session
  bool hello_done_ = false;
  bool input_drop_warned_ = false;
};

}  // namespace quorl::daemon::conn
