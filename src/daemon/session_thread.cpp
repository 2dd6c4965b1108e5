// The session thread: sole owner of the session's terminal emulator, its pty
// master's reads, its history writer and its list of attached clients. It
// serves the mailbox, answers terminal queries while nobody is attached,
// watches for password prompts while somebody is, moves output to the
// terminal, the history and the clients, writes the keys of clients whose
// sockets are lent to it, and settles the session's end.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "daemon/history.hpp"
#include "daemon/ledger.hpp"
#include "daemon/session.hpp"
#include "proto/cbor_encode.hpp"
#include "proto/frame.hpp"
#include "vt/terminal.hpp"

namespace quorl::daemon::session {
namespace {

using Clock = std::chrono::steady_clock;
using proto::control::ControlMsg;
using proto::control::SessionEvent;
using proto::frame::FrameType;

constexpr std::size_t read_chunk_bytes = 8192;
// How often the password watch looks while clients are attached; also the
// poll limit then, so a change is never seen later than this.
constexpr std::chrono::milliseconds password_check_interval{200};
// Fed after an earlier daemon's history: ST ends any escape, control string or
// title left open; then the primary screen (cursor as the program left it),
// mouse and focus reports, bracketed paste and application keys off, the
// cursor shown, the default pen, the initial character sets, insert mode and
// reverse video off, autowrap on, the default cursor shape and keyboard
// flags, and the whole screen as scrolling region (around a saved cursor,
// since setting a region homes it; the sets come first, as it saves them).
// Origin mode stays: neither switching it off nor the restore keeps the
// cursor where it was.
constexpr std::string_view after_persisted_history =
    "\x1b\\"
    "\x1b[?1049l"
    "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?2004l\x1b[?1l\x1b>"
    "\x1b[?25h\x1b[0m"
    "\x0f\x1b(B\x1b)B\x1b*B\x1b+B\x1b[4l\x1b[?5l\x1b[?7h\x1b[0 q\x1b[=0;1u"
    "\x1b" "7" "\x1b[r" "\x1b" "8";
constexpr int attached_poll_timeout_ms = 200;
constexpr std::size_t wake_read_bytes = 64;
// A read at least this long comes from a program writing in bulk, which has
// more by the time the chunk is handled; a shorter one (an echo, a prompt) is
// most likely all there is, and reading again would only find the terminal empty.
constexpr ssize_t bulk_read_bytes = 512;
// Clients get this long to read the Exited event before their queues close.
constexpr std::chrono::seconds exited_close_delay{1};
// An adopted program is not our child: its end is only seen by probing.
constexpr std::chrono::milliseconds adopted_probe_interval{20};
constexpr std::chrono::seconds adopted_probe_limit{5};

void log_for(std::string_view what, std::string_view id, std::string_view detail) {
  std::string line = "quorl-sessiond: ";
  line += what;
  line += " for ";
  line += id;
  line += ": ";
  line += detail;
  base::log_line(line);
}

// The clients whose queues refused a frame: their connections have closed or
// are closing. One cut off for falling behind the output is logged.
void remove_clients(std::vector<AttachedClient>& clients, const std::vector<std::uint64_t>& ids,
                    std::string_view session_id) {
  if (ids.empty()) return;
  for (const auto& client : clients) {
    if (std::ranges::find(ids, client.client_id) == ids.end() || !client.queue->fell_behind()) continue;
    log_for("client " + std::to_string(client.client_id) + " cut off", session_id,
            "it fell too far behind the output");
  }
  std::erase_if(clients, [&](const AttachedClient& c) { return std::ranges::find(ids, c.client_id) != ids.end(); });
}

// Closes the queues of the clients of an ended session after they have had a
// second to read its Exited event.
void close_queues_later(std::vector<std::shared_ptr<outq::OutQueue>> queues) {
  if (queues.empty()) return;
  try {
    std::thread([later = queues]() noexcept {
      std::this_thread::sleep_for(exited_close_delay);
      for (const auto& q : later) q->finish();
    }).detach();
  } catch (...) {
    // Without the delay the event may be cut short, but an unfinished queue
    // would keep its client hanging on an ended session.
    for (const auto& q : queues) q->finish();
  }
}

class Session {
 public:
  explicit Session(SessionThread t) : t_(std::move(t)), cols_(t_.cols), rows_(t_.rows) {}

