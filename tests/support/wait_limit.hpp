// Waits in the tests only guard against a hang: they end as soon as what they
// wait for happens. The sanitizer trees run every process, the daemons the
// tests start included, several times slower, so there the limits grow.
#pragma once

#include <chrono>

#ifndef QUORL_TEST_WAIT_SCALE
#define QUORL_TEST_WAIT_SCALE 1
#endif

namespace quorl::test {

inline constexpr int wait_scale = QUORL_TEST_WAIT_SCALE;

// `limit` as this tree's hang guard.
template <class Rep, class Period>
constexpr auto wait_limit(std::chrono::duration<Rep, Period> limit) {
  return limit * wait_scale;
}

}  // namespace quorl::test
