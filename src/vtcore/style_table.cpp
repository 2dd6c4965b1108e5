/*
 * Implements the interning that the style table declares. acquire hashes a key, tries the 16-slot
 * recent cache, then probes the linear-probing slot array; on a miss it takes an entry from the
 * free list or appends one, and grows the slots first when they would pass 5/8 full. Releases
 * count down, and an entry whose count reaches zero is erased from the slots by backward shift,
 * pushed on the free list, and gives back its link reference. Links follow the same scheme, with a
 * multimap from a 64-bit hash to link slots and a byte budget checked before a new link is made.
 */
#include "vtcore/style_table.hpp"

#include <array>
#include <cstring>

namespace quorl::vtcore {

namespace {
// Must stay a power of two: every probe masks indexes with size - 1.
constexpr std::size_t initial_slots = 64;

// FNV-1a over raw bytes, seeded with h so that several pieces chain into one hash.
std::uint64_t fnv1a(const void* data, std::size_t len, std::uint64_t h) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}
constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325ULL;
}  // namespace

// Entry 0 and link 0 are placeholders for default_id and no_link, so real ids start at 1.
StyleTable::StyleTable() : entries_(1), slots_(initial_slots), links_(1) {}

namespace {
// The two halves of a 64x64-bit product folded together: every input bit
// reaches the low bits the slots are chosen by, in one multiplication.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
}  // namespace

// The 20 key bytes are read as two words plus the link; the link is shifted into the second word,
// and the 64-bit result is folded to 32 bits.
std::uint32_t StyleTable::hash(const StyleKey& key) noexcept {
  // StyleKey has no padding (asserted by its size), so its bytes are its value.
  // Two independent multiplications rather than a chain: the hash is on the
  // way to every new pen's slot.
  std::uint64_t a, b;
  std::uint32_t c;
  std::memcpy(&a, &key, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&key) + 8, 8);
  std::memcpy(&c, reinterpret_cast<const char*>(&key) + 16, 4);
  const std::uint64_t h = fold_mul(a ^ 0xA0761D6478BD642FULL, 0xE7037ED1A0B428DBULL) ^
                          fold_mul(b ^ (std::uint64_t{c} << 21) ^ 0x8EBC6AF09C88C6E3ULL, 0x589965CC75374CC3ULL);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint64_t StyleTable::hash_link(std::string_view id, std::string_view uri) noexcept {
  std::uint64_t h = fnv1a(id.data(), id.size(), fnv_basis);
  // A separator byte keeps ("ab", "c") and ("a", "bc") from hashing alike.
  h = fnv1a("\0", 1, h);
  return fnv1a(uri.data(), uri.size(), h);
}

// Doubling keeps the size a power of two; stored hashes place each slot again without reading
// entries, and ids do not change, so entries_ and recent_ stay valid.
void StyleTable::grow_slots() {
  decltype(slots_) grown(slots_.size() * 2);
  const std::size_t mask = grown.size() - 1;
  for (const Slot& s : slots_) {
    if (s.id == 0) continue;
    std::size_t i = s.hash & mask;
    while (grown[i].id != 0) i = (i + 1) & mask;
    grown[i] = s;
  }
  slots_.swap(grown);
}

std::uint32_t StyleTable::acquire(const StyleKey& key) {
  // The default key is never stored or counted, so nothing is hashed for it.
  if (key == StyleKey{}) return default_id;
  const std::uint32_t h = hash(key);
  Slot& recent = recent_[h & (recent_.size() - 1)];
  // A cached id may since have been freed or reused for another key; the refs and key checks keep
  // such a stale hit from counting.
  if (recent.hash == h && recent.id != 0 && entries_[recent.id].refs != 0 && entries_[recent.id].key == key) {
    ++entries_[recent.id].refs;
    return recent.id;
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  // On a miss, i ends at the first empty slot of the run, where a new entry goes.
  for (; slots_[i].id != 0; i = (i + 1) & mask) {
    if (slots_[i].hash == h && entries_[slots_[i].id].key == key) {
      ++entries_[slots_[i].id].refs;
      recent = slots_[i];
      return slots_[i].id;
    }
  }
  // New entry: everything that can throw happens before it is linked.
  if ((live_styles_ + 1) * 8 > slots_.size() * 5) {
    grow_slots();
    mask = slots_.size() - 1;
    for (i = h & mask; slots_[i].id != 0; i = (i + 1) & mask) {
    }
  }
  std::uint32_t id = free_head_;
  if (id == 0) {
    // Twice the entries, or as many as the huge pages they come to take.
    if (entries_.size() == entries_.capacity())
      entries_.reserve(huge_array_room(2 * entries_.capacity() * sizeof(Entry)) / sizeof(Entry));
    entries_.emplace_back();
    id = static_cast<std::uint32_t>(entries_.size() - 1);
  } else {
    free_head_ = entries_[id].next_free;
  }
  // Nothing below can throw, so a failed reserve or growth leaves no half-made entry.
  Entry& e = entries_[id];
  e.key = key;
  e.refs = 1;
  e.hash = h;
  slots_[i] = {id, h};
  recent = slots_[i];
  ++live_styles_;
  // Each live entry holds one reference to its link, given back in free_entry.
  retain_link(key.link);
  return id;
}

void StyleTable::retain(std::uint32_t id) noexcept {
  if (id != default_id) ++entries_[id].refs;
}

// The id must be in the table: the search loop stops only when it finds it.
void StyleTable::erase_slot(std::uint32_t id, std::uint32_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].id != id) i = (i + 1) & mask;
  // Backward-shift deletion: pull later slots of the run into the hole when
  // their home position allows, so probes never need tombstones.
  for (std::size_t j = (i + 1) & mask; slots_[j].id != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    // A slot may fill the hole only when its home lies outside the wrapped range (i, j]. With mask
    // 7, i = 6, j = 1 and home 7: i > j and home > 6, so it stays, since slot 6 comes before its
    // home.
    const bool movable = (i <= j) ? (home <= i || home > j) : (home <= i && home > j);
    // Without a branch: whether a slot moves is as good as random.
    const std::size_t m = 0 - std::size_t{movable};
    const auto m32 = static_cast<std::uint32_t>(m);
    const Slot from = slots_[j];
    Slot& to = slots_[i];
    to.id = (from.id & m32) | (to.id & ~m32);
    to.hash = (from.hash & m32) | (to.hash & ~m32);
    i = (j & m) | (i & ~m);
  }
  slots_[i] = Slot{};
}