  void run() noexcept;

 private:
  enum class Next { Continue, End };

  bool start_up();
  void seed_history();
  void install_responder();
  Next iterate();
  void handle(SessionRequest& request, bool final_pass);
  // Loans of clients no longer attached go back; all of them while the
  // program writes in bulk, which this thread reads without polling.
  void return_loans();
  // Writes the whole input frames at the head of a lent socket to the
  // program; false when the loan goes back (see InputLoan).
  bool take_lent_input(SessionRequest::LendInput& lent);
  void attach(SessionRequest::Attach& a, bool with_password_event);
  void resize(std::uint16_t cols, std::uint16_t rows);
  void pause(SessionRequest::Pause& p);
  void update_responder();
  void watch_password();
  Next read_output();
  void end();
  // Whether this thread's entry is the one in the map under its id.
  bool is_own_entry(state::StateGuard& st) const;
  // The exit code of our child once it has ended, leaving it unreaped.
  std::int32_t wait_owned(pid_t pid);
  void reap_owned(pid_t pid);
  bool probe_adopted_gone(const base::ProcessHandle& program);
  // For a session that was its entry's own: the record, the history files and,
  // for an adopted program, the entry.
  void record_end(std::int32_t code);
  // A failed append ends recording for the session.
  void append_history(std::span<const std::uint8_t> bytes);
  void stop_history();
  // Under the state mutex, while the id is still this session's.
  void remove_history_files();

