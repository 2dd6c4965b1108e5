// `meta set|get`: writes or reads a session's metadata.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/expected.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"

namespace quorl::quorl_session::commands {

struct MetaSet {
  std::string id;
  cli::KeyValue kv;  // already split at the first "="
};
struct MetaGet {
  std::string id;
};
using MetaCommand = std::variant<MetaSet, MetaGet>;

struct MetaArgs {
  MetaCommand command;
};

extern const cli::CommandSpec meta_command;

MetaArgs read_meta_args(const cli::Matches& matches);
expected<std::uint8_t, CommandError> run_meta(const cli::GlobalOptions& globals,
                                              const MetaArgs& args);

}  // namespace quorl::quorl_session::commands