// n must not exceed the count: refs is unsigned and would wrap.
void StyleTable::release(std::uint32_t id, std::uint32_t n) noexcept {
  if (id == default_id) return;
  Entry& e = entries_[id];
  e.refs -= n;
  if (e.refs == 0) free_entry(id);
}

void StyleTable::release(std::span<const Run> runs) noexcept {
  for (const Run& r : runs) __builtin_prefetch(&entries_[r.id], 1);
  std::array<std::uint32_t, max_runs> gone;
  std::size_t n = 0;
  const std::size_t mask = slots_.size() - 1;
  // Decrements come first and freeing after, so the slot prefetches issued here can complete
  // before erase_slot reads them.
  for (const Run& r : runs) {
    Entry& e = entries_[r.id];
    e.refs -= r.count;
    if (e.refs == 0) {
      __builtin_prefetch(&slots_[e.hash & mask], 1);
      gone[n++] = r.id;
    }
  }
  for (std::size_t i = 0; i < n; ++i) free_entry(gone[i]);
}

// The link is read before the key is cleared, and released last, once the entry is back on the
// free list.
void StyleTable::free_entry(std::uint32_t id) noexcept {
  Entry& e = entries_[id];
  erase_slot(id, e.hash);
  const std::uint32_t link = e.key.link;
  e.key = StyleKey{};
  e.next_free = free_head_;
  free_head_ = id;
  --live_styles_;
  release_link(link);
}

std::uint32_t StyleTable::acquire_link(std::string_view id, std::string_view uri) {
  const std::uint64_t h = hash_link(id, uri);
  auto [first, last] = link_index_.equal_range(h);
  // Different (id, uri) pairs can share a hash, so the strings are compared.
  for (auto it = first; it != last; ++it) {
    LinkEntry& l = links_[it->second];
    if (l.value.id == id && l.value.uri == uri) {
      ++l.refs;
      return it->second;
    }
  }
  // The overhead of every live link, the new one included, counts with the new text; a refused
  // link changes nothing.
  if (link_bytes_ + (live_links_ + 1) * link_overhead_bytes + id.size() + uri.size() > max_link_bytes) {
    return no_link;
  }
  // The strings are built before any slot is taken, so a throw here leaves the table as it was.
  Hyperlink value{std::string(id), std::string(uri)};
  std::uint32_t slot = free_link_head_;
  if (slot == 0) {
    links_.emplace_back();
    slot = static_cast<std::uint32_t>(links_.size() - 1);
    // When the index insert throws, the appended entry is removed again.
    try {
      link_index_.emplace(h, slot);
    } catch (...) {
      links_.pop_back();
      throw;
    }
  } else {
    link_index_.emplace(h, slot);  // throws before the free list changes
    free_link_head_ = links_[slot].next_free;
  }
  link_bytes_ += value.id.size() + value.uri.size();
  links_[slot].value = std::move(value);
  links_[slot].refs = 1;
  ++live_links_;
  return slot;
}

void StyleTable::retain_link(std::uint32_t link) noexcept {
  if (link != no_link) ++links_[link].refs;
}

void StyleTable::release_link(std::uint32_t link) noexcept {
  if (link == no_link) return;
  LinkEntry& l = links_[link];
  if (--l.refs != 0) return;
  // The hash is recomputed from the stored strings to find this slot's node among others of the
  // same hash.
  const std::uint64_t h = hash_link(l.value.id, l.value.uri);
  auto [first, last] = link_index_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (it->second == link) {
      link_index_.erase(it);
      break;
    }
  }
  link_bytes_ -= l.value.id.size() + l.value.uri.size();
  l.value = Hyperlink{};  // gives the strings' memory back
  l.next_free = free_link_head_;
  free_link_head_ = link;
  --live_links_;
}

bool StyleTable::check_invariants() const {
  std::size_t used = 0;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.id == 0) continue;
    ++used;
    if (s.id >= entries_.size() || entries_[s.id].refs == 0 || hash(entries_[s.id].key) != s.hash ||
        entries_[s.id].hash != s.hash)
      return false;
    // Every slot between its home and itself is occupied (probes reach it).
    for (std::size_t k = s.hash & mask; k != i; k = (k + 1) & mask)
      if (slots_[k].id == 0) return false;
  }
  if (used != live_styles_) return false;
  std::size_t free_count = 0;
  for (std::uint32_t id = free_head_; id != 0; id = entries_[id].next_free) {
    if (entries_[id].refs != 0 || ++free_count > entries_.size()) return false;
  }
  // One more for entry 0, which is neither live nor on the free list.
  if (free_count + live_styles_ + 1 != entries_.size()) return false;
  std::size_t live_links = 0;
  // Index 0 is no_link and is skipped.
  for (std::size_t i = 1; i < links_.size(); ++i) live_links += links_[i].refs != 0;
  return live_links == live_links_ && link_index_.size() == live_links_;
}

}  // namespace quorl::vtcore
