/*
 * Implements the `history` command. The `history_command` entry runs read_history_args to turn the
 * chosen subcommand into a HistoryCommand, then run_history to send one control request. Status
 * sends GetHistoryEnabled and expects HistoryEnabled. On and off send SetHistoryEnabled and expect
 * SetHistoryEnabledOk. Either way the reply's `enabled` flag is printed as "on" or "off", and a
 * connection or reply error is passed back unchanged.
 */
#include "cli/commands/history.hpp"

#include "cli/daemon_client/client.hpp"

namespace quorl::quorl_session::commands {
namespace {

constexpr cli::CommandSpec on_command{
    .name = "on",
    .about = "Enable on-disk history persistence for sessions created after this point (sends "
             "`ControlMsg::SetHistoryEnabled { enabled: true }`)"};
constexpr cli::CommandSpec off_command{
    .name = "off", .about = "Disable it (sends `ControlMsg::SetHistoryEnabled { enabled: false }`)"};
constexpr cli::CommandSpec status_command{
    .name = "status",
    .about = "Report whether it is currently enabled, without changing it (sends "
             "`ControlMsg::GetHistoryEnabled`)"};
// read_history_args tells subcommands apart by address, so it only recognises these very objects.
constexpr const cli::CommandSpec* subcommands[] = {&on_command, &off_command, &status_command};

}  // namespace

constinit const cli::CommandSpec history_command{
    .name = "history",
    .about = "Enable/disable/query the daemon-wide on-disk history-persistence default (via "
             "`ControlMsg::SetHistoryEnabled`/`GetHistoryEnabled`)",
    .subcommands = subcommands,
    .run = cli::entry<read_history_args, run_history>,
};

// Requires that the parser matched a subcommand, because the pointer is dereferenced directly.
// Anything that is neither on nor off maps to Status.
HistoryArgs read_history_args(const cli::Matches& matches) {
  const cli::CommandSpec* chosen = &matches.subcommand()->spec();
  if (chosen == &on_command) return HistoryArgs{HistoryCommand::On};
  if (chosen == &off_command) return HistoryArgs{HistoryCommand::Off};
  return HistoryArgs{HistoryCommand::Status};
}

expected<std::uint8_t, CommandError> run_history(const cli::GlobalOptions& globals, const HistoryArgs& args) {
  // Generic, so that it serves both reply types, each of which carries an `enabled` member.
  constexpr auto flag = [](const auto& reply) { return reply.enabled; };
  auto enabled =
      args.command == HistoryCommand::Status
          ? expect_reply<ControlMsg::HistoryEnabled>(request_once(globals, ControlMsg::GetHistoryEnabled{}))
                .map(flag)
          : expect_reply<ControlMsg::SetHistoryEnabledOk>(
                request_once(globals,
                             ControlMsg::SetHistoryEnabled{.enabled = args.command == HistoryCommand::On}))
                .map(flag);
  // Nothing is printed on failure.
  if (!enabled) return unexpected(std::move(enabled.error()));
  // The daemon's answer, not the value asked for.
  return print_result(*enabled ? "on\n" : "off\n");
}

}  // namespace quorl::quorl_session::commands
