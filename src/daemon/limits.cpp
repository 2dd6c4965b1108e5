/*
 * Checks session records against fixed size caps. record_bytes and ledger_bytes estimate a
 * record's JSON size from per-record and per-entry frame constants plus encoded string sizes.
 * has_room and make_room test or free budget space for one id by counting every other record.
 * make_room frees space only by dropping exited records. bring_within_bounds trims a loaded
 * ledger: it drops over-long ids, cuts fields, then drops exited and then running records by age.
 * ClampLog clamps terminal sizes under a mutex and logs at most one line per interval.
 */
#include "daemon/limits.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json_string.hpp"
#include "base/log.hpp"
#include "proto/debug_text.hpp"

namespace quorl::daemon::limits {
namespace {

using proto::control::SessionState;

// std::clamp needs its lower bound not above its upper one, so `max` must be at least 1; 0 becomes
// 1 and max_cols + 5 becomes max_cols.
std::uint16_t between(std::uint16_t v, std::uint16_t max) { return std::clamp<std::uint16_t>(v, 1, max); }

std::string size_text(TermSize s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

std::string cap_text(std::string_view what, std::size_t cap, std::size_t got) {
  return std::string(what) + " is capped at " + std::to_string(cap) + " bytes (this one has " +
         std::to_string(got) + ")";
}

std::size_t optional_text_bytes(const std::optional<std::string>& text) {
  return text ? base::json_string_size(*text) : 0;  // null is in the frame
}

// An entry's size is its fixed frame plus the JSON-encoded sizes of key and value, so escaping
// counts.
std::size_t meta_entry_bytes(std::string_view key, std::string_view value) {
  return meta_entry_frame_bytes + base::json_string_size(key) + base::json_string_size(value);
}

bool is_exited(const SessionInfo& record) { return record.state.kind() == SessionState::Kind::Exited; }

// Ids of the records that may go for the budget, first to go first: exited
// ones by the end of their session, then (when `running_too`) Running ones by
// their start; ties by id.
std::vector<std::string> drop_order(const ledger::Ledger& ledger, const std::string* keep, bool running_too) {
  std::vector<const SessionInfo*> candidates;
  for (const auto& [id, record] : ledger) {
    if (keep != nullptr && id == *keep) continue;
    if (is_exited(record) || running_too) candidates.push_back(&record);
  }
  // The key puts exited records first, since false sorts before true. Exited records go by end
  // time, with a missing end counted as 0; running ones go by start. Exited at 5 and 3 plus
  // running created at 1 gives 3, 5, then the running one.
  std::ranges::sort(candidates, [](const SessionInfo* a, const SessionInfo* b) {
    const auto key = [](const SessionInfo* r) {
      return std::tuple(!is_exited(*r), is_exited(*r) ? r->exited_at_ms.value_or(0) : r->created_at_ms,
                        std::string_view(r->id));
    };
    return key(a) < key(b);
  });
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto* r : candidates) ids.push_back(r->id);
  return ids;
}

}  // namespace

TermSize clamp_size(TermSize asked) noexcept {
  return {.cols = between(asked.cols, max_cols), .rows = between(asked.rows, max_rows)};
}

TermSize ClampLog::clamp(std::string_view id, TermSize asked) noexcept {
  const TermSize got = clamp_size(asked);
  // Raising 0 to 1 is no clamp worth a line.
  if (asked.cols <= max_cols && asked.rows <= max_rows) return got;
  try {
    std::uint64_t unlogged = 0;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // The first clamp always logs because no last line exists yet. Within `interval` of the last
      // line, a clamp is only counted.
      if (last_line_ && now - *last_line_ < interval) {
        ++unlogged_;
        return got;
      }
      last_line_ = now;
      // The suppressed count is taken and reset under the lock, so the next logged line reports
      // each skipped clamp once. Formatting and logging happen after the lock is released.
      unlogged = std::exchange(unlogged_, 0);
    }
    std::string line = "quorl-sessiond: terminal size " + size_text(asked) + " for session " +
                       proto::control::quote_text(id) + " clamped to " + size_text(got);
    if (unlogged != 0) line += " (" + std::to_string(unlogged) + " earlier clamp(s) not logged)";
    base::log_line(line);
  } catch (...) {
    // A lost log line is no reason to lose the clamp.
  }
  return got;
}

// An absent name or cwd adds nothing here, because its null is already part of record_frame_bytes.
std::size_t record_bytes(const SessionInfo& record) {
  std::size_t n = record_frame_bytes + base::json_string_size(record.id) + optional_text_bytes(record.name) +
                  optional_text_bytes(record.cwd);
  for (const auto& [key, value] : record.meta) n += meta_entry_bytes(key, value);
  return n;
}

std::size_t ledger_bytes(const ledger::Ledger& ledger) {
  std::size_t n = 2;  // "[]"
  for (const auto& [id, record] : ledger) n += record_bytes(record);
  return n;
}

// Checks run in order id, name, cwd, and only the first breach is reported. New ids are held to
// new_id_max_bytes, while loaded ledgers are held to id_max_bytes.
std::optional<std::string> refuse_oversized_spec(const proto::control::SessionSpec& spec) {
  if (spec.id.size() > new_id_max_bytes) return cap_text("a session id", new_id_max_bytes, spec.id.size());
  if (spec.name && spec.name->size() > name_max_bytes) {
    return cap_text("a session name", name_max_bytes, spec.name->size());
  }
  if (spec.cwd && spec.cwd->size() > cwd_max_bytes) {
    return cap_text("a working directory", cwd_max_bytes, spec.cwd->size());
  }
  return std::nullopt;
}

