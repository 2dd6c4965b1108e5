// The session requests of a control connection. Replies are sent after the
// state mutex is released, except AttachOk, which is pushed under it so that it
// precedes everything the session queues for the client.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/log.hpp"
#include "daemon/config.hpp"
#include "daemon/conn.hpp"
#include "daemon/handoff.hpp"
#include "daemon/handoff_host.hpp"
#include "daemon/limits.hpp"
#include "daemon/session.hpp"
#include "daemon/socket.hpp"
#include "proto/debug_text.hpp"

namespace quorl::daemon::conn {
namespace {

using proto::control::quote_text;
using proto::control::SessionState;
using Clock = std::chrono::steady_clock;

// How long Attach waits for a vanished session and Kill for a killed one.
constexpr std::chrono::seconds settle_timeout{5};
// Kill looks again at least this often (a killed program's end may not notify).
constexpr std::chrono::milliseconds kill_poll{50};

ControlMsg err(std::string code, std::string msg) {
  return ControlMsg::Err{.code = std::move(code), .msg = std::move(msg)};
}

bool is_running(const proto::control::SessionInfo& record) {
  return record.state.kind() == SessionState::Kind::Running;
}

proto::control::SessionInfo* find_record(state::StateGuard& st, const std::string& id) {
  const auto it = st->ledger.find(id);
  return it == st->ledger.end() ? nullptr : &it->second;
}

// What a new session's spec may not hold, refused before anything is made.
std::optional<ControlMsg> refuse_spec(const proto::control::SessionSpec& spec) {
  // Sizes first: the messages below quote the id and the name.
  if (auto refusal = limits::refuse_oversized_spec(spec)) return err("spawn-failed", std::move(*refusal));
  // The id names history files and the session thread.
  if (!base::is_single_path_component(spec.id)) {
    return err("spawn-failed", quote_text(spec.id) + " is not a valid session id: it must be one path component");
  }
  // Ids and names are printed by `ls` and in the daemon log: a control
  // character there would forge lines or drive the reader's terminal.
  if (base::has_control_chars(spec.id)) {
    return err("spawn-failed", quote_text(spec.id) + " is not a valid session id: it must not hold control characters");
  }
  if (spec.name && base::has_control_chars(*spec.name)) {
    return err("spawn-failed",
               quote_text(*spec.name) + " is not a valid session name: it must not hold control characters");
  }
  return std::nullopt;
}

// What the record of a session made from `spec` costs against the budget.
std::size_t record_bytes_of(const proto::control::SessionSpec& spec) {
  proto::control::SessionInfo record;
  record.id = spec.id;
  record.name = spec.name;
  record.cwd = spec.cwd;
  return limits::record_bytes(record);
}

}  // namespace

std::optional<ControlMsg> Conn::create_session(proto::control::SessionSpec spec, bool attaching,
                                               const OnCreated& on_created) {
  {
    auto st = shared_->lock_state();
    if (st->find_live(spec.id) != nullptr) {
      if (attaching) return std::nullopt;  // the caller attaches to the live one
      return err("exists", "session " + quote_text(spec.id) + " already exists");
    }
  }
  if (shared_->handoff_pending.load()) return err_handoff_pending("create");
  if (auto refusal = refuse_spec(spec)) return refusal;
  {
    // No program for a record that cannot be kept; asked again at insertion.
    auto st = shared_->lock_state();
    if (!limits::has_room(st->ledger, spec.id, record_bytes_of(spec))) {
      return err("spawn-failed", limits::budget_refusal());
    }
  }
  // No lock while the pty, the child and the thread come up.
  auto created = session::spawn_session(shared_, spec);
  if (!created) return err("spawn-failed", std::move(created.error()));
  state::SessionEntry entry = std::move(*created);
  bool over_budget = false;
  bool handing_off = false;
  {
    auto st = shared_->lock_state();
    auto info = entry.info();
    const bool won = st->find_live(spec.id) == nullptr;
    // Asked again under the mutex: a handoff that began while the program
    // came up has taken its list of sessions already, so a session inserted
    // now would be left out of it and die with this daemon.
    handing_off = won && shared_->handoff_pending.load();
    over_budget = won && !handing_off && !limits::make_room(st->ledger, spec.id, limits::record_bytes(info));
    if (won && !handing_off && !over_budget) {
      st->ledger.insert_or_assign(spec.id, std::move(info));
      auto& inserted = st->sessions.insert_or_assign(spec.id, std::move(entry)).first->second;
      if (on_created) on_created(st, inserted);
      st->touch();
      shared_->persist_ledger(st);
      shared_->notify_changed(st);
      // The thread may now seed history and record: its entry and record exist.
      inserted.start.send({});
      return std::nullopt;
    }
  }
  // Another connection created the id first (the caller uses the winner),
  // other creations took the room meanwhile, or a handoff began. Our thread
  // sees its token dropped unsent, reaps its child and leaves the ledger and
  // the files alone.
  if (entry.pid > 0) (void)::killpg(static_cast<pid_t>(entry.pid), SIGKILL);
  if (handing_off) return err_handoff_pending("create");
  if (over_budget) return err("spawn-failed", limits::budget_refusal());
  return std::nullopt;
}

Flow Conn::on_new(ControlMsg::New& m) {
  const std::string id = m.spec.id;
  if (auto failure = create_session(std::move(m.spec), /*attaching=*/false)) return answer(*failure);
  ControlMsg reply_msg;
  {
    auto st = shared_->lock_state();
    if (const auto* entry = st->find_live(id)) {
      reply_msg = ControlMsg::NewOk{.info = entry->info()};
    } else if (const auto* record = find_record(st, id)) {
      reply_msg = ControlMsg::NewOk{.info = *record};  // it has already ended
    } else {
      reply_msg = err_no_session(id);
    }
  }
  return answer(reply_msg);
}

Flow Conn::on_attach(ControlMsg::Attach& m) {
  if (attached_) return answer(err("already-attached", "this connection is already attached to a session"));
  bool live = false;
  {
    auto st = shared_->lock_state();
    live = st->find_live(m.id) != nullptr;
  }
  if (!live) {
    if (m.create) {
      if (m.create->id != m.id) {
        return answer(err("spec-id-mismatch",
                          "Attach id " + quote_text(m.id) + " != create spec id " + quote_text(m.create->id)));
      }
      // Attached while it becomes live: a program that ends at once has not
      // ended yet, so its output reaches this client.
      std::optional<Flow> attached;
      auto attach_created = [&](state::StateGuard& st, state::SessionEntry& entry) {
        attached = attach_live(st, entry, m.cols, m.rows);
      };
      if (auto failure = create_session(std::move(*m.create), /*attaching=*/true, attach_created)) {
        return answer(*failure);
      }
      if (attached) return *attached;
    } else {
      bool known = false;
      {
        auto st = shared_->lock_state();
        known = find_record(st, m.id) != nullptr;
      }
      if (!known) return answer(err_no_session(m.id));
    }
  }
  std::optional<proto::control::SessionInfo> ghost;
  {
    auto st = shared_->lock_state();
    if (auto* entry = st->find_live(m.id)) {
      // Only the entry holds the mailbox: an adopted session whose thread ended
      // while its program lives on. Nothing would ever serve this client, so
      // it is told what that thread told its clients: the session ended.
      if (entry->mailbox.use_count() > 1) return attach_live(st, *entry, m.cols, m.rows);
      ghost = entry->info();
    }
  }
  if (ghost) return answer_ended(std::move(*ghost), -1);
  return attach_vanished(m.id);
}

Flow Conn::answer_ended(proto::control::SessionInfo info, std::int32_t code) {
  // Its record, an empty replay and its exit; not attached.
  std::string id = info.id;
  const bool queued = reply(*out_, ControlMsg::AttachOk{.info = std::move(info)});
  out_->push_replay({});
  reply(*out_, ControlMsg::Event{proto::control::SessionEvent::Exited{.id = std::move(id), .code = code}});
  return go_on_if(queued);
}

Flow Conn::attach_live(state::StateGuard& st, state::SessionEntry& entry, std::uint16_t cols, std::uint16_t rows) {
  ++entry.attached_clients;
  // Pushed under the state mutex, before the session can see the Attach below,
  // so AttachOk precedes the replay and all output. Its info counts this client.
  const bool queued = reply(*out_, ControlMsg::AttachOk{.info = entry.info()});
  // Resize first, so the replay is rendered at this client's size.
  entry.mailbox->send(session::SessionRequest::Resize{.cols = cols, .rows = rows});
  entry.mailbox->send(session::SessionRequest::Attach{.client_id = client_id_, .queue = out_});
  if (auto* record = find_record(st, entry.id)) record->attached_clients = entry.attached_clients;
  st->touch();
  shared_->persist_ledger(st);
  attached_ = Attachment{.id = entry.id, .mailbox = entry.mailbox};
  return go_on_if(queued);
}

Flow Conn::attach_vanished(const std::string& id) {
  // The session left the map between the looks, or only its record exists. A
  // Running record may come back (a failed handoff) or turn Exited (its thread
  // is ending); wait for either.
  const auto deadline = Clock::now() + settle_timeout;
  std::optional<proto::control::SessionInfo> exited;
  ControlMsg failure;
  {
    auto st = shared_->lock_state();
    for (;;) {
      if (st->find_live(id) != nullptr) {
        failure = err("retry-attach", "session " + quote_text(id) + " was re-created concurrently; retry the attach");
        break;
      }
      const auto* record = find_record(st, id);
      if (record == nullptr) {
        failure = err_no_session(id);
        break;
      }
      if (!is_running(*record)) {
        exited = *record;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        failure = err_no_session(id);
        break;
      }
      shared_->wait_changed_for(st, deadline - now);
    }
  }
  if (!exited) return answer(failure);
  const std::int32_t code = std::get<SessionState::Exited>(exited->state.value).code;
  return answer_ended(std::move(*exited), code);
}

Flow Conn::on_detach(ControlMsg::Detach&) {
  if (auto attached = take_attached()) detach(*shared_, *attached, client_id_);
  return Flow::GoOn;
}

state::SessionEntry* Attachment::live_in(state::StateGuard& st) const {
  auto* entry = st->find_live(id);
  // Compared by owner, which a mailbox freed meanwhile cannot be mistaken for.
  const bool same = entry != nullptr && !mailbox.owner_before(entry->mailbox) && !entry->mailbox.owner_before(mailbox);
  return same ? entry : nullptr;
}

void detach(state::Shared& shared, const Attachment& attached, std::uint64_t client_id) {
  auto st = shared.lock_state();
  if (auto* entry = attached.live_in(st)) {
    if (entry->attached_clients > 0) --entry->attached_clients;
    entry->mailbox->send(session::SessionRequest::Detach{.client_id = client_id});
    if (auto* record = find_record(st, attached.id)) record->attached_clients = entry->attached_clients;
    shared.persist_ledger(st);
  }
  st->touch();
}

Flow Conn::on_kill(ControlMsg::Kill& m) {
  const std::string& id = m.id;
  {
    std::optional<ControlMsg> refusal;
    {
      auto st = shared_->lock_state();
      if (st->find_live(id) == nullptr) {
        // Not live: only a Running record (paused for a handoff, or an end not yet
        // recorded) is worth waiting for.
        const auto* record = find_record(st, id);
        if (record == nullptr || !is_running(*record)) {
          refusal = err_no_session(id);
        } else if (shared_->handoff_pending.load()) {
          refusal = err_handoff_in_progress(id);
        }
      }
    }
    if (refusal) return answer(*refusal);
  }

  const auto deadline = Clock::now() + settle_timeout;
  bool signalled = false;
  for (;;) {
    // An adopted session whose program vanished is settled here, not by a reaper.
    (void)handoff::reconcile_adopted_ghost(*shared_, id);
    ControlMsg outcome;
    {
      auto st = shared_->lock_state();
      const auto* entry = st->find_live(id);
      const bool live = entry != nullptr;
      auto* record = find_record(st, id);
      const bool running = record != nullptr && is_running(*record);
      // Once per request. A pid of 0 would signal the daemon's own group.
      // A session whose output has ended but whose program runs on (it let go
      // of its terminal) has left the map; its thread keeps the program
      // unreaped until the record is marked, so the record's pid is still it.
      const std::uint32_t target = live      ? entry->pid
                                   : running ? (shared_->handoff_pending.load() ? 0 : record->pid)
                                             : 0;
      if (!signalled && live && entry->adopted) {
        // Not our child: through its handle, and its group only while it
        // leads it. A program that has gone is not signalled at all.
        (void)entry->adopted->signal_group(SIGKILL);
        signalled = true;
      } else if (!signalled && target > 0) {
        (void)::killpg(static_cast<pid_t>(target), SIGKILL);
        signalled = true;
      }
      const auto now = Clock::now();
      if (!live && !running) {
        // The exit the session thread recorded stands (137 for SIGKILL).
        outcome = ControlMsg::KillOk{};
      } else if (now >= deadline) {
        if (live) {
          outcome = err("kill-timeout", "session " + quote_text(id) + " did not exit within 5s");
        } else if (shared_->handoff_pending.load()) {
          outcome = err_handoff_in_progress(id);
        } else {
          // Its thread is gone without recording the end: record it ourselves.
          record->state = SessionState::Exited{.code = -1};
          record->exited_at_ms = ledger::now_unix_ms();
          st->touch();
          shared_->persist_ledger(st);
          shared_->notify_changed(st);
          outcome = ControlMsg::KillOk{};
        }
      } else {
        shared_->wait_changed_for(st, std::min<Clock::duration>(deadline - now, kill_poll));
        continue;
      }
    }
    return answer(outcome);
  }
}

Flow Conn::on_meta_set(ControlMsg::MetaSet& m) {
  // Before the session is looked up: these caps hold for every session.
  if (auto refusal = limits::refuse_meta_entry(m.key, m.value)) return answer(err("meta-too-large", *refusal));
  ControlMsg reply_msg;
  {
    auto st = shared_->lock_state();
    auto* entry = st->find_live(m.id);
    if (entry == nullptr) {
      reply_msg = err_no_session(m.id);  // an ended session's record stays as it was
    } else if (auto refusal = limits::refuse_meta_growth(entry->meta, m.key, m.value)) {
      reply_msg = err("meta-too-large", std::move(*refusal));
    } else {
      auto grown = entry->info();
      grown.meta.insert_or_assign(std::move(m.key), std::move(m.value));
      if (!limits::make_room(st->ledger, m.id, limits::record_bytes(grown))) {
        reply_msg = err("meta-too-large", limits::budget_refusal());
      } else {
        entry->meta = std::move(grown.meta);
        if (auto* record = find_record(st, m.id)) record->meta = entry->meta;
        st->touch();
        shared_->persist_ledger(st);
        reply_msg = ControlMsg::MetaOk{.meta = entry->meta};
      }
    }
  }
  return answer(reply_msg);
}

Flow Conn::on_meta_get(ControlMsg::MetaGet& m) {
  ControlMsg reply_msg;
  {
    auto st = shared_->lock_state();
    if (const auto* entry = st->find_live(m.id)) {
      reply_msg = ControlMsg::MetaOk{.meta = entry->meta};
    } else {
      reply_msg = err_no_session(m.id);  // the ledger is not consulted
    }
  }
  return answer(reply_msg);
}

Flow Conn::on_resize(ControlMsg::Resize& m) {
  // Never a reply; the values go on as they came (the session raises zeros).
  if (!attached_) return Flow::GoOn;
  auto st = shared_->lock_state();
  if (auto* entry = attached_->live_in(st)) {
    entry->mailbox->send(session::SessionRequest::Resize{.cols = m.cols, .rows = m.rows});
  }
  return Flow::GoOn;
}

void Conn::on_input(std::span<const std::uint8_t> bytes) {
  // Before the handshake or while not attached, input is dropped.
  if (!attached_) return;
  std::shared_ptr<session::SessionInput> input;
  std::shared_ptr<const base::UniqueFd> master;
  std::shared_ptr<session::SessionMailbox> mailbox;
  {
    auto st = shared_->lock_state();
    const auto* entry = attached_->live_in(st);
    if (entry == nullptr) return;  // ended (even if its id lives again), or paused for a handoff
    input = entry->input;
    master = entry->master;
    mailbox = entry->mailbox;
  }
  // The input mutex is taken alone, never under the state mutex.
  if (!input->submit(master->get(), bytes)) session::warn_input_dropped(attached_->id, input_drop_warned_);
  // What the master did not take at once waits for the session thread, which
  // looks at the input queue on every wake. It is woken for input written in
  // full too: a keystroke's echo follows within a fraction of a millisecond,
  // and a thread that has just run is woken for it sooner than one idle for
  // the seconds between keys (by about 14 µs a key on a virtual machine).
  mailbox->send(session::SessionRequest::InputReady{});
}

void Conn::lend_input() {
  auto [loan, returned] = base::make_oneshot<std::monostate>();
  {
    auto st = shared_->lock_state();
    auto* entry = attached_->live_in(st);
    if (entry == nullptr) return;  // ended, or paused for a handoff
    // Sent under the state mutex: a session still live takes it in a turn or
    // in its final pass, and either gives it back.
    entry->mailbox->send(session::SessionRequest::LendInput{.client_id = client_id_,
                                                            .fd = stream_.get(),
                                                            .loan = std::move(loan),
                                                            .input_drop_warned = &input_drop_warned_});
  }
  (void)returned.recv();
}

Flow Conn::prepare_handoff_failed(std::string code, std::string msg) {
  shared_->handoff_pending.store(false);
  return answer(err(std::move(code), std::move(msg)));
}

Flow Conn::on_prepare_handoff(ControlMsg::PrepareHandoff&) {
  // One swap: of two concurrent requests exactly one goes on.
  if (shared_->handoff_pending.exchange(true)) {
    return answer(err("handoff-in-progress", "another handoff attempt is already pending"));
  }
  std::optional<std::filesystem::path> runtime_dir;
  {
    auto env = shared_->handoff_env.lock();
    if (*env) runtime_dir = (*env)->runtime_dir;
  }
  if (!runtime_dir) {
    return prepare_handoff_failed("handoff-unavailable", "this daemon has no serving listener to hand off");
  }
  // Absolute: the receiver is started from the client's directory, not ours.
  std::error_code cwd_error;
  auto path = std::filesystem::absolute(*runtime_dir / handoff_socket_name, cwd_error);
  if (cwd_error) path = *runtime_dir / handoff_socket_name;
  auto listener = bind_private_listener(path);
  if (!listener) {
    const std::string text = listener.error().error.to_string();
    switch (listener.error().step) {
      case ListenerError::Step::Remove:
        return prepare_handoff_failed("handoff-bind-failed", "removing stale handoff socket failed: " + text);
      case ListenerError::Step::Bind:
        return prepare_handoff_failed("handoff-bind-failed", "binding " + path.string() + " failed: " + text);
    }
  }
  const bool queued = reply(*out_, ControlMsg::PrepareHandoffOk{.path = base::utf8_lossy(path.native())});
  // Queued first, so PrepareHandoffOk precedes anything the host sends.
  try {
    std::thread(handoff::host_handoff, shared_, std::move(*listener), path, out_, handoff::HostLimits{}).detach();
  } catch (const std::exception& e) {
    // The listener went with the thread that never ran.
    (void)::unlink(path.c_str());
    shared_->handoff_pending.store(false);
    reply(*out_, err("handoff-failed", std::string("starting the handoff thread failed: ") + e.what()));
  }
  return go_on_if(queued);
}

}  // namespace quorl::daemon::conn
