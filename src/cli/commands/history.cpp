#include "cli/commands/history.hpp"

#include "cli/commands/client.hpp"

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
constexpr const cli::CommandSpec* subcommands[] = {&on_command, &off_command, &status_command};

}  // namespace

constinit const cli::CommandSpec history_command{
    .name = "history",
    .about = "Enable/disable/query the daemon-wide on-disk history-persistence default (via "
             "`ControlMsg::SetHistoryEnabled`/`GetHistoryEnabled`)",
    .subcommands = subcommands,
    .run = cli::entry<read_history_args, run_history>,
};

HistoryArgs read_history_args(const cli::Matches& matches) {
  const cli::CommandSpec* chosen = &matches.subcommand()->spec();
  if (chosen == &on_command) return HistoryArgs{HistoryCommand::On};
  if (chosen == &off_command) return HistoryArgs{HistoryCommand::Off};
  return HistoryArgs{HistoryCommand::Status};
}

expected<std::uint8_t, CommandError> run_history(const cli::GlobalOptions& globals, const HistoryArgs& args) {
  expected<bool, CommandError> enabled = false;
  switch (args.command) {
    case HistoryCommand::On:
    case HistoryCommand::Off: {
      const bool wanted = args.command == HistoryCommand::On;
      enabled = expect_reply<ControlMsg::SetHistoryEnabledOk>(
                    request_once(globals.runtime_dir, ControlMsg::SetHistoryEnabled{.enabled = wanted}))
                    .map([](const ControlMsg::SetHistoryEnabledOk& ok) { return ok.enabled; });
      break;
    }
    case HistoryCommand::Status:
      enabled = expect_reply<ControlMsg::HistoryEnabled>(request_once(globals.runtime_dir, ControlMsg::GetHistoryEnabled{}))
                    .map([](const ControlMsg::HistoryEnabled& reply) { return reply.enabled; });
      break;
  }
  if (!enabled) return unexpected(std::move(enabled.error()));
  // The daemon's answer, not the value asked for.
  if (auto written = write_stdout(*enabled ? "on\n" : "off\n"); !written) return unexpected(std::move(written.error()));
  return 0;
}

}  // namespace quorl::quorl_session::commands
