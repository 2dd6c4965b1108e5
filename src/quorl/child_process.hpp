// Runs one program without a shell and collects its standard output while draining
// its standard error, so a child that writes more than a pipe holds never blocks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "quorl/cli_error.hpp"

namespace quorl::quorl_cli {

struct ChildOutcome {
  // The exit status, or the signal's number for a child ended by a signal.
  int status = 0;
  std::string standard_output;
};

// Variables that replace any of the same name in the child's environment, which is
// otherwise this process's own.
using EnvOverride = std::pair<std::string_view, std::string_view>;

// `argv` includes the program name as its first element. Standard input is inherited.
expected<ChildOutcome, PlatformError> run_and_capture(const char* path,
                                                      std::span<const std::string> argv,
                                                      std::span<const EnvOverride> env);

}  // namespace quorl::quorl_cli
