/*
 * Maps kebab-case command and argument names to wire keys by turning each hyphen into an
 * underscore.
 */
#include "quorl/command_table.hpp"

namespace quorl::quorl_cli {

std::string wire_name(std::string_view cli_name) {
  std::string out(cli_name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace quorl::quorl_cli
