// Interned styles and hyperlinks of one screen. A cell names its style + link
// pair by a 32-bit id; every id other than 0 is reference-counted and its entry
// is recycled when the last cell, cursor or saved state lets go of it, so the
// table tracks the live set however many distinct styles stream through.
// Knows nothing of rows or cursors: its users retain and release.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vtcore/row_pool.hpp"
#include "vtcore/style.hpp"

namespace quorl::vtcore {

// What a cell id stands for: the rendition and the hyperlink (0 = none).
struct StyleKey {
  Style style{};
  std::uint32_t link = 0;
  friend bool operator==(const StyleKey&, const StyleKey&) = default;
};
static_assert(sizeof(StyleKey) == 20);

struct Hyperlink {
  std::string id;   // explicit OSC 8 id; empty when the link has none
  std::string uri;
};

class StyleTable {
 public:
  static constexpr std::uint32_t default_id = 0;  // Style{} without link; never counted
  static constexpr std::uint32_t no_link = 0;

  StyleTable();

  // The id of `key` with one more reference. Throws std::bad_alloc before
  // changing anything when the table cannot grow.
  std::uint32_t acquire(const StyleKey& key);
  // One more reference (or `n` more) to an id that is already held.
  void retain(std::uint32_t id) noexcept;
  void retain(std::uint32_t id, std::uint32_t n) noexcept {
    if (id != default_id) entries_[id].refs += n;
  }
  void release(std::uint32_t id) noexcept { release(id, 1); }
  // Gives up `n` references at once (n >= 1, at most the id's count).
  void release(std::uint32_t id, std::uint32_t n) noexcept;
  // release(id, count) of each run, the ids other than default_id and at most
  // max_runs of them. The entries, and then the slots of those that go, are
  // fetched all at once: the styles of a row leaving the history are mostly
  // cold, and one after the other each cost two trips to memory.
  struct Run {
    std::uint32_t id;
    std::uint32_t count;
  };
  static constexpr std::size_t max_runs = 32;
  void release(std::span<const Run> runs) noexcept;
  [[nodiscard]] const StyleKey& get(std::uint32_t id) const { return entries_[id].key; }

  // Links: the same scheme, keyed by (id, uri). Style entries hold references
  // to their link, and so does a cursor inside a hyperlink.
  // no_link once the live links would take more than max_link_bytes.
  std::uint32_t acquire_link(std::string_view id, std::string_view uri);
  // Every cell of a large screen can name a link of its own and only history
  // rows are ever trimmed: past this much link text and bookkeeping a new
  // link is not made, and its text prints without one.
  static constexpr std::size_t max_link_bytes = std::size_t{16} << 20;
  void retain_link(std::uint32_t link) noexcept;
  void release_link(std::uint32_t link) noexcept;
  [[nodiscard]] const Hyperlink& link(std::uint32_t link) const { return links_[link].value; }

  [[nodiscard]] std::size_t live_styles() const { return live_styles_; }
  [[nodiscard]] std::size_t live_links() const { return live_links_; }
  [[nodiscard]] std::uint32_t refs(std::uint32_t id) const { return entries_[id].refs; }
  // Bytes held for live entries, links and the index: what the table costs
  // beyond its fixed part.
  // Checked on every line feed: kept inline.
  [[nodiscard]] std::size_t bytes() const {
    // Index nodes of the link map cost about four words each.
    return live_styles_ * sizeof(Entry) + slots_.size() * sizeof(Slot) +
           live_links_ * (sizeof(LinkEntry) + 4 * sizeof(void*)) + link_bytes_;
  }

  // Recounts the chains and free lists; true when consistent. For tests.
  [[nodiscard]] bool check_invariants() const;

 private:
  // 32 bytes, so that no entry straddles two cache lines: most of them are
  // cold when a history row gives its styles up.
  struct alignas(32) Entry {
    StyleKey key{};
    std::uint32_t refs = 0;       // 0 = free
    std::uint32_t next_free = 0;  // next in the free list while free
    std::uint32_t hash = 0;       // of the key while live: finds its slot without rehashing
  };
  // Open addressing with linear probing; the stored hash spares a visit to the
  // entry on a mismatch and lets deletion shift slots back without rehashing.
  struct Slot {
    std::uint32_t id = 0;  // 0 = empty
    std::uint32_t hash = 0;
  };
  struct LinkEntry {
    Hyperlink value;
    std::uint32_t refs = 0;
    std::uint32_t next_free = 0;
  };
  // What a live link costs besides its text, counted against max_link_bytes:
  // its entry and index node, and the style entry and slots of the cell style
  // that names it. On a screen of short links this is most of their memory.
  static constexpr std::size_t link_overhead_bytes =
      sizeof(LinkEntry) + 4 * sizeof(void*) + sizeof(Entry) + 4 * sizeof(Slot);

  static std::uint32_t hash(const StyleKey& key) noexcept;
  static std::uint64_t hash_link(std::string_view id, std::string_view uri) noexcept;
  void grow_slots();  // may throw; the table stays valid
  void erase_slot(std::uint32_t id, std::uint32_t hash) noexcept;
  void free_entry(std::uint32_t id) noexcept;  // its last reference went

  // A history of colours makes both arrays large and reads them at random.
  std::vector<Entry, ArrayAllocator<Entry, ArrayPages::huge>> entries_;  // entries_[0] is the default style
  std::vector<Slot, ArrayAllocator<Slot, ArrayPages::huge>> slots_;     // size is a power of two, at most 5/8 full
  std::uint32_t free_head_ = 0;       // 0 = no free entry
  // Ids recently acquired with their hashes, by the low bits of the hash: a
  // pen that comes back is found without a probe into the slots, which miss
  // the cache in a table that a full history of colours has grown. Checked
  // against the entry, whose hash is compared first so that a style not seen
  // lately reads no entry.
  std::array<Slot, 16> recent_{};
  std::size_t live_styles_ = 0;

  std::vector<LinkEntry> links_;      // links_[0] is "no link"
  std::unordered_multimap<std::uint64_t, std::uint32_t> link_index_;
  std::uint32_t free_link_head_ = 0;
  std::size_t live_links_ = 0;
  std::size_t link_bytes_ = 0;
};

}  // namespace quorl::vtcore
