// Replay order: reset, palette, colour overrides, the primary screen under an
// active alternate screen, modes, mouse event mode, alternate-screen reset,
// home, the active screen's rows, terminal extras, screen extras, cursor.
// Formatting choices: a cell style is written only when it changes (reset plus
// the full style); pen and hyperlink are closed before each line break, so the
// receiver never bleeds a background while it scrolls and every row's bytes
// stand alone, so a replay over the cap can leave out whole history rows. When
// even the screens without history exceed the cap, the rows are written with
// less: first without hyperlinks, then without colours and attributes. Their
// text, combining marks included, is never left out.
// One pass into one buffer sized up front; plain cells are copied without a
// call per cell.
#include "vtcore/formatter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "base/utf8.hpp"
#include "vtcore/row_pool.hpp"

namespace quorl::vtcore {

namespace {

// Storage from this size on is a mapping of its own, aligned and advised for
// huge pages: a replay of a long history is written front to back into fresh
// memory, and each 4 KiB page faulted in costs 10 µs or more on a virtual
// machine, where one 2 MiB page costs about as much as a few dozen of them.
constexpr std::size_t mapped_from = std::size_t{256} << 10;

// In front of the bytes: the length of the mapping that holds them, 0 for a
// heap block. As large as malloc's alignment, so the bytes keep it.
struct alignas(alignof(std::max_align_t)) StorageHeader {
  std::size_t mapped;
};

StorageHeader* header_of(char* data) { return reinterpret_cast<StorageHeader*>(data) - 1; }

// The length of a mapping for `capacity` bytes: whole huge pages.
std::size_t mapping_length(std::size_t capacity) {
  return (sizeof(StorageHeader) + capacity + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
}

// The last mapping given back, up to `spare_max_bytes`, kept for the next
// replay of a long history: fresh memory is zeroed by the kernel as it is
// first touched, and on a virtual machine a 2 MiB page took about a
// millisecond, as long as writing the replay into it. Any thread may hand a
// mapping back (the daemon's writers do), so the slot is atomic.
constexpr std::size_t spare_max_bytes = 2 * huge_page_bytes;
std::atomic<StorageHeader*> spare_mapping{nullptr};

void unmap(StorageHeader* header) noexcept { ::munmap(header, header->mapped); }

// Mapped storage for at least `capacity` bytes; `capacity` becomes what it holds.
char* map_storage(std::size_t& capacity) {
  const std::size_t length = mapping_length(capacity);
  StorageHeader* header = spare_mapping.exchange(nullptr);
  if (header != nullptr && header->mapped < length) {
    unmap(header);
    header = nullptr;
  }
  if (header == nullptr) {
    char* aligned = map_huge_aligned(length);
    if (aligned == nullptr) throw std::bad_alloc();
    header = reinterpret_cast<StorageHeader*>(aligned);
    header->mapped = length;
  }
  capacity = header->mapped - sizeof(StorageHeader);
  return reinterpret_cast<char*>(header + 1);
}

void deallocate(char* data) noexcept {
  if (data == nullptr) return;
  StorageHeader* header = header_of(data);
  if (header->mapped == 0) {
    std::free(header);
  } else if (header->mapped > spare_max_bytes) {
    unmap(header);
  } else if (StorageHeader* older = spare_mapping.exchange(header)) {
    unmap(older);
  }
}

}  // namespace

ByteBuffer::~ByteBuffer() { deallocate(data_); }

void ByteBuffer::grow(std::size_t more) {
  std::size_t cap = capacity_ == 0 ? 4096 : capacity_;
  while (cap - size_ < more) cap *= 2;
  reserve(cap);
}

bool ByteBuffer::grow_mapping_in_place(std::size_t total) {
  StorageHeader* header = header_of(data_);
  const std::size_t length = mapping_length(total);
  // Only where the addresses after it are free: the mapping stays where it
  // is, aligned, and nothing is copied.
  if (::mremap(header, header->mapped, length, 0) == MAP_FAILED) return false;
  advise_page_size(reinterpret_cast<char*>(header) + header->mapped, length - header->mapped, true);
  header->mapped = length;
  capacity_ = length - sizeof(StorageHeader);
  return true;
}

void ByteBuffer::reserve(std::size_t total) {
  if (total <= capacity_) return;
  // Below the mapped size the storage is a heap block, which may grow in place.
  if (total < mapped_from) {
    void* grown = std::realloc(data_ == nullptr ? nullptr : header_of(data_), sizeof(StorageHeader) + total);
    if (grown == nullptr) throw std::bad_alloc();
    auto* header = static_cast<StorageHeader*>(grown);
    header->mapped = 0;
    data_ = reinterpret_cast<char*>(header + 1);
    capacity_ = total;
    return;
  }
  if (data_ != nullptr && header_of(data_)->mapped != 0 && grow_mapping_in_place(total)) return;
  std::size_t capacity = total;
  char* moved = map_storage(capacity);
  if (size_ != 0) std::memcpy(moved, data_, size_);
  deallocate(data_);
  data_ = moved;
  capacity_ = capacity;
}

void ByteBuffer::append(std::string_view bytes) {
  char* p = room(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::append_number(std::uint32_t v) {
  char* p = room(10);
  commit(std::to_chars(p, p + 10, v).ptr);
}

void ByteBuffer::erase(std::size_t from, std::size_t to) {
  // An empty buffer has no storage, and memmove may not be given null.
  if (to < size_) std::memmove(data_ + from, data_ + to, size_ - to);
  size_ -= to - from;
}

char* ByteBuffer::release() {
  char* p = data_;
  if (size_ == 0) {
    deallocate(p);
    p = nullptr;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  return p;
}

void ByteBuffer::dispose(char* released) noexcept { deallocate(released); }

namespace {

constexpr std::string_view st = "\x1b\\";
constexpr std::string_view link_close = "\x1b]8;;\x1b\\";

// ---- SGR --------------------------------------------------------------------------

// Long enough for every parameter of a style at once.
constexpr std::size_t sgr_max = 128;

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The decimal forms of 0 to 255, every number a colour is written with: the
// digits, then their count in the fourth byte.
constexpr auto byte_decimals = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    auto& t = table[v];
    std::size_t n = 0;
    if (v >= 100) t[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t[n++] = static_cast<char>('0' + v / 10 % 10);
    t[n++] = static_cast<char>('0' + v % 10);
    t[3] = static_cast<char>(n);
  }
  return table;
}();

// Writes all four bytes of the entry (the room for a style has plenty to
// spare) and steps past the digits.
char* put_number(char* p, std::uint8_t v) {
  std::memcpy(p, byte_decimals[v].data(), 4);
  return p + byte_decimals[v][3];
}

// How one colour slot is written. Palette entries 0-15 of the foreground and
// background take the short forms (30-37/90-97, 40-47/100-107): terminals that
// brighten bold text do so only for those, and they are shorter. The underline
// colour has no short form.
struct ColorSlot {
  std::string_view extended;  // 38, 48 or 58, for ;5;n and ;2;r;g;b
  std::uint8_t basic = 0;     // first parameter of entries 0-7, 0 for none
  std::uint8_t bright = 0;    // first parameter of entries 8-15
};
constexpr ColorSlot fg_slot{.extended = "38", .basic = 30, .bright = 90};
constexpr ColorSlot bg_slot{.extended = "48", .basic = 40, .bright = 100};
constexpr ColorSlot underline_slot{.extended = "58"};

char* put_color(char* p, const ColorSlot& slot, Color c) {
  *p++ = ';';
  if (c.kind == ColorKind::Palette) {
    if (slot.basic != 0 && c.index() < 16) {
      return put_number(p, static_cast<std::uint8_t>(c.index() < 8 ? slot.basic + c.index()
                                                                     : slot.bright + c.index() - 8));
    }
    p = put(p, slot.extended);
    p = put(p, ";5;");
    return put_number(p, c.index());
  }
  p = put(p, slot.extended);
  p = put(p, ";2;");
  p = put_number(p, c.r);
  *p++ = ';';
  p = put_number(p, c.g);
  *p++ = ';';
  return put_number(p, c.b);
}

// The parameters of a style after a leading reset, each preceded by ';'.
char* put_style_params(char* p, const Style& s) {
  if (s.has(Bold)) p = put(p, ";1");
  if (s.has(Faint)) p = put(p, ";2");
  if (s.has(Italic)) p = put(p, ";3");
  switch (s.underline) {
    case Underline::None: break;
    case Underline::Single: p = put(p, ";4"); break;
    case Underline::Double: p = put(p, ";4:2"); break;
    case Underline::Curly: p = put(p, ";4:3"); break;
    case Underline::Dotted: p = put(p, ";4:4"); break;
    case Underline::Dashed: p = put(p, ";4:5"); break;
  }
  if (s.has(Blink)) p = put(p, ";5");
  if (s.has(Inverse)) p = put(p, ";7");
  if (s.has(Invisible)) p = put(p, ";8");
  if (s.has(Strikethrough)) p = put(p, ";9");
  if (s.has(Overline)) p = put(p, ";53");
  if (!s.fg.is_none()) p = put_color(p, fg_slot, s.fg);
  if (!s.bg.is_none()) p = put_color(p, bg_slot, s.bg);
  if (!s.underline_color.is_none()) p = put_color(p, underline_slot, s.underline_color);
  return p;
}

// A cell's style: ESC [ 0 ; ... m, the reset and the whole style in one sequence.
void append_cell_style(ByteBuffer& out, const Style& s) {
  char* p = out.room(sgr_max);
  p = put(p, "\x1b[0");
  p = put_style_params(p, s);
  *p++ = 'm';
  out.commit(p);
}

// The pen of the screen extras: ESC [0m, then the attributes when there are any.
void append_pen(ByteBuffer& out, const Style& s) {
  char* p = out.room(sgr_max + 4);
  p = put(p, "\x1b[0m");
  if (!s.is_default()) {
    p = put(p, "\x1b[");
    char* params = p;
    p = put_style_params(p, s);
    std::memmove(params, params + 1, static_cast<std::size_t>(p - params - 1));  // no leading ';'
    p[-1] = 'm';
  }
  out.commit(p);
}

// ---- Colours ------------------------------------------------------------------------

void append_rgb(ByteBuffer& out, Rgb c) {
  constexpr char hex[] = "0123456789abcdef";
  char* p = out.room(13);
  p = put(p, "rgb:");
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    *p++ = hex[v >> 4];
    *p++ = hex[v & 0xF];
    *p++ = '/';
  }
  out.commit(p - 1);
}

void emit_colors(ByteBuffer& out, const ColorState& colors) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    if (!colors.mask.test(i)) continue;
    out.append("\x1b]4;");
    out.append_number(i);
    out.append(';');
    append_rgb(out, colors.palette[i]);
    out.append(st);
  }
  const std::pair<std::string_view, const DynamicColorState*> overrides[] = {
      {"\x1b]10;", &colors.foreground}, {"\x1b]11;", &colors.background}, {"\x1b]12;", &colors.cursor}};
  for (const auto& [prefix, state] : overrides) {
    if (!state->override_color) continue;
    out.append(prefix);
    append_rgb(out, *state->override_color);
    out.append(st);
  }
}

// ---- Rows ---------------------------------------------------------------------------

// What of the cells the rows carry besides their text, from most to least.
enum class Detail : std::uint8_t { Full, NoLinks, TextOnly };

void append_link_open(ByteBuffer& out, const Hyperlink& link) {
  out.append("\x1b]8;");
  if (!link.id.empty()) {
    out.append("id=");
    out.append(link.id);
  }
  out.append(';');
  out.append(link.uri);
  out.append(st);
}

// One past the row's last cell that shows something: a code point, or (unless
// only text is written) a style, such as the background an erase leaves; 0 for
// a row that shows nothing. Most rows end in a stretch of empty cells: eight
// are looked at a round.
std::uint16_t shown_end(const Row& row, std::uint16_t cols, Detail detail) {
  const Cell* cells = row.cells.get();
  const std::uint64_t shown = detail == Detail::TextOnly ? cell_cp_bits : cell_cp_bits | ~std::uint64_t{0} << 32;
  std::uint16_t end = cols;
  while (end >= 8 && (cell_bits_or(cells + end - 8, 8) & shown) == 0) end -= 8;
  while (end > 0 && (std::bit_cast<std::uint64_t>(cells[end - 1]) & shown) == 0) --end;
  return end;
}

// Writes the text of eight cells and returns true when each is an ASCII
// character or empty (a space), in style `style`, without combining marks and
// no part of a wide character: most of a history. Writes nothing of use
// otherwise. `out` has room for eight bytes.
bool put_eight_ascii(const Cell* cells, std::uint32_t style, char* out) noexcept {
  // Of a cell's low word only the code point's low seven bits and the
  // protection bit may be set; its high word is the style.
  constexpr auto free_bits = static_cast<std::uint32_t>(0x7F | cell_protect_bit);
#if defined(__SSE2__)
  const __m128i a = load_two_cells(cells), b = load_two_cells(cells + 2), c = load_two_cells(cells + 4),
                d = load_two_cells(cells + 6);
  const auto s = static_cast<int>(style);
  const __m128i want = _mm_set_epi32(s, 0, s, 0);
  const __m128i checked = _mm_set_epi32(-1, static_cast<int>(~free_bits), -1, static_cast<int>(~free_bits));
  const __m128i off = _mm_or_si128(_mm_or_si128(_mm_xor_si128(a, want), _mm_xor_si128(b, want)),
                                   _mm_or_si128(_mm_xor_si128(c, want), _mm_xor_si128(d, want)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(off, checked), _mm_setzero_si128())) != 0xFFFF) return false;
  // Each cell's character alone, then packed down to one byte a cell.
  const __m128i low = _mm_set_epi32(0, 0x7F, 0, 0x7F);
  const __m128i ab = _mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low));
  const __m128i cd = _mm_packs_epi32(_mm_and_si128(c, low), _mm_and_si128(d, low));
  const __m128i words = _mm_packus_epi16(ab, cd);
  __m128i bytes = _mm_packus_epi16(words, words);
  bytes = _mm_or_si128(bytes, _mm_and_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi8(' ')));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  return true;
