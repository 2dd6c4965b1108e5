#include "daemon/conn.hpp"

#include <fcntl.h>

#include <array>
#include <thread>

#include "base/log.hpp"
#include "daemon/handoff.hpp"
#include "daemon/health.hpp"
#include "proto/cbor_decode.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"

namespace quorl::daemon::conn {

using proto::control::protocol_version;
using proto::frame::FrameType;
using Kind = ControlMsg::Kind;

ControlMsg err_no_session(std::string_view id) {
  return ControlMsg::Err{.code = "no-such-session", .msg = "no session with id " + proto::control::quote_text(id)};
}

ControlMsg err_handoff_in_progress(std::string_view id) {
  return ControlMsg::Err{.code = "handoff-in-progress",
                         .msg = "session " + proto::control::quote_text(id) +
                                " is paused for a live handoff; retry the kill shortly"};
}

ControlMsg err_handoff_pending(std::string_view what) {
  return ControlMsg::Err{.code = "handoff-in-progress",
                         .msg = "a live handoff is in progress; retry the " + std::string(what) + " shortly"};
}

// The daemon's answer to each variant, in variant order. A null handler marks a
// message only the daemon ever sends (replies, Event, Err): a client sending one
// is not speaking the protocol, and its connection ends without a reply.
struct Dispatch {
  using Handler = Flow (*)(Conn&, ControlMsg&);
  struct Route {
    Kind kind;
    Handler handler;
  };

  template <class Msg, Flow (Conn::*Method)(Msg&)>
  static Flow call(Conn& conn, ControlMsg& msg) {
    return (conn.*Method)(*msg.get_if<Msg>());
  }