  SessionThread t_;
  std::optional<vt::Terminal> terminal_;
  std::optional<history::HistoryWriter> history_;
  // Kept from the writer when it stops, for removing the files at the end.
  base::UniqueFd history_dir_;
  // Shared with the responder callback; absent when it could not be made.
  std::shared_ptr<const base::UniqueFd> responder_master_;
  bool responder_installed_ = false;
  bool startup_reported_ = false;
  std::vector<AttachedClient> clients_;
  std::vector<SessionRequest::LendInput> lent_;  // at most one per attached client
  std::vector<pollfd> poll_fds_;
  bool password_active_ = false;
  std::vector<session::SessionRequest> requests_;  // the mailbox's, taken on each wake
  Clock::time_point last_password_check_{};
  // The last read was a bulk one: the next turn reads without polling first.
  bool last_read_bulk_ = false;
  std::uint16_t cols_;
  std::uint16_t rows_;
  // Left unfilled: the pages of the stack it spans stay untouched until output
  // comes, which keeps an idle session's memory down.
  std::array<std::uint8_t, read_chunk_bytes> read_buffer_;
};

void Session::run() noexcept {
  try {
    if (!start_up()) return;
  } catch (...) {
    base::log_current_exception({"quorl-sessiond: session ", t_.id, " start-up"});
    if (!startup_reported_) {
      // The creator hears "died during startup"; nobody else would ever end
      // the child.
      if (t_.child.is_owned()) kill_and_reap(t_.child.pid());
      return;
    }
    // The session exists for its creator: serve it, with whatever start-up
    // managed to set up.
  }
  for (;;) {
    try {
      if (iterate() == Next::End) break;
    } catch (...) {
      // Out of memory in one iteration: the session goes on. The line is
      // put together without allocating, which would throw again here.
      base::log_current_exception({"quorl-sessiond: session ", t_.id});
    }
  }
  try {
    end();
  } catch (...) {
    base::log_current_exception({"quorl-sessiond: session ", t_.id, " end"});
  }
}

bool Session::start_up() {
  auto created = vt::Terminal::create(cols_, rows_, scrollback_budget_bytes);
  if (!created) {
    startup_reported_ = true;
    t_.startup_result.send(unexpected(created.error().to_string()));
    if (t_.child.is_owned()) kill_and_reap(t_.child.pid());
    return false;
  }
  terminal_.emplace(std::move(*created));
  startup_reported_ = true;
  t_.startup_result.send({});

  // Closed unsent: this session lost a creation race and is being killed; it
  // still serves and reaps, but leaves the winner's history alone.
  const bool token_arrived = t_.start_token.recv().has_value();
  if (!t_.replay_seed.empty()) {
    if (auto fed = terminal_->feed(t_.replay_seed); !fed) {
      log_for("seeding handoff replay failed", t_.id, fed.error().to_string());
    }
    t_.replay_seed = {};
  }
  if (token_arrived && (t_.record_history || history::has_persisted(t_.state_dir, t_.id))) seed_history();

  base::UniqueFd dup(::fcntl(t_.master.get(), F_DUPFD_CLOEXEC, 0));
  if (dup) {
    responder_master_ = std::make_shared<const base::UniqueFd>(std::move(dup));
  } else {
    log_for("dup pty master for responder failed", t_.id, base::IoError::last_os_error().to_string());
  }
  // Only now: queries inside replayed output must never be answered.
  update_responder();
  last_password_check_ = Clock::now();
  return true;
}

void Session::seed_history() {
  const std::span<const std::uint8_t> closing(reinterpret_cast<const std::uint8_t*>(after_persisted_history.data()),
                                              after_persisted_history.size());
  bool seeded = false;
  if (t_.child.is_owned()) {
    auto persisted = history::read_persisted(t_.state_dir, t_.id);
    if (!persisted) {
      log_for("reading persisted history failed", t_.id, persisted.error().to_string());
    } else if (*persisted) {
      if (auto fed = terminal_->feed(**persisted); !fed) {
        log_for("seeding persisted history failed", t_.id, fed.error().to_string());
      }
      // What the earlier program left unfinished or switched on is not this
      // program's: its output would otherwise end up inside an unterminated
      // string, or on a screen it never asked for.
      (void)terminal_->feed(closing);
      seeded = true;
    }
  }
  // The files stay and this session appends to them: removed, the earlier
  // output would live only in this process, and a second crash would lose it.
  auto writer = history::HistoryWriter::open(t_.state_dir, t_.id, history::default_limit_bytes);
  if (!writer) {
    base::log_line("quorl-sessiond: opening history for " + t_.id +
                   " failed, running without history: " + writer.error().to_string());
    return;
  }
  history_.emplace(std::move(*writer));
  // So that a later seed from these files ends the earlier output as this one did.
  if (seeded) append_history(closing);
}

void Session::append_history(std::span<const std::uint8_t> bytes) {
  if (!history_) return;
  if (auto appended = history_->append(bytes); !appended) {
    base::log_line("quorl-sessiond: history append failed for " + t_.id +
                   ", stopping history for this session: " + appended.error().to_string());
    stop_history();
  }
}

void Session::install_responder() {
  // The reply goes to the program like typed input, through the same queue, so
  // it never overtakes input queued before it.
  terminal_->set_responder([input = t_.input, master = responder_master_](std::span<const std::uint8_t> reply) {
    try {
      (void)input->submit_reply(master->get(), reply);
    } catch (...) {
      // A lost reply is the program's problem only; the feed goes on.
    }
  });
  responder_installed_ = true;
}

void Session::update_responder() {
  if (clients_.empty()) {
    if (!responder_installed_ && responder_master_) install_responder();
    password_active_ = false;  // nobody to tell
    return;
  }
  if (responder_installed_) {
    // The clients' own terminals answer from now on.
    terminal_->clear_responder();
    responder_installed_ = false;
  }
  watch_password();
}

void Session::watch_password() {
  const auto now = Clock::now();
  if (now - last_password_check_ < password_check_interval) return;
  last_password_check_ = now;
  termios attrs{};
  if (::tcgetattr(t_.master.get(), &attrs) != 0) return;
  // A program reading a password turns echo off but keeps line editing on.
  const bool active = (attrs.c_lflag & ICANON) != 0 && (attrs.c_lflag & ECHO) == 0;
  if (active == password_active_) return;
  push_password_input(clients_, t_.id, active);
  password_active_ = active;
}

Session::Next Session::iterate() {
  t_.mailbox->take_all(requests_);
  for (auto& request : requests_) handle(request, /*final_pass=*/false);
  requests_.clear();  // what the requests hold goes now, as it always went
  update_responder();
  return_loans();

  if (last_read_bulk_) {
    // Read again before waiting: a program that writes in bulk has more by
    // now, and poll would only find the master readable. A short read sends
    // the thread back to poll. Input goes out on every turn as after a poll.
    if (t_.input->has_pending()) t_.input->drain(t_.master.get());
    return read_output();
  }

  const bool input_pending = t_.input->has_pending();
  poll_fds_.clear();
  poll_fds_.push_back(
      {.fd = t_.master.get(), .events = static_cast<short>(POLLIN | (input_pending ? POLLOUT : 0)), .revents = 0});
  poll_fds_.push_back({.fd = t_.wake_read.get(), .events = POLLIN, .revents = 0});
  for (const auto& lent : lent_) poll_fds_.push_back({.fd = lent.fd, .events = POLLIN, .revents = 0});
  const int timeout = clients_.empty() ? -1 : attached_poll_timeout_ms;
  if (::poll(poll_fds_.data(), poll_fds_.size(), timeout) < 0) {
    if (errno == EINTR) return Next::Continue;
    log_for("poll failed", t_.id, base::errno_name_and_description(errno));
    return Next::End;
  }
  if ((poll_fds_[1].revents & POLLIN) != 0) {
    std::array<std::uint8_t, wake_read_bytes> sink{};
    while (::read(t_.wake_read.get(), sink.data(), sink.size()) == static_cast<ssize_t>(sink.size())) {
    }
  }
  // Typed input before output: its echo may be what the master has next. A
  // loan that goes back is marked first and dropped after, so that a throw in
  // between leaves every loan held once.
  for (std::size_t i = 0; i < lent_.size(); ++i) {
    if (poll_fds_[2 + i].revents != 0 && !take_lent_input(lent_[i])) poll_fds_[2 + i].fd = -1;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lent_.size(); ++i) {
    if (poll_fds_[2 + i].fd < 0) continue;
    if (kept != i) lent_[kept] = std::move(lent_[i]);  // gives back the one it replaces
    ++kept;
  }
  lent_.resize(kept);
  const short master_events = poll_fds_[0].revents;
  if ((master_events & POLLOUT) != 0) t_.input->drain(t_.master.get());
  if ((master_events & (POLLIN | POLLERR | POLLHUP)) != 0) return read_output();
  return Next::Continue;
}

void Session::return_loans() {
  if (last_read_bulk_) {
    lent_.clear();
    return;
  }
  std::erase_if(lent_, [&](const SessionRequest::LendInput& l) {
    return std::ranges::none_of(clients_, [&](const AttachedClient& c) { return c.client_id == l.client_id; });
  });
}

bool Session::take_lent_input(SessionRequest::LendInput& lent) {
  // Looked at first and taken off the stream only as whole input frames: what
  // follows stays in the socket for the connection's thread.
  const ssize_t n = ::recv(lent.fd, read_buffer_.data(), read_buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  const std::span<const std::uint8_t> peeked(read_buffer_.data(), static_cast<std::size_t>(n));
  const std::size_t whole = proto::frame::for_each_leading_frame(FrameType::Input, peeked, [](auto) {});
  if (whole == 0) return false;  // a control frame, a frame cut short or too long here, the end
  // The same bytes again: nothing else reads the socket while it is lent.
  if (::recv(lent.fd, read_buffer_.data(), whole, MSG_DONTWAIT) != static_cast<ssize_t>(whole)) return false;
  proto::frame::for_each_leading_frame(FrameType::Input, peeked.first(whole), [&](std::span<const std::uint8_t> bytes) {
    if (!t_.input->submit(t_.master.get(), bytes)) warn_input_dropped(t_.id, *lent.input_drop_warned);
  });
  return whole == peeked.size();
}

Session::Next Session::read_output() {
  const ssize_t n = ::read(t_.master.get(), read_buffer_.data(), read_buffer_.size());
  last_read_bulk_ = n >= bulk_read_bytes;
  if (n < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? Next::Continue : Next::End;
  if (n == 0) return Next::End;
  const std::span<const std::uint8_t> chunk(read_buffer_.data(), static_cast<std::size_t>(n));
  // History, clients, terminal: the chunk is on its way to the clients while
  // the terminal takes it in, and on disk before any client can show it, so
  // a crash never loses what a user saw (a write can wait a while for the
  // kernel's writeback under a flood). Attaches are served between chunks, so
  // each chunk is in an attaching client's replay or in its output, never
  // both, never neither.
  append_history(chunk);
  outq::OutputChunk output(chunk);
  std::vector<std::uint64_t> refused;
  for (const auto& client : clients_) {
    if (!client.queue->push_output(output)) refused.push_back(client.client_id);
  }
  // A short chunk is most likely an echo: a client woken for it on this CPU
  // gets the CPU before the feed and the rest of this turn.
  if (!clients_.empty() && n < bulk_read_bytes) ::sched_yield();
  if (auto fed = terminal_->feed(chunk); !fed) log_for("vt feed failed", t_.id, fed.error().to_string());
  remove_clients(clients_, refused, t_.id);
  return Next::Continue;
}

void Session::handle(SessionRequest& request, bool final_pass) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SessionRequest::Attach>) {
          attach(r, /*with_password_event=*/!final_pass);
        } else if constexpr (std::is_same_v<R, SessionRequest::Detach>) {
          std::erase_if(clients_, [&](const AttachedClient& c) { return c.client_id == r.client_id; });
        } else if constexpr (std::is_same_v<R, SessionRequest::Resize>) {
          if (!final_pass) resize(r.cols, r.rows);
        } else if constexpr (std::is_same_v<R, SessionRequest::InputReady>) {
          // The pending length is read afresh every iteration.
        } else if constexpr (std::is_same_v<R, SessionRequest::LendInput>) {
          // One not kept goes back with the request; one of a client not
          // attached is given back by return_loans.
          if (!final_pass) lent_.push_back(std::move(r));
        } else if constexpr (std::is_same_v<R, SessionRequest::Pause>) {
          if (final_pass) {
            r.reply.send(unexpected(PauseError::exited()));
          } else {
            pause(r);
          }
        }
      },
      request.value);
}