#else
  const std::uint64_t want = std::uint64_t{style} << 32;
  std::uint64_t words[8];
  std::memcpy(words, static_cast<const void*>(cells), sizeof words);
  std::uint64_t off = 0;
  for (const std::uint64_t w : words) off |= (w ^ want) & ~std::uint64_t{free_bits};
  if (off != 0) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto ch = static_cast<char>(words[i] & 0x7F);
    out[i] = ch == 0 ? ' ' : ch;
  }
  return true;
#endif
}

// A row's cells up to its last written one, starting and ending in the default
// pen with no link open.
void emit_row(ByteBuffer& out, const Row& row, std::uint16_t end, const StyleTable& styles, Detail detail) {
  const Cell* cells = row.cells.get();
  std::uint32_t current = StyleTable::default_id;
  std::uint32_t link = StyleTable::no_link;
  std::uint16_t c = 0;
  while (c < end) {
    // A run of cells in the current style goes straight into the buffer.
    char* p = out.room(static_cast<std::size_t>(end - c) * 4);
    // Eight cells at a time while they are plain; after eight that are not,
    // eight are taken one by one before the next try.
    std::uint16_t single_until = c;
    for (; c < end; ++c) {
      if (c >= single_until && end - c >= 8) {
        if (put_eight_ascii(cells + c, current, p)) {
          p += 8;
          c += 7;
          continue;
        }
        single_until = static_cast<std::uint16_t>(c + 8);
      }
      const Cell cell = cells[c];
      if (cell.width_class() == Width::SpacerTail) continue;
      if (cell.style != current || cell.grapheme) break;
      if (cell.cp < 0x80) {
        *p++ = cell.cp == 0 ? ' ' : static_cast<char>(cell.cp);
      } else {
        p += base::encode_utf8(cell.cp, p);
      }
    }
    out.commit(p);
    if (c == end) break;

    const Cell cell = cells[c];
    if (cell.style != current) {
      const StyleKey& key = styles.get(cell.style);
      if (detail != Detail::TextOnly && key.style != styles.get(current).style) append_cell_style(out, key.style);
      if (detail == Detail::Full && key.link != link) {
        if (link != StyleTable::no_link) out.append(link_close);
        if (key.link != StyleTable::no_link) append_link_open(out, styles.link(key.link));
        link = key.link;
      }
      current = cell.style;
    }
    if (cell.grapheme) {
      // The base character and what combines with it.
      const std::u32string_view extra = row.grapheme(c);
      char* q = out.room(4 + extra.size() * 4);
      q += base::encode_utf8(cell.cp, q);
      for (char32_t cp : extra) q += base::encode_utf8(cp, q);
      out.commit(q);
      ++c;
    }
  }
  if (link != StyleTable::no_link) out.append(link_close);
  if (detail != Detail::TextOnly && !styles.get(current).style.is_default()) out.append("\x1b[0m");
}

