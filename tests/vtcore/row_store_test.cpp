// The row store: appending, erasing the oldest rows, rotating a region and
// resizing, with every style reference accounted for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/dump.hpp"
#include "vtcore/row_store.hpp"

namespace quorl::vtcore {
namespace {

std::vector<std::string> all_rows(const RowStore& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.total(); ++i) out.push_back(test::row_text(s, i));
  return out;
}

// Writes `text` into active row r with a style of its own per character.
void write(RowStore& s, std::uint16_t r, std::string_view text) {
  for (std::uint16_t c = 0; c < text.size(); ++c) {
    StyleKey key;
    key.style.fg = Color::palette(static_cast<std::uint8_t>(text[c]));
    Cell cell{};
    cell.cp = static_cast<std::uint8_t>(text[c]);
    cell.style = s.styles().acquire(key);
    s.put(s.active(r), c, cell);
  }
}

TEST(RowStoreTest, PushEraseAndRecycle) {
  RowStore s(4, 2);
  write(s, 0, "a");
  write(s, 1, "b");
  for (int i = 0; i < 20; ++i) {  // grows the ring past its first capacity
    s.push_row(0);
    write(s, 1, std::string(1, static_cast<char>('c' + i)));
  }
  EXPECT_EQ(s.history(), 20u);
  EXPECT_EQ(all_rows(s).front(), "a");
  s.erase_history(18);
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"s", "t", "u", "v"}));
  EXPECT_EQ(s.styles().live_styles(), 4u);
  s.erase_history(100);  // clamped to the history
  EXPECT_EQ(s.history(), 0u);
  EXPECT_EQ(s.styles().live_styles(), 2u);
  EXPECT_TRUE(s.check_invariants());
}