void Session::attach(SessionRequest::Attach& a, bool with_password_event) {
  auto replay = terminal_->render_replay();
  if (!replay) {
    log_for("render_replay failed", t_.id, replay.error().to_string());
    replay = vt::Replay();
  }
  if (replay->size() > outq::frame_payload_limit_bytes) {
    // Even without history, links, colours and attributes: the client hears
    // why its screen stays blank, and still gets its one (empty) replay.
    const std::string why = "the replay is " + std::to_string(replay->size()) +
                            " bytes even as plain text, over the " +
                            std::to_string(outq::frame_payload_limit_bytes) + "-byte limit of one frame";
    log_for("replay too large", t_.id, why + "; answered reply-too-large");
    if (auto refusal = proto::control::encode_control(ControlMsg::Err{.code = "reply-too-large", .msg = why})) {
      (void)a.queue->push(FrameType::Control, std::move(*refusal));
    }
    replay = vt::Replay();
  }
  // Queued in the buffer it was rendered into.
  auto rendered = std::make_shared<const vt::Replay>(std::move(*replay));
  const auto bytes = rendered->bytes();
  (void)a.queue->push_replay(outq::Payload(std::move(rendered), bytes));
  if (with_password_event && password_active_) {
    if (auto event = password_input_event(t_.id, true)) (void)a.queue->push(FrameType::Control, std::move(*event));
  }
  clients_.push_back(AttachedClient{.queue = std::move(a.queue), .client_id = a.client_id});
}