void append_csi(ByteBuffer& out, std::uint16_t n, char final) {
  out.append("\x1b[");
  out.append_number(n);
  out.append(final);
}

// A row as emit_row writes it, then the empty cells after its text that show
// a style (what an erase in a background colour leaves): erased again in that
// style, as the program did, not filled with spaces that would become text.
void emit_shown_row(ByteBuffer& out, const Row& row, std::uint16_t cols, const StyleTable& styles, Detail detail) {
  const std::uint16_t text = shown_end(row, cols, Detail::TextOnly);
  if (text != 0) emit_row(out, row, text, styles, detail);
  if (detail == Detail::TextOnly) return;
  const std::uint16_t end = shown_end(row, cols, detail);
  const Cell* cells = row.cells.get();
  std::uint16_t c = text;
  // The cursor stands past a wide character's second cell.
  if (c < end && cells[c].width_class() == Width::SpacerTail) ++c;
  // A cell one wide, or the one a wide character left at the margin when it
  // went on to the next row.
  const auto single = [](const Cell& cell) {
    return cell.width_class() == Width::Narrow || cell.width_class() == Width::SpacerHead;
  };
  // The background an erase would have left in the cell, if any.
  const auto erased_bg = [&](const Cell& cell) -> std::optional<Color> {
    if (!single(cell)) return std::nullopt;
    const StyleKey& key = styles.get(cell.style);
    if (key.style.bg == Color{} || key.link != StyleTable::no_link) return std::nullopt;
    return key.style.bg;
  };
  bool styled = false;
  std::uint16_t skipped = 0;
  while (c < end) {
    // Runs by background alone: an erase keeps nothing else of the pen.
    const std::optional<Color> bg = erased_bg(cells[c]);
    std::uint16_t run = 1;
    while (c + run < end && erased_bg(cells[c + run]) == bg) ++run;
    if (!bg) {
      skipped = static_cast<std::uint16_t>(skipped + run);
    } else {
      if (skipped != 0) append_csi(out, skipped, 'C');
      Style erased;
      erased.bg = *bg;
      append_cell_style(out, erased);
      append_csi(out, run, 'X');  // erases without moving the cursor
      skipped = run;              // passed over only if another erase follows
      styled = true;
    }
    c = static_cast<std::uint16_t>(c + run);
  }
  if (styled) out.append("\x1b[0m");
}

