/*
 * Implements `ls`. read_ls_args turns the json and all flags into LsArgs. run_ls then sends List
 * or ListAll, takes the sessions out of the matching reply, and prints them either as one compact
 * JSON line or as tab-separated text from listing_lines. A failed request or a mismatched reply is
 * returned before anything is printed.
 */
#include "cli/commands/ls.hpp"

#include "cli/daemon_client/client.hpp"
#include "proto/json.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::OptionSpec options[] = {
    {.name = "json"},
    {.name = "all", .help = "Include exited sessions (full ledger view via `ListAll`)"},
};

using proto::control::SessionInfo;
using proto::control::SessionState;

// Moves the sessions vector out of either ListOk or ListAllOk, consuming the reply.
constexpr auto sessions_of = [](auto&& list_reply) { return std::move(list_reply.sessions); };

}  // namespace

constinit const cli::CommandSpec ls_command{
    .name = "ls",
    .about = "List sessions",
    .options = options,
    .run = cli::entry<read_ls_args, run_ls>,
};

LsArgs read_ls_args(const cli::Matches& matches) {
  return LsArgs{.json = matches.flag("json"), .all = matches.flag("all")};
}

expected<std::uint8_t, CommandError> run_ls(const cli::GlobalOptions& globals, const LsArgs& args) {
  auto reply = request_once(globals, args.all ? ControlMsg(ControlMsg::ListAll{})
                                                          : ControlMsg(ControlMsg::List{}));
  // Each request has its own answer; the other list reply counts as unexpected.
  auto sessions = args.all ? expect_reply<ControlMsg::ListAllOk>(std::move(reply)).map(sessions_of)
                           : expect_reply<ControlMsg::ListOk>(std::move(reply)).map(sessions_of);
  if (!sessions) return unexpected(std::move(sessions.error()));
  const std::string text =
      args.json ? proto::control::sessions_to_json_compact(*sessions) + "\n" : listing_lines(*sessions);
  return print_result(text);
}

std::string listing_lines(std::span<const SessionInfo> sessions) {
  std::string out;
  for (const SessionInfo& s : sessions) {
    out += s.id;
    out += '\t';
    // Only an Exited state shows its code, and every other state prints as "running". For example,
    // exit code 2 prints "exited(2)".
    if (const auto* exited = std::get_if<SessionState::Exited>(&s.state.value)) {
      out += "exited(" + std::to_string(exited->code) + ")";
    } else {
      out += "running";
    }
    out += "\tpid=" + std::to_string(s.pid);
    out += "\tclients=" + std::to_string(s.attached_clients);
    out += '\t';
    // A missing name prints "-", so every line keeps five tab-separated columns, e.g.
    // "abc\trunning\tpid=42\tclients=1\t-".
    out += s.name ? *s.name : "-";
    out += '\n';
  }
  return out;
}

}  // namespace quorl::quorl_session::commands