void Session::resize(std::uint16_t cols, std::uint16_t rows) {
  const auto clamped = t_.shared->size_clamps.clamp(t_.id, {.cols = cols, .rows = rows});
  cols = clamped.cols;
  rows = clamped.rows;
  const winsize size{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(t_.master.get(), TIOCSWINSZ, &size) != 0) {
    log_for("TIOCSWINSZ failed", t_.id, base::IoError::last_os_error().to_string());
  }
  if (auto resized = terminal_->resize(cols, rows); !resized) {
    log_for("vt resize failed", t_.id, resized.error().to_string());
  }
  cols_ = cols;
  rows_ = rows;
}

void Session::pause(SessionRequest::Pause& p) {
  // Paused, nothing here reads: the connections read their clients again.
  lent_.clear();
  auto replay = terminal_->render_replay();
  if (!replay) {
    p.reply.send(unexpected(PauseError::failed("render_replay for handoff failed: " + replay.error().to_string())));
    return;
  }
  auto [resume_tx, resume_rx] = base::make_oneshot<std::monostate>();
  PausedSession paused{.replay = std::vector<std::uint8_t>(replay->begin(), replay->end()),
                       .resume = std::move(resume_tx),
                       .cols = cols_,
                       .rows = rows_};
  // A requester that has gone cannot resume us: go on at once.
  if (!p.reply.send(PauseResult(std::move(paused)))) return;
  // Frozen: nothing reads the output, writes the input or serves the mailbox.
  (void)resume_rx.recv();
}