// A long history is megabytes of cells that are not in any cache, and a row
// is found only through the ring: the rows this far ahead are asked for while
// the current one is written, whole, since finding its text's end reads all
// of it.
constexpr std::size_t prefetch_rows = 4;

// Writes one screen's rows from the row `first` on (earlier history rows left
// out), one CR LF between rows: T - 1 of them for the T rows written. Stops
// early, returning false, once `out` holds more than `cap` bytes.
bool emit_screen_content(ByteBuffer& out, const Screen& screen, std::size_t first, Detail detail,
                         std::size_t cap) {
  const RowStore& store = screen.store();
  const StyleTable& styles = store.styles();
  const std::uint16_t cols = store.cols();
  const std::size_t total = store.total();
  for (std::size_t i = first; i < total; ++i) {
    if (i != first) out.append("\r\n");
    if (i + prefetch_rows < total) {
      const char* ahead = reinterpret_cast<const char*>(store.at(i + prefetch_rows).cells.get());
      for (std::size_t b = 0; b < std::size_t{cols} * sizeof(Cell); b += 64) __builtin_prefetch(ahead + b);
    }
    emit_shown_row(out, store.at(i), cols, styles, detail);
    if (out.size() > cap) return false;
  }
  return true;
}

// The oldest of the newest history rows that take at most `room` bytes at
// `detail`, each with its line break; the history's end when none does. Looks
// at no more rows than fit, one at a time.
std::size_t newest_history_within(const Screen& screen, Detail detail, std::size_t room) {
  const RowStore& store = screen.store();
  ByteBuffer row_bytes;
  std::size_t first = store.history();
  std::size_t used = 0;
  while (first > 0) {
    row_bytes.erase(0, row_bytes.size());
    emit_shown_row(row_bytes, store.at(first - 1), store.cols(), store.styles(), detail);
    const std::size_t bytes = row_bytes.size() + 2;
    if (bytes > room - used) break;
    used += bytes;
    --first;
  }
  return first;
}

