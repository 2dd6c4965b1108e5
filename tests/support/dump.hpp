// Text views of a screen for assertions: one string per row with trailing
// blanks dropped, wide spacer cells skipped and grapheme extras appended.
#pragma once

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "vtcore/screen.hpp"

namespace quorl::test {

using base::append_utf8;

inline std::string row_text(const vtcore::RowStore& store, std::size_t index) {
  const vtcore::Row& row = store.at(index);
  std::string out;
  int end = store.cols();
  while (end > 0 && row.cells[end - 1].cp == 0) --end;
  for (int c = 0; c < end; ++c) {
    const vtcore::Cell& cell = row.cells[c];
    if (cell.width_class() == vtcore::Width::SpacerTail) continue;
    if (cell.cp == 0) {
      out += ' ';
      continue;
    }
    append_utf8(out, cell.cp);
    for (char32_t cp : row.grapheme(static_cast<std::uint16_t>(c))) append_utf8(out, cp);
  }
  return out;
}

// Active rows only.
inline std::vector<std::string> active_text(const vtcore::Screen& screen) {
  std::vector<std::string> rows;
  const auto& store = screen.store();
  for (std::size_t i = store.history(); i < store.total(); ++i) rows.push_back(row_text(store, i));
  return rows;
}

inline std::vector<std::string> history_text(const vtcore::Screen& screen) {
  std::vector<std::string> rows;
  const auto& store = screen.store();
  for (std::size_t i = 0; i < store.history(); ++i) rows.push_back(row_text(store, i));
  return rows;
}

}  // namespace quorl::test
