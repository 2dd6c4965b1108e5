// Every size that a client, a script or a session's output chooses, bounded so
// that none of them can make the daemon unusable for the others: the terminal
// size, the parts of a session record, and the bytes of all records together.
// Knows records, sizes and one log limiter; not sockets, sessions or files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/ledger.hpp"
#include "proto/control.hpp"

namespace quorl::daemon::limits {

// ---- Terminal size ---------------------------------------------------------------
//
// Far above any real display: an 8K screen (7,680 x 4,320 pixels) at a font of
// 4 x 8 pixels is 1,920 x 540 cells. At the clamp a screen is 2,048 x 1,024 x 8
// bytes of cells = 16 MiB, both screens 32 MiB plus the 8 MiB scrollback
// budget, where 65,535 x 65,535 asked for 32 GiB per screen. And the text of
// both screens (the primary's under an active alternate screen), at 3 bytes a
// cell for any character of the Basic Multilingual Plane, is 2 x 2,048 x 1,024
// x 3 bytes = 12 MiB plus line breaks, under the 15 MiB a replay may take: a
// replay reduced to text always fits unless most cells carry 4-byte characters
// or combining marks (then the attach is answered "reply-too-large").
inline constexpr std::uint16_t max_cols = 2048;
inline constexpr std::uint16_t max_rows = 1024;

struct TermSize {
  std::uint16_t cols;
  std::uint16_t rows;
  friend bool operator==(const TermSize&, const TermSize&) = default;
};

// Each side raised to 1 and lowered to its maximum.
TermSize clamp_size(TermSize asked) noexcept;

// One line for each clamp, but never more than one per `interval` daemon-wide:
// a client that resizes in a loop cannot flood the log. The line after a quiet
// spell says how many clamps went unlogged. Its mutex is taken alone.
class ClampLog {
 public:
  static constexpr std::chrono::seconds interval{10};

  // Clamps `asked` for session `id` and logs when that changed it.
  TermSize clamp(std::string_view id, TermSize asked) noexcept;

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t unlogged_ = 0;
};

// ---- Session records --------------------------------------------------------------
//
// Caps on what a record holds (bytes of UTF-8 as the client sent them). An id
// must be one path component, and no file name on Linux is longer than 255
// bytes. The working directory cap is Linux's PATH_MAX.
inline constexpr std::size_t id_max_bytes = 255;
// A new session's id also names its history files, of which "<id>.raw.1" is
// the longer; records of longer ids that an earlier daemon made are kept.
inline constexpr std::size_t new_id_max_bytes = id_max_bytes - std::char_traits<char>::length(".raw.1");
inline constexpr std::size_t name_max_bytes = 1024;
inline constexpr std::size_t cwd_max_bytes = 4096;
inline constexpr std::size_t meta_key_max_bytes = 256;
inline constexpr std::size_t meta_value_max_bytes = 4096;
inline constexpr std::size_t meta_max_entries = 64;
// Keys and values of one session together: room for seven entries at their caps.
inline constexpr std::size_t meta_max_bytes = 32768;

// Every record, live and exited, counts against one budget. The arithmetic:
// - A record costs `record_bytes`: its largest encoding, which is the ledger's
//   pretty JSON with every text escaped (a control character takes 6 bytes) and
//   every number at its widest (the CBOR of ListAllOk and `ls --json` are
//   smaller). At its caps that is 512 + (2 + 6 x 255) + (2 + 6 x 1,024) +
//   (2 + 6 x 4,096) + 64 x (16 + 2 + 2) + 6 x 32,768 = 230,656 bytes.
// - Each live session holds 5 descriptors (the master, its duplicate in the
//   session map, the responder's duplicate, the wake pipe's two ends), so the
//   raised descriptor limit of 8,192 allows 1,638 live sessions: 360 MiB of
//   records at their caps, past any frame. Live records therefore count against
//   the budget too: creating a session or growing its metadata past it is
//   refused once no exited record is left to drop (oldest first).
// - So the largest ListAllOk is the 4 MiB budget plus its envelope (under 64
//   bytes), and the largest ledger file the budget plus "[]": both under 8 MiB,
//   half of the 16 MiB frame limit. A budget full of typical records (about 500
//   bytes each) holds some 8,000 sessions.
inline constexpr std::size_t records_budget_bytes = std::size_t{4} << 20;
// The parts of a record's largest encoding that its texts do not decide: keys,
// indentation, separators, null or quotes, the exited state and the widest
// numbers (checked against the writers by the tests).
inline constexpr std::size_t record_frame_bytes = 512;
inline constexpr std::size_t meta_entry_frame_bytes = 16;

using proto::control::Meta;
using proto::control::SessionInfo;

// The most bytes `record` takes in any encoding, whatever its state and numbers.
std::size_t record_bytes(const SessionInfo& record);
// The same for all records of a ledger.
std::size_t ledger_bytes(const ledger::Ledger& ledger);

// Why a session may not be created from `spec` (the message of "spawn-failed"),
// or nullopt.
std::optional<std::string> refuse_oversized_spec(const proto::control::SessionSpec& spec);

// Why `key` = `value` may not be set in any session's metadata (the message
// of "meta-too-large"), or nullopt.
std::optional<std::string> refuse_meta_entry(std::string_view key, std::string_view value);
// Why it may not be set in `meta` (entries and bytes), or nullopt.
std::optional<std::string> refuse_meta_growth(const Meta& meta, const std::string& key, std::string_view value);

// The message of a creation or MetaSet refused for the budget.
std::string budget_refusal();

// Whether the record `id` can cost `wanted` bytes within the budget, dropping
// exited records if need be.
bool has_room(const ledger::Ledger& ledger, const std::string& id, std::size_t wanted);
// Makes room for the record `id` to cost `wanted` bytes: drops exited records
// other than `id`, oldest end first, until the budget holds. Drops nothing and
// returns false when even dropping them all would not do.
bool make_room(ledger::Ledger& ledger, const std::string& id, std::size_t wanted);

// Cuts a name, working directory or metadata that an older daemon let grow past
// the caps: a name or working directory over its cap goes, and of the metadata
// the entries that fit the caps are kept in key order. True when it cut.
bool cut_to_caps(std::optional<std::string>& name, std::optional<std::string>& cwd, Meta& meta);

// Brings a ledger loaded from disk within the bounds: records whose id is over
// its cap are dropped, the others cut to the caps; then, while the ledger is
// over the budget, exited records go oldest end first and then Running ones
// oldest start first (a loaded Running record is either lost at a fresh start
// or replaced by its adopted session at a handoff). Logs one line naming `path`
// when it changed anything, and returns whether it did.
bool bring_within_bounds(ledger::Ledger& ledger, std::string_view path);

}  // namespace quorl::daemon::limits