TEST(RowStoreTest, ErasingCellsGivesUpEachStyleOncePerCell) {
  // Runs of one style across the 64-cell blocks a row is looked at in, a
  // style coming back after others, single cells, default cells between.
  struct Case {
    const char* name;
    std::string row;  // a letter per cell is its style; '.' the default
    std::uint16_t from, to;
  };
  const std::string wide = std::string(70, 'a') + std::string(3, 'b') + "c" + std::string(60, '.') + "abab" +
                           std::string(12, 'd');
  const std::vector<Case> cases = {
      {"whole row", wide, 0, 150},
      {"across the first block's end", wide, 60, 75},
      {"from inside a run to the end", wide, 65, 150},
      {"one cell", wide, 73, 74},
      {"only default cells", wide, 80, 130},
      {"alternating, short row", "abababababa.a", 1, 12},
      {"all one style", std::string(150, 'e'), 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowStore s(static_cast<std::uint16_t>(c.row.size()), 1);
    std::map<char, std::uint32_t> ids;
    for (std::uint16_t col = 0; col < c.row.size(); ++col) {
      if (c.row[col] == '.') continue;
      StyleKey key;
      key.style.fg = Color::palette(static_cast<std::uint8_t>(c.row[col]));
      Cell cell{};
      cell.cp = 'x';
      cell.style = ids[c.row[col]] = s.styles().acquire(key);
      s.put(s.active(0), col, cell);
    }
    s.clear(s.active(0), c.from, c.to, StyleTable::default_id);
    std::size_t live = 0;
    for (const auto& [letter, id] : ids) {
      std::uint32_t kept = 0;
      for (std::size_t col = 0; col < c.row.size(); ++col) kept += c.row[col] == letter && (col < c.from || col >= c.to);
      if (kept != 0) {
        EXPECT_EQ(s.styles().refs(id), kept) << letter;
        ++live;
      }
    }
    EXPECT_EQ(s.styles().live_styles(), live);
    EXPECT_TRUE(s.check_invariants());
    s.clear(s.active(0), 0, static_cast<std::uint16_t>(c.row.size()), StyleTable::default_id);
    EXPECT_EQ(s.styles().live_styles(), 0u);
  }
}

TEST(RowStoreTest, RotateRegions) {
  struct Case {
    const char* name;
    bool up;
    std::uint16_t top, bottom, n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"up by one", true, 0, 4, 1, {"1", "2", "3", "4", ""}},
      {"up inside", true, 1, 3, 1, {"0", "2", "3", "", "4"}},
      {"up past the height clears", true, 1, 3, 9, {"0", "", "", "", "4"}},
      {"down by two", false, 0, 4, 2, {"", "", "0", "1", "2"}},
      {"down inside", false, 2, 4, 1, {"0", "1", "", "2", "3"}},
      {"up by two of four: two cycles", true, 0, 3, 2, {"2", "3", "", "", "4"}},
      {"down by two of four: two cycles", false, 1, 4, 2, {"0", "", "", "1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowStore s(3, 5);
    for (std::uint16_t r = 0; r < 5; ++r) write(s, r, std::to_string(r));
    if (c.up) {
      s.rotate_up(c.top, c.bottom, c.n, 0);
    } else {
      s.rotate_down(c.top, c.bottom, c.n, 0);
    }
    EXPECT_EQ(all_rows(s), c.want);
    EXPECT_TRUE(s.check_invariants());
  }
}

// A tall region rotated by every count, with the active rows starting at every
// place in the ring (so the region lies in one piece or wraps around the
// ring's end): the rows move as a list of their texts would.
TEST(RowStoreTest, RotationsMatchAModelWhereverTheRingStarts) {
  constexpr std::uint16_t rows = 24;
  constexpr std::uint16_t top = 2;
  constexpr std::uint16_t bottom = rows - 2;
  constexpr std::size_t h = bottom - top + 1;
  for (std::size_t start = 0; start < 2 * rows; start += 3) {
    for (const bool up : {true, false}) {
      for (std::uint16_t n = 1; n <= h + 1; ++n) {
        SCOPED_TRACE(testing::Message() << "start " << start << (up ? " up " : " down ") << n);
        RowStore s(4, rows);
        for (std::size_t i = 0; i < start; ++i) {  // each round moves the ring's start by one
          s.push_row(0);
          s.erase_history(1);
        }
        std::vector<std::string> want;
        for (std::uint16_t r = 0; r < rows; ++r) {
          write(s, r, std::to_string(r));
          want.push_back(std::to_string(r));
        }
        const std::size_t k = std::min<std::size_t>(n, h);
        const auto first = want.begin() + top;
        const auto end = first + static_cast<std::ptrdiff_t>(h);
        if (up) {
          std::rotate(first, first + static_cast<std::ptrdiff_t>(k), end);
          std::fill(end - static_cast<std::ptrdiff_t>(k), end, "");
          s.rotate_up(top, bottom, n, 0);
        } else {
          std::rotate(first, end - static_cast<std::ptrdiff_t>(k), end);
          std::fill(first, first + static_cast<std::ptrdiff_t>(k), "");
          s.rotate_down(top, bottom, n, 0);
        }
        EXPECT_EQ(all_rows(s), want);
        ASSERT_TRUE(s.check_invariants());
      }
    }
  }
}

TEST(RowStoreTest, ResizeDropsAndAppends) {
  RowStore s(6, 3);
  write(s, 0, "abcdef");
  write(s, 1, "gh");
  s.resize(3, 2, 1);  // drop the blank last row, then narrow: nothing goes to history
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"abc", "gh"}));
  EXPECT_EQ(s.styles().live_styles(), 5u);  // d, e, f released
  s.resize(3, 4, 0);
  EXPECT_EQ(all_rows(s), (std::vector<std::string>{"abc", "gh", "", ""}));
  s.resize(3, 1, 0);
  EXPECT_EQ(s.history(), 3u);
  EXPECT_TRUE(s.check_invariants());
}

TEST(RowStoreTest, GraphemesFollowTheirCells) {
  RowStore s(6, 1);
  write(s, 0, "abc");
  s.add_grapheme(s.active(0), 1, U'\u0301');
  s.move_cells(s.active(0), 3, 0, 3);  // "abc" moves right by three
  EXPECT_EQ(test::row_text(s, 0), "   ab\u0301c");
  for (std::size_t i = 0; i < max_grapheme_extras + 5; ++i) s.add_grapheme(s.active(0), 5, U'\u0302');
  EXPECT_EQ(s.active(0).grapheme(5).size(), max_grapheme_extras);
  s.clear(s.active(0), 0, 6, 0);
  EXPECT_EQ(s.aside_bytes(), s.styles().bytes());
  EXPECT_TRUE(s.check_invariants());
}

