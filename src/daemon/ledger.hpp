// The session ledger on disk (<state dir>/sessions.json): loading with garbage
// collection, reconciling records no live session backs, the atomic file write,
// and the persister thread that writes the newest snapshot at most every 500 ms.
// Knows records and files only; the shared state owns the in-memory ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "proto/control.hpp"

namespace quorl::daemon::ledger {

using proto::control::SessionInfo;

// The in-memory ledger: one record per id, in byte order of the ids.
using Ledger = std::map<std::string, SessionInfo>;
// All records of a ledger, in id order, as handed to the persister.
using Snapshot = std::vector<SessionInfo>;

inline constexpr std::string_view file_name = "sessions.json";
inline constexpr std::string_view temp_file_name = ".sessions.json.tmp";
// A ledger file larger than this is not loaded but renamed to
// sessions.json + rejected_suffix (numbered after it when that is taken), and
// the daemon starts with an empty ledger.
inline constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view rejected_suffix = ".rejected";
// Exited records are kept this long after their end.
inline constexpr std::uint64_t retention_ms = 604'800'000;
// Least time between the end of one persister write and the start of the next.
inline constexpr std::chrono::milliseconds persist_spacing{500};
// After a failed write, the same snapshot is tried again this long after it,
// then at twice the time, up to the last spacing, until one succeeds.
inline constexpr std::chrono::milliseconds first_retry_spacing{1000};
inline constexpr std::chrono::milliseconds last_retry_spacing{30'000};

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_unix_ms() noexcept;

// Snapshot of a ledger, in id order.
Snapshot snapshot_of(const Ledger& ledger);

// Never fails: a missing file, or a link, FIFO or directory at the name, is
// an empty ledger; an unparseable one, one larger than max_file_bytes or one
// this user cannot read is an empty ledger plus one log line, and the file is
// renamed aside. `whole`, when given, says whether the result is every record
// there is: false while a file at the name could not be loaded or a ledger set
// aside (now or before) is still there. Drops
// Exited records older than the retention (or without an end time), brings
// what an older daemon wrote within the record caps and budget (limits.hpp),
// and rewrites the file only when that changed something; of two records with
// one id the later in the file wins.
Ledger load_and_gc(const std::filesystem::path& state_dir, std::uint64_t now_ms, bool* whole = nullptr);

// Marks every Running record whose id is not in `owned` as Exited -1 ended at
// `now_ms`, keeping pid, clients and the rest. Returns how many it changed.
std::uint64_t reconcile_unowned_running(Ledger& ledger, std::uint64_t now_ms,
                                        const std::set<std::string>& owned);

// Replaces <state dir>/sessions.json with the records (in the given order): the
// text goes to .sessions.json.tmp (0600; a link or FIFO found at that name is
// removed, never written through or waited on), is synced, then
// renamed over the ledger, so readers see the old or the new file, never a
// partial one. Writers in other processes are serialised on a lock of the
// temporary file. On failure the old file is untouched (the temporary may stay).
expected<void, base::IoError> write(const std::filesystem::path& state_dir,
                                    std::span<const SessionInfo> records);

// The background writer of ledger snapshots. Only the newest snapshot matters,
// so the channel is one slot that a newer send overwrites. The first snapshot is
// written at once; after that writes are at least `persist_spacing` apart. A
// snapshot whose write failed is tried again until one succeeds or a newer
// one replaces it.
class Persister {
 public:
  // Starts the thread; fails only when no thread can be started.
  static expected<std::unique_ptr<Persister>, base::IoError> start(std::filesystem::path state_dir);

  Persister(const Persister&) = delete;
  Persister& operator=(const Persister&) = delete;
  ~Persister();

  // Never blocks on the disk. Dropped after shutdown. Lock order: callers may
  // hold the state mutex; the slot mutex is taken after it.
  void send(Snapshot snapshot);

  // Stops the writes until `resume`, for a Live Handoff, where another process
  // takes the file over. With `write_pending` the snapshot pending now is
  // written first (after the spacing); without, it stays unwritten. Returns
  // once no write runs and none will start; snapshots sent meanwhile are kept
  // (the newest only). Never call it with the state mutex held.
  void pause(bool write_pending);
  // Lets the thread write again, starting with a snapshot kept while paused.
  void resume();
  // Returns once the newest snapshot sent before the call has been written
  // (or its write has failed). Never call it with the state mutex held.
  void flush();

  // Closes the slot, lets the thread write the newest snapshot (waiting out the
  // spacing), and joins it; while paused, nothing more is written. Safe to
  // call twice and from any thread.
  void shutdown();

 private:
  struct Slot;
  explicit Persister(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  static void run(const std::filesystem::path& state_dir, Slot& slot) noexcept;

  std::shared_ptr<Slot> slot_;
  std::mutex join_mutex_;  // taken alone
  std::thread thread_;
};

}  // namespace quorl::daemon::ledger
