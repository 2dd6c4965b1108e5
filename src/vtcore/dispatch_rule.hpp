// The shape of the ESC and CSI dispatch tables: rules keyed by final byte and
// intermediates, sorted at compile time, found through a direct index on the
// final byte; and the warning lines that rules write. Family files (csi_*.hpp,
// esc_dispatch.hpp) hold the rule functions; they see the handler concept and
// the collected sequence, never a terminal.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "vtcore/handler.hpp"
#include "vtcore/log.hpp"
#include "vtcore/sequence.hpp"

namespace quorl::vtcore {

inline constexpr std::uint8_t any_count = 0xFF;

// One row of a dispatch table. The rule's sequence has `max_params`
// parameters at most, or `text` is written with its rendering; a rule without
// `fn` only writes `text`. `fn` gets `text` for its own invalid forms.
template <class H>
struct Rule {
  using Fn = void (*)(H&, const Sequence&, std::string_view text);
  std::uint32_t key;
  std::string_view mnemonic;
  std::uint8_t max_params;
  std::string_view text;
  Fn fn;
};

// Rules sorted by key, and for each final byte 0x30-0x7E the first rule with it.
template <class H, std::size_t N>
struct RuleTable {
  std::array<Rule<H>, N> rules;
  std::array<std::uint8_t, 0x80 - 0x30 + 1> first;  // first[f - 0x30] .. first[f - 0x30 + 1]

  [[nodiscard]] constexpr const Rule<H>* find(std::uint32_t key) const {
    const std::uint8_t final = static_cast<std::uint8_t>(key >> 24);
    if (final < 0x30 || final > 0x7F) return nullptr;
    const Rule<H>* begin = rules.data() + first[final - 0x30];
    const Rule<H>* end = rules.data() + first[final - 0x30 + 1];
    // Exact form first; the "any other intermediates" rule sorts last.
    for (const Rule<H>* r = begin; r != end; ++r)
      if (r->key == key) return r;
    if (begin != end && (end - 1)->key == (key | any_intermediates)) return end - 1;
    return nullptr;
  }
};

template <class H, std::size_t N>
constexpr RuleTable<H, N> make_rule_table(std::array<Rule<H>, N> rules) {
  std::ranges::sort(rules, {}, &Rule<H>::key);
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (rules[i].key == rules[i + 1].key) throw "two dispatch rules with one key";
  RuleTable<H, N> t{rules, {}};
  std::size_t i = 0;
  for (unsigned f = 0x30; f <= 0x80; ++f) {
    while (i < N && (rules[i].key >> 24) < f) ++i;
    t.first[f - 0x30] = static_cast<std::uint8_t>(i);
  }
  if (N > 255 || (N != 0 && ((rules[0].key >> 24) < 0x30 || (rules[N - 1].key >> 24) > 0x7E)))
    throw "dispatch rule outside the final-byte range";
  return t;
}

// The rows of several groups as one array, for make_rule_table.
template <class T, std::size_t... N>
constexpr auto concat_rules(const std::array<T, N>&... parts) {
  std::array<T, (N + ...)> out{};
  std::size_t i = 0;
  ((std::ranges::copy(parts, out.begin() + static_cast<std::ptrdiff_t>(i)), i += N), ...);
  return out;
}

// ---- Lines ----------------------------------------------------------------------

// "warning(stream): " text and the CSI rendering.
template <Handler H>
void warn_csi(H& h, std::string_view text, const Sequence& s, LogLevel level = LogLevel::Warning) {
  h.log().line(level, "stream", [&](LogMessage& m) {
    m.append(text);
    append_csi_rendering(m, s);
  });
}

// "warning(stream): " text and the ESC rendering.
template <Handler H>
void warn_esc(H& h, std::string_view text, const Sequence& s) {
  h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
    m.append(text);
    append_esc_rendering(m, s);
  });
}

// "warning(stream): " text and a number in decimal.
template <Handler H>
void warn_number(H& h, std::string_view text, std::uint64_t value) {
  h.log().line(LogLevel::Warning, "stream", [&](LogMessage& m) {
    m.append(text);
    m.append_decimal(value);
  });
}

}  // namespace quorl::vtcore