// ---- Extras, modes, cursor ----------------------------------------------------------

void emit_screen_extras(ByteBuffer& out, const Screen& screen) {
  const Cursor& c = screen.cursor();
  append_pen(out, c.pen);
  if (c.link != StyleTable::no_link) append_link_open(out, screen.store().styles().link(c.link));
  if (c.protect) out.append("\x1b[1\"q");
  if (screen.kitty.current() != 0) {
    out.append("\x1b[=");
    out.append_number(screen.kitty.current());
    out.append(";1u");
  }
  constexpr char slot_intermediate[] = {'(', ')', '*', '+'};
  for (std::size_t i = 0; i < 4; ++i) {
    const Charset set = c.charsets.g[i];
    if (set == Charset::Utf8) continue;
    out.append('\x1b');
    out.append(slot_intermediate[i]);
    out.append(set == Charset::Ascii ? 'B' : set == Charset::British ? 'A' : '0');
  }
  switch (c.charsets.gl) {
    case CharsetSlot::G1: out.append('\x0e'); break;
    case CharsetSlot::G2: out.append("\x1bn"); break;
    case CharsetSlot::G3: out.append("\x1bo"); break;
    case CharsetSlot::G0: break;
  }
  switch (c.charsets.gr) {
    case CharsetSlot::G1: out.append("\x1b~"); break;
    case CharsetSlot::G3: out.append("\x1b|"); break;
    case CharsetSlot::G0:
    case CharsetSlot::G2: break;
  }
}