bool Session::is_own_entry(state::StateGuard& st) const {
  const auto* entry = st->find_live(t_.id);
  return entry != nullptr && entry->mailbox.get() == t_.mailbox.get();
}

std::int32_t Session::wait_owned(pid_t pid) {
  // WNOWAIT: the child stays unreaped until its record says it has ended, so
  // while the record runs its pid cannot be another process's and Kill may
  // still signal it.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    log_for("waitpid failed", t_.id, base::IoError::last_os_error().to_string());
    return -1;
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return -1;
}

void Session::reap_owned(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Session::probe_adopted_gone(const base::ProcessHandle& program) {
  const auto limit = Clock::now() + adopted_probe_limit;
  while (program.alive() && Clock::now() < limit) std::this_thread::sleep_for(adopted_probe_interval);
  return !program.alive();
}

void Session::record_end(std::int32_t code) {
  const pid_t pid = t_.child.pid();
  auto st = t_.shared->lock_state();
  if (!t_.child.is_owned() && is_own_entry(st)) st->sessions.erase(t_.id);
  auto it = st->ledger.find(t_.id);
  // Only while the record is still this session's: one re-created under the
  // same id meanwhile keeps its record and its history files.
  const bool record_is_ours = it == st->ledger.end() || (it->second.created_at_ms == t_.created_at_ms &&
                                                         it->second.pid == static_cast<std::uint32_t>(pid));
  if (record_is_ours) {
    // Under the state mutex, so no creation of the same id can slip in between.
    // An owned session's files already went with its entry (end).
    if (!t_.child.is_owned()) remove_history_files();
    if (it != st->ledger.end()) {
      it->second.state = proto::control::SessionState::Exited{.code = code};
      it->second.attached_clients = 0;
      it->second.pid = 0;
      it->second.exited_at_ms = ledger::now_unix_ms();
    }
  }
  // Counted when its entry went (end): the program has exited now.
  if (t_.child.is_owned() && st->unreaped > 0) --st->unreaped;
  st->touch();
  t_.shared->persist_ledger(st);
  t_.shared->notify_changed(st);
}

void Session::remove_history_files() {
  auto removed = history_dir_ ? history::HistoryWriter::remove_all_in(history_dir_.get(), t_.id)
                              : history::HistoryWriter::remove_all(t_.state_dir, t_.id);
  if (!removed) history::log_removal_failure(t_.id, removed.error());
}

void Session::stop_history() {
  if (!history_) return;
  history_dir_ = std::move(*history_).into_dir();
  history_.reset();
}

void Session::end() {
  // The program may take a while to exit; the clients' frames are read by
  // their connections meanwhile, and none lends its socket again.
  t_.mailbox->close_to_loans();
  lent_.clear();
  stop_history();
  bool own = false;
  {
    auto st = t_.shared->lock_state();
    own = is_own_entry(st);
    if (own && t_.child.is_owned()) {
      // A Kill or Attach waiting on `changed` now finds the entry gone and the
      // record still Running, and waits for the record below.
      st->sessions.erase(t_.id);
      ++st->unreaped;
      // The id is free from here, and a session created under it would start
      // from these files: they go with the entry, not once the program is
      // reaped (which a program that let go of its terminal can put off).
      remove_history_files();
      st->touch();
      t_.shared->notify_changed(st);
    }
  }

  std::int32_t code = -1;
  bool settled = true;
  if (t_.child.is_owned()) {
    code = wait_owned(t_.child.pid());
  } else {
    // Still there: the ghost check of a later List or Kill settles it.
    settled = probe_adopted_gone(*std::get<SessionChild::Adopted>(t_.child.value).process);
  }
  if (own && settled) record_end(code);
  if (t_.child.is_owned()) reap_owned(t_.child.pid());

  t_.mailbox->drain_locked([&](SessionRequest& request) { handle(request, /*final_pass=*/true); });
  if (password_active_) push_password_input(clients_, t_.id, false);

  std::vector<std::shared_ptr<outq::OutQueue>> queues;
  auto exited = proto::control::encode_control(ControlMsg::Event{SessionEvent::Exited{.id = t_.id, .code = code}});
  const outq::Payload event = exited ? outq::Payload(std::move(*exited)) : outq::Payload();
  for (const auto& client : clients_) {
    if (exited) (void)client.queue->push(FrameType::Control, event);
    queues.push_back(client.queue);
  }
  close_queues_later(std::move(queues));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> password_input_event(std::string_view id, bool active) {
  auto payload =
      proto::control::encode_control(ControlMsg::Event{SessionEvent::PasswordInput{.id = std::string(id), .active = active}});
  if (!payload) {
    log_for("encoding PasswordInput failed", id, payload.error().to_string());
    return std::nullopt;
  }
  return std::move(*payload);
}

void push_password_input(std::vector<AttachedClient>& clients, std::string_view id, bool active) {
  auto encoded = password_input_event(id, active);
  if (!encoded) return;
  const outq::Payload event(std::move(*encoded));
  std::vector<std::uint64_t> refused;
  for (const auto& client : clients) {
    if (!client.queue->push(FrameType::Control, event)) refused.push_back(client.client_id);
  }
  remove_clients(clients, refused, id);
}

void session_thread(SessionThread thread) noexcept {
  const std::shared_ptr<state::Shared> shared = thread.shared;
  try {
    Session session(std::move(thread));
    session.run();
  } catch (...) {
    base::log_current_exception("quorl-sessiond: session thread");
  }
  // The terminal and its history are gone now: the idle daemon may give their
  // memory back.
  auto st = shared->lock_state();
  st->memory_freed = true;
  shared->notify_changed(st);
}

}  // namespace quorl::daemon::session