TEST(RowStoreTest, ALongHistoryMovesIntoSlabsAndBackOnceTrimmed) {
  // 512 cells of 8 bytes: a slab holds 512 rows.
  constexpr std::uint16_t cols = 512;
  constexpr std::size_t per_slab = RowPool::slab_bytes / (cols * sizeof(Cell));
  RowStore s(cols, 4);
  s.expect_rows(1100);
  std::vector<std::string> want(4);
  for (int i = 0; i < 1000; ++i) {
    s.push_row(0);
    const std::string text = "row " + std::to_string(i);
    write(s, 3, text);
    want.push_back(text);
  }
  EXPECT_EQ(all_rows(s), want);
  EXPECT_TRUE(s.check_invariants());
  // All 1004 rows fill two slabs: those taken from the heap first went in too.
  EXPECT_EQ(s.slab_bytes(), 2 * RowPool::slab_bytes);
  static_assert(1004 <= 2 * per_slab);

  // Another width: every row gets a buffer of it, the old slabs go.
  s.resize(1000, 4, 0);
  EXPECT_EQ(all_rows(s), want);
  EXPECT_TRUE(s.check_invariants());
  EXPECT_EQ(s.slab_bytes(), 4 * RowPool::slab_bytes);  // 262 rows a slab

  // Trimmed far below: the rows left move back to the heap and the slabs go.
  s.erase_history(s.history() - 10);
  want.erase(want.begin(), want.end() - 14);
  EXPECT_EQ(all_rows(s), want);
  EXPECT_EQ(s.slab_bytes(), 0u);
  EXPECT_TRUE(s.check_invariants());

  // Growing again, the rows reuse the slabs' buffers after a trim.
  for (int i = 0; i < 600; ++i) s.push_row(0);
  EXPECT_GT(s.slab_bytes(), 0u);
  s.erase_history(300);
  for (int i = 0; i < 300; ++i) {
    s.push_row(0);
    write(s, 3, "again");
  }
  EXPECT_EQ(test::row_text(s, s.total() - 1), "again");
  EXPECT_EQ(test::row_text(s, s.total() - 2), "again");
  EXPECT_EQ(test::row_text(s, s.total() - 301), "");
  EXPECT_TRUE(s.check_invariants());
}

// Marks added to cells in any order, cells overwritten and moved, rows
// recycled: each cell keeps exactly its own marks, and the bytes counted for
// them are the bytes held.
TEST(RowStoreTest, GraphemesMatchAModelThroughEdits) {
  std::mt19937 rng(7);
  RowStore s(24, 2);
  std::map<std::uint16_t, std::u32string> model;  // marks of active row 1
  const auto expect_model = [&] {
    for (std::uint16_t c = 0; c < s.cols(); ++c) {
      const auto it = model.find(c);
      ASSERT_EQ(s.active(1).grapheme(c), it == model.end() ? std::u32string_view{} : it->second) << "col " << c;
    }
    ASSERT_TRUE(s.check_invariants());
  };
  for (int step = 0; step < 4000; ++step) {
    const auto col = static_cast<std::uint16_t>(rng() % s.cols());
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {  // a mark on a cell with text
        if (s.active(1).cells[col].cp == 0) {
          Cell cell{};
          cell.cp = 'a';
          s.put(s.active(1), col, cell);
          model.erase(col);
        }
        const auto cp = static_cast<char32_t>(0x300 + rng() % 16);
        s.add_grapheme(s.active(1), col, cp);
        if (model[col].size() < max_grapheme_extras) model[col] += cp;
        break;
      }
      case 3: {  // the cell overwritten
        Cell cell{};
        cell.cp = 'b';
        s.put(s.active(1), col, cell);
        model.erase(col);
        break;
      }
      case 4: {  // cells moved within the row
        const auto to = static_cast<std::uint16_t>(rng() % s.cols());
        const auto n = static_cast<std::uint16_t>(1 + rng() % (s.cols() - std::max(col, to)));
        s.move_cells(s.active(1), to, col, n);
        std::map<std::uint16_t, std::u32string> moved;
        for (const auto& [c, cps] : model) {
          const bool from_src = c >= col && c < col + n;
          const bool under_dst = c >= to && c < to + n;
          if (from_src) moved[static_cast<std::uint16_t>(c + to - col)] = cps;
          else if (!under_dst) moved[c] = cps;
        }
        model = moved;
        break;
      }
      case 5:
        if (rng() % 8 == 0) {  // the row goes into history and comes back, recycled
          s.push_row(0);
          s.push_row(0);
          s.erase_history(s.history() - 1);
          s.recycle_oldest_row(0);
          model.clear();
        }
        break;
    }
    expect_model();
  }
}

}  // namespace
}  // namespace quorl::vtcore