void emit_pair(ByteBuffer& out, std::uint32_t a, std::uint32_t b, char final) {
  out.append("\x1b[");
  out.append_number(a);
  out.append(';');
  out.append_number(b);
  out.append(final);
}

void emit_terminal_extras(ByteBuffer& out, const Terminal& t) {
  const Region& r = t.region();
  if (r.top != 0 || r.bottom + 1 != t.rows()) emit_pair(out, r.top + 1u, r.bottom + 1u, 'r');
  if (r.left != 0 || r.right + 1 != t.cols()) emit_pair(out, r.left + 1u, r.right + 1u, 's');
  out.append("\x1b[3g");
  for (std::uint16_t c = 0; c < t.cols(); ++c) {
    if (!t.tabs().is_set(c)) continue;
    out.append("\x1b[");
    out.append_number(c + 1u);
    out.append("G\x1bH");
  }
  if (t.modify_other_keys_numeric()) out.append("\x1b[>4;2m");
}

void emit_cursor(ByteBuffer& out, std::uint32_t row, std::uint32_t col) { emit_pair(out, row + 1, col + 1, 'H'); }

Mode mouse_event_mode(MouseEvent e) {
  switch (e) {
    case MouseEvent::X10: return Mode::MouseX10;
    case MouseEvent::Normal: return Mode::MouseNormal;
    case MouseEvent::Button: return Mode::MouseButton;
    case MouseEvent::Any:
    case MouseEvent::None: break;
  }
  return Mode::MouseAny;
}

void emit_mode(ByteBuffer& out, const ModeInfo& info, bool on) {
  out.append(info.ansi ? "\x1b[" : "\x1b[?");
  out.append_number(info.number);
  out.append(on ? 'h' : 'l');
}

bool selects_mouse_events(Mode m) {
  return m == Mode::MouseX10 || m == Mode::MouseNormal || m == Mode::MouseButton || m == Mode::MouseAny;
}

void emit_modes(ByteBuffer& out, const Terminal& t) {
  if (!t.modes().is_default(Mode::Enable132Columns))
    emit_mode(out, mode_info(Mode::Enable132Columns), t.modes().get(Mode::Enable132Columns));
  const bool has_mouse = t.mouse_event() != MouseEvent::None;
  const Mode mouse_mode = mouse_event_mode(t.mouse_event());
  for (const ModeInfo& info : mode_table) {
    if (info.mode == Mode::Enable132Columns) continue;
    if (has_mouse && info.mode == mouse_mode) continue;
    // With mouse reporting off, a mode left set (1000 after 1002 was reset)
    // would switch reporting back on in the receiver: the client would send
    // clicks to a program that no longer asks for them.
    if (!has_mouse && selects_mouse_events(info.mode)) continue;
    // Origin mode waits for the final cursor (see format_replay).
    if (info.mode == Mode::Origin) continue;
    if (!t.modes().is_default(info.mode)) emit_mode(out, info, t.modes().get(info.mode));
    // Many terminals (tmux and screen among them) know the keypad's mode only
    // by its ESC form: without it the keypad's keys would reach a program that
    // asked for application keys as digits.
    if (info.mode == Mode::KeypadApplication && t.modes().get(info.mode)) out.append("\x1b=");
  }
  if (has_mouse) emit_mode(out, mode_info(mouse_mode), true);
}