std::optional<std::string> refuse_meta_entry(std::string_view key, std::string_view value) {
  if (key.size() <= meta_key_max_bytes && value.size() <= meta_value_max_bytes) return std::nullopt;
  return "meta key is capped at " + std::to_string(meta_key_max_bytes) + " bytes and value at " +
         std::to_string(meta_value_max_bytes) + " bytes";
}

// Replacing an existing key never trips the entry cap. The byte sum leaves out that key's old
// value: replacing "a":"xx" with "a":"y" in a map holding only it counts 2 bytes.
std::optional<std::string> refuse_meta_growth(const Meta& meta, const std::string& key, std::string_view value) {
  const auto old = meta.find(key);
  if (old == meta.end() && meta.size() >= meta_max_entries) {
    return "meta is capped at " + std::to_string(meta_max_entries) + " entries per session";
  }
  std::size_t bytes = key.size() + value.size();
  for (const auto& [k, v] : meta) {
    if (k != key) bytes += k.size() + v.size();
  }
  if (bytes > meta_max_bytes) {
    return "meta is capped at " + std::to_string(meta_max_bytes) + " bytes of keys and values per session";
  }
  return std::nullopt;
}

std::string budget_refusal() {
  return "session records are capped at " + std::to_string(records_budget_bytes) +
         " bytes in all, and live sessions leave no room";
}

namespace {

// The bytes of every record but `id`, and how many of them exited records hold.
struct Tally {
  std::size_t others = 2;  // "[]"
  std::size_t droppable = 0;
};

// `id`'s own record is left out, so `wanted` takes the place of its current bytes.
Tally tally_others(const ledger::Ledger& ledger, const std::string& id) {
  Tally t;
  for (const auto& [rid, record] : ledger) {
    if (rid == id) continue;
    const std::size_t bytes = record_bytes(record);
    t.others += bytes;
    if (is_exited(record)) t.droppable += bytes;
  }
  return t;
}

}  // namespace

bool has_room(const ledger::Ledger& ledger, const std::string& id, std::size_t wanted) {
  const Tally t = tally_others(ledger, id);
  // Asks whether `wanted` would fit if every other exited record were dropped; nothing is removed.
  return t.others - t.droppable + wanted <= records_budget_bytes;
}

bool make_room(ledger::Ledger& ledger, const std::string& id, std::size_t wanted) {
  Tally t = tally_others(ledger, id);
  // When `wanted` fits already, nothing is dropped.
  if (t.others + wanted <= records_budget_bytes) return true;
  // This check guarantees the loop below reaches a fit before it runs out of exited records.
  if (t.others - t.droppable + wanted > records_budget_bytes) return false;
  // `id` is excluded, so the record being grown or added is never dropped to make room for itself.
  for (const auto& drop : drop_order(ledger, &id, /*running_too=*/false)) {
    const auto it = ledger.find(drop);
    t.others -= record_bytes(it->second);
    ledger.erase(it);
    if (t.others + wanted <= records_budget_bytes) break;
  }
  return true;
}

// An oversized name or cwd is removed whole, not truncated. Meta entries are kept in key order
// while they fit, and each later entry that breaks a cap is erased.
bool cut_to_caps(std::optional<std::string>& name, std::optional<std::string>& cwd, Meta& meta) {
  bool cut = false;
  if (name && name->size() > name_max_bytes) {
    name.reset();
    cut = true;
  }
  if (cwd && cwd->size() > cwd_max_bytes) {
    cwd.reset();
    cut = true;
  }
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (auto it = meta.begin(); it != meta.end();) {
    const std::size_t more = it->first.size() + it->second.size();
    const bool fits = !refuse_meta_entry(it->first, it->second) && entries < meta_max_entries &&
                      bytes + more <= meta_max_bytes;
    if (fits) {
      ++entries;
      bytes += more;
      ++it;
    } else {
      it = meta.erase(it);
      cut = true;
    }
  }
  return cut;
}

bool bring_within_bounds(ledger::Ledger& ledger, std::string_view path) {
  std::size_t cut = 0;
  std::size_t dropped = 0;
  for (auto it = ledger.begin(); it != ledger.end();) {
    auto& record = it->second;
    // A record whose id is too long is dropped rather than cut, since the id is its map key.
    if (record.id.size() > id_max_bytes) {
      it = ledger.erase(it);
      ++dropped;
      continue;
    }
    if (cut_to_caps(record.name, record.cwd, record.meta)) ++cut;
    ++it;
  }
  std::size_t total = ledger_bytes(ledger);
  if (total > records_budget_bytes) {
    // Running records are candidates here too, because a loaded ledger may hold only running ones.
    // They go after every exited record, oldest start first.
    for (const auto& id : drop_order(ledger, nullptr, /*running_too=*/true)) {
      const auto it = ledger.find(id);
      total -= record_bytes(it->second);
      ledger.erase(it);
      ++dropped;
      if (total <= records_budget_bytes) break;
    }
  }
  // One log line sums up every change, and the caller rewrites the file only when this returns
  // true.
  if (cut == 0 && dropped == 0) return false;
  base::log_line("quorl-sessiond: brought ledger " + std::string(path) + " within bounds: " + std::to_string(cut) +
                 " record(s) cut to the caps, " + std::to_string(dropped) + " record(s) dropped (records are capped at " +
                 std::to_string(records_budget_bytes) + " bytes in all, ids at " + std::to_string(id_max_bytes) +
                 " bytes)");
  return true;
}

}  // namespace quorl::daemon::limits