  using M = ControlMsg;
  static constexpr std::array<Route, proto::schema::variant_count<ControlMsg>> routes{{
      {Kind::Hello, &call<M::Hello, &Conn::on_hello>},
      {Kind::HelloOk, nullptr},
      {Kind::HelloErr, nullptr},
      {Kind::List, &call<M::List, &Conn::on_list>},
      {Kind::ListOk, nullptr},
      {Kind::ListAll, &call<M::ListAll, &Conn::on_list_all>},
      {Kind::ListAllOk, nullptr},
      {Kind::New, &call<M::New, &Conn::on_new>},
      {Kind::NewOk, nullptr},
      {Kind::Attach, &call<M::Attach, &Conn::on_attach>},
      {Kind::AttachOk, nullptr},
      {Kind::Detach, &call<M::Detach, &Conn::on_detach>},
      {Kind::Kill, &call<M::Kill, &Conn::on_kill>},
      {Kind::KillOk, nullptr},
      {Kind::MetaSet, &call<M::MetaSet, &Conn::on_meta_set>},
      {Kind::MetaGet, &call<M::MetaGet, &Conn::on_meta_get>},
      {Kind::MetaOk, nullptr},
      {Kind::Resize, &call<M::Resize, &Conn::on_resize>},
      {Kind::SetHistoryEnabled, &call<M::SetHistoryEnabled, &Conn::on_set_history_enabled>},
      {Kind::SetHistoryEnabledOk, nullptr},
      {Kind::GetHistoryEnabled, &call<M::GetHistoryEnabled, &Conn::on_get_history_enabled>},
      {Kind::HistoryEnabled, nullptr},
      {Kind::PrepareHandoff, &call<M::PrepareHandoff, &Conn::on_prepare_handoff>},
      {Kind::PrepareHandoffOk, nullptr},
      {Kind::Event, nullptr},
      {Kind::Err, nullptr},
      {Kind::GetHealth, &call<M::GetHealth, &Conn::on_get_health>},
      {Kind::Health, nullptr},
  }};
};

constexpr bool routes_in_variant_order() {
  for (std::size_t i = 0; i < Dispatch::routes.size(); ++i) {
    if (static_cast<std::size_t>(Dispatch::routes[i].kind) != i) return false;
  }
  return true;
}
static_assert(routes_in_variant_order());

Conn::Conn(std::shared_ptr<state::Shared> shared, std::shared_ptr<outq::OutQueue> out, std::uint64_t client_id,
           base::UniqueFd stream)
    : shared_(std::move(shared)), out_(std::move(out)), client_id_(client_id), stream_(std::move(stream)) {}

bool Conn::reply(outq::OutQueue& out, const ControlMsg& msg) {
  auto payload = proto::control::encode_control(msg);
  if (payload && payload->size() <= outq::frame_payload_limit_bytes) {
    return out.push(FrameType::Control, std::move(*payload));
  }
  // The client hears that its answer cannot come instead of losing the
  // connection without a word; the log says what it was.
  const std::string what = "the " + std::string(proto::control::variant_name(msg)) + " reply";
  const std::string why = payload ? " is " + std::to_string(payload->size()) + " bytes, over the " +
                                        std::to_string(outq::frame_payload_limit_bytes) + "-byte limit of one frame"
                                  : " cannot be encoded: " + payload.error().to_string();
  base::log_line("quorl-sessiond: " + what + why + "; answered reply-too-large");
  auto refusal = proto::control::encode_control(ControlMsg::Err{.code = "reply-too-large", .msg = what + why});
  return refusal && out.push(FrameType::Control, std::move(*refusal));
}

void Conn::run() {
  // Input frames are small; a paste larger than the buffer is read in pieces.
  proto::frame::FrameStreamReader reader(stream_.get(), 16'384);
  // Every read error (end of stream, a bad length, an unknown type byte) and
  // every undecodable payload ends the connection quietly.
  for (;;) {
    // Nothing of an attached client's is buffered here: its session's thread
    // reads its input itself until the loan comes back, and then this thread
    // reads at least the next frame (the session gives loans back while its
    // program writes in bulk, so keys typed then are written from here).
    if (attached_ && !reader.buffered()) lend_input();
    auto head = reader.read_head();
    if (!head) return;
    switch (head->type) {
      case FrameType::Control: {
        auto payload = reader.read_payload(head->payload_len);
        if (!payload) return;
        auto msg = proto::control::decode_control(*payload);
        if (!msg) return;
        if (on_control(std::move(*msg)) == Flow::End) return;
        break;
      }
      case FrameType::Input: {
        // A keystroke goes to the terminal from the reader's buffer, uncopied.
        std::vector<std::uint8_t> spill;
        auto bytes = reader.read_payload_span(head->payload_len, spill);
        if (!bytes) return;
        on_input(*bytes);
        break;
      }
      case FrameType::Output:
      case FrameType::Replay:
        return;
    }
  }
}

Flow Conn::on_control(ControlMsg msg) {
  if (!hello_done_) {
    // Nothing but Hello before the handshake: anything else ends the connection unanswered.
    const auto* hello = msg.get_if<ControlMsg::Hello>();
    if (hello == nullptr) return Flow::End;
    if (hello->version != protocol_version) {
      reply(*out_, ControlMsg::HelloErr{.reason = "protocol version mismatch: client " +
                                                  std::to_string(hello->version) + ", daemon " +
                                                  std::to_string(protocol_version)});
      return Flow::End;
    }
    hello_done_ = true;
    return answer(ControlMsg::HelloOk{.version = protocol_version});
  }
  const auto& route = Dispatch::routes[static_cast<std::size_t>(msg.kind())];
  if (route.handler == nullptr) return Flow::End;
  return route.handler(*this, msg);
}

Flow Conn::on_hello(ControlMsg::Hello&) {
  // After the handshake any version is answered with ours.
  return answer(ControlMsg::HelloOk{.version = protocol_version});
}

Flow Conn::on_list(ControlMsg::List&) {
  // Adopted sessions whose program vanished are retired first, so no ghost is
  // listed; the check takes the state mutex itself.
  std::vector<std::string> ids;
  {
    auto st = shared_->lock_state();
    ids.reserve(st->sessions.size());
    for (const auto& [id, entry] : st->sessions) ids.push_back(id);
  }
  for (const auto& id : ids) (void)handoff::reconcile_adopted_ghost(*shared_, id);
  ControlMsg::ListOk ok;
  {
    auto st = shared_->lock_state();
    ok.sessions.reserve(st->sessions.size());
    // Map order on purpose: the reply is not sorted.
    for (const auto& [id, entry] : st->sessions) ok.sessions.push_back(entry.info());
  }
  return answer(ok);
}

Flow Conn::on_list_all(ControlMsg::ListAll&) {
  ControlMsg::ListAllOk ok;
  {
    auto st = shared_->lock_state();
    ok.sessions = ledger::snapshot_of(st->ledger);
  }
  return answer(ok);
}

Flow Conn::on_set_history_enabled(ControlMsg::SetHistoryEnabled& m) {
  // The new daemon takes the default that `upgrade` read once the handoff was
  // pending; a change accepted now would be confirmed and then lost.
  if (shared_->handoff_pending.load()) {
    return answer(err_handoff_pending("history change"));
  }
  shared_->history_enabled.store(m.enabled, std::memory_order_release);
  return answer(ControlMsg::SetHistoryEnabledOk{.enabled = m.enabled});
}

Flow Conn::on_get_history_enabled(ControlMsg::GetHistoryEnabled&) {
  return answer(ControlMsg::HistoryEnabled{.enabled = shared_->history_enabled.load(std::memory_order_acquire)});
}

Flow Conn::on_get_health(ControlMsg::GetHealth&) {
  return answer(ControlMsg::Health{.user_lookup_ok = health::user_lookup_ok()});
}

namespace {

// The last act of `finish`, and all of it for a connection that never got a
// writer: the connection no longer counts.
void release_connection(state::Shared& shared) noexcept {
  auto st = shared.lock_state();
  if (st->connections > 0) --st->connections;
  st->memory_freed = true;
  st->touch();
  shared.notify_changed(st);
}

}  // namespace

void finish(state::Shared& shared, std::optional<Attachment> attached, std::uint64_t client_id,
            outq::OutQueue& out) noexcept {
  try {
    if (attached) detach(shared, *attached, client_id);
  } catch (...) {
    base::log_current_exception("quorl-sessiond: detaching a finished connection");
  }
  out.finish();
  release_connection(shared);
}

void handle_conn(std::shared_ptr<state::Shared> shared, base::UniqueFd stream, std::uint64_t client_id) noexcept {
  std::shared_ptr<outq::OutQueue> out;
  bool writer_started = false;
  try {
    out = std::make_shared<outq::OutQueue>();
    base::UniqueFd writer_fd(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
    if (writer_fd) {
      std::thread(outq::run_writer, out, std::move(writer_fd)).detach();
      writer_started = true;
    }
  } catch (...) {
    // No queue or no writer thread: handled below like a failed duplication.
  }
  if (!writer_started) {
    // Nothing can be sent: give the count back and close, without a word.
    if (out) out->finish();
    release_connection(*shared);
    return;
  }

  Conn conn(shared, out, client_id, std::move(stream));
  try {
    conn.run();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: connection");
  }
  finish(*shared, conn.take_attached(), client_id, *out);
}

}  // namespace quorl::daemon::conn