// Whether the receiver's cursor can be left waiting to wrap as ours is: by
// printing the character under it again. Not over a cell an erase emptied
// while the wait stayed: every erase ends the wait, and the save and restore
// of the cursor that would keep it would change the saved cursor.
// The column of the character a waiting cursor stands after: a wide one
// begins a column before the cursor.
std::uint16_t waited_cell(const Screen& screen) {
  const Cursor& c = screen.cursor();
  const Row& row = screen.store().active(c.row);
  return c.col > 0 && row.cells[c.col].width_class() == Width::SpacerTail ? c.col - 1 : c.col;
}

bool can_wait_to_wrap(const Screen& screen) {
  return screen.cursor().pending_wrap && screen.may_wait_at(screen.cursor().row, screen.cursor().col);
}

// Leaves the receiver's cursor waiting to wrap at (row, col), as ours is: only
// printing into the last column does that, so the character there is printed
// again in its place, with its style and link, with insert mode off for the
// moment when it is on (`insert_on`). Called after every sequence that moves
// the cursor (a move ends the wait) and before the pen and the character sets
// (which keep it), so the receiver's sets are still those the text was
// written in.
void emit_waiting_wrap(ByteBuffer& out, const Screen& screen, std::uint32_t row, std::uint32_t col, bool insert_on,
                       Detail detail) {
  const Row& cells = screen.store().active(screen.cursor().row);
  const std::uint16_t at = waited_cell(screen);
  col -= screen.cursor().col - at;
  emit_cursor(out, row, col);
  if (insert_on) out.append("\x1b[4l");
  const Cell cell = cells.cells[at];
  const StyleTable& styles = screen.store().styles();
  const StyleKey& key = styles.get(cell.style);
  if (detail != Detail::TextOnly && !key.style.is_default()) append_cell_style(out, key.style);
  const bool linked = detail == Detail::Full && key.link != StyleTable::no_link;
  if (linked) append_link_open(out, styles.link(key.link));
  char* p = out.room(4 + (cell.grapheme ? cells.grapheme(at).size() * 4 : 0));
  p += base::encode_utf8(cell.cp, p);
  if (cell.grapheme) {
    for (char32_t cp : cells.grapheme(at)) p += base::encode_utf8(cp, p);
  }
  out.commit(p);
  if (linked) out.append(link_close);
  if (insert_on) out.append("\x1b[4h");
}

// The screen's saved cursor (ESC 7, 1048, entering the alternate screen), for
// a program that restores it later: its place, pen, protection and origin
// mode are set, saved with ESC 7 and set back. Not its character sets, which
// no sequence puts back to the initial UTF-8 ones once others were designated,
// nor a wait to wrap. Called before the margins are set: the place is saved as
// it is, also when margins set since would hold it elsewhere, and with full
// margins it is the same counted from the origin or not.
void emit_saved_cursor(ByteBuffer& out, const SavedCursor& saved) {
  if (saved.origin) out.append("\x1b[?6h");
  emit_cursor(out, saved.row, saved.col);
  append_pen(out, saved.pen);
  out.append(saved.protect ? "\x1b[1\"q\x1b" "7\x1b[0\"q" : "\x1b[0\"q\x1b" "7");
  if (saved.origin) out.append("\x1b[?6l");
  if (!saved.pen.is_default()) out.append("\x1b[0m");
}

// Room for the common case at once: every row full of narrow characters.
std::size_t size_hint(const Terminal& t) {
  std::size_t rows = t.screen().store().total();
  if (t.alternate_active()) rows += t.primary().store().total();
  return 4096 + rows * (static_cast<std::size_t>(t.cols()) + 2);
}

}  // namespace

namespace {

// The replay at `detail` with the primary's history from row `first` on.
// Stops early, returning false, once `out` holds more than `cap` bytes.
bool write_replay(const Terminal& t, ByteBuffer& out, Detail detail, std::size_t first, std::size_t cap) {
  out.reserve(out.size() + size_hint(t));
  out.append("\x1b" "c\x1b[3J");
  emit_colors(out, t.colors());

  // Only the primary screen has history; where its rows go depends on which
  // screen is active.
  const Screen& primary = t.primary();
  // Entering the alternate screen below with 1049 saves the primary's cursor
  // (a wait to wrap and origin mode included); 47 and 1047, which come first
  // in the modes, do not, so a cursor saved before them is written as the
  // active screen's is.
  const bool entry_saves = t.modes().get(Mode::AltScreenSaveCursorClear) && !t.modes().get(Mode::AltScreenLegacy) &&
                           !t.modes().get(Mode::AltScreen);
  const bool origin_saved_on_entry = entry_saves && primary.saved.has_value() && primary.saved->origin;
  if (t.alternate_active()) {
    if (!emit_screen_content(out, primary, first, detail, cap)) return false;
    if (!entry_saves && primary.saved) emit_saved_cursor(out, *primary.saved);
    // No mode is in force yet, and the margins are the full screen's.
    if (origin_saved_on_entry) out.append("\x1b[?6h");
    if (can_wait_to_wrap(primary)) {
      emit_waiting_wrap(out, primary, primary.cursor().row, primary.cursor().col, /*insert_on=*/false, detail);
      emit_screen_extras(out, primary);
    } else {
      emit_screen_extras(out, primary);
      emit_cursor(out, primary.cursor().row, primary.cursor().col);
    }
  }
  emit_modes(out, t);
  if (t.alternate_active()) {
    if (origin_saved_on_entry) out.append("\x1b[?6l");
    // The pen, G0 and protection are put back: the primary's G1-G3 stay in
    // force on the alternate screen, whose extras can only add to them.
    // Entering the alternate screen cleared it in the primary's background
    // on a terminal that erases in the pen's colour.
    out.append("\x1b[0m\x0f\x1b}\x1b[2J");
    if (primary.cursor().protect) out.append("\x1b[0\"q");
    const Charset g0 = primary.cursor().charsets.g[0];
    if (g0 == Charset::British || g0 == Charset::DecSpecial) out.append("\x1b(B");
  }

  out.append("\x1b[H");
  const Screen& active = t.screen();
  if (!emit_screen_content(out, active, t.alternate_active() ? 0 : first, detail, cap)) return false;
  const bool saved_cursor = active.saved.has_value();
  if (saved_cursor) emit_saved_cursor(out, *active.saved);
  emit_terminal_extras(out, t);
  const bool waiting_wrap = can_wait_to_wrap(active);
  if (!waiting_wrap && !saved_cursor) emit_screen_extras(out, active);

  std::uint32_t row = active.cursor().row;
  std::uint32_t col = active.cursor().col;
  if (t.modes().get(Mode::Origin)) {
    // Set only now: setting it homes the receiver's cursor, which would lose
    // the primary's cursor saved by 1049 above and shift the tab stops written
    // by column inside left and right margins.
    out.append("\x1b[?6h");
    row = row >= t.region().top ? row - t.region().top : 0;
    col = col >= t.region().left ? col - t.region().left : 0;
  }
  if (waiting_wrap) {
    emit_waiting_wrap(out, active, row, col, t.modes().get(Mode::Insert), detail);
    emit_screen_extras(out, active);
  } else {
    emit_cursor(out, row, col);
    if (saved_cursor) emit_screen_extras(out, active);
  }
  return out.size() <= cap;
}

}  // namespace

void format_replay(const Terminal& t, ByteBuffer& out, std::size_t cap) {
  constexpr std::size_t no_cap = std::numeric_limits<std::size_t>::max();
  const std::size_t start = out.size();
  // The common case in one pass: everything fits.
  if (write_replay(t, out, Detail::Full, 0, cap)) return;
  // Leave out the fewest oldest history rows, which the receiver would have
  // scrolled into its history, that bring the replay within the cap; when the
  // replay without any history is still over it, write the rows with less.
  // Every attempt stops at the cap, so a screen whose full replay would take
  // gigabytes never takes more than the cap and one row.
  const std::size_t history = t.primary().store().history();
  for (const Detail detail : {Detail::Full, Detail::NoLinks, Detail::TextOnly}) {
    out.erase(start, out.size());
    if (!write_replay(t, out, detail, history, cap)) continue;
    const std::size_t first = newest_history_within(t.primary(), detail, cap - out.size());
    if (first == history) return;
    out.erase(start, out.size());
    write_replay(t, out, detail, first, no_cap);
    return;
  }
  // Not even the text of the screens fits. It is written whole all the same
  // (the caller decides what to do with a replay over its limit): text is
  // never left out.
  out.erase(start, out.size());
  write_replay(t, out, Detail::TextOnly, history, no_cap);
}

}  // namespace quorl::vtcore
