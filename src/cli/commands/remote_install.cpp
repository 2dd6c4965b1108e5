#include "cli/commands/remote_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/program_path.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "cli/daemon_client/client.hpp"

namespace quorl::quorl_session::commands {
namespace {

using base::IoError;

constexpr std::string_view default_ssh_program = "/usr/bin/ssh";

// Remote paths are fixed texts: "$HOME" is expanded by the remote shell (in
// double quotes: a home with a space is one word), and nothing that comes from
// outside is ever joined into a remote command line, the payload's size aside,
// which is a number.
constexpr std::string_view remote_executable = "$HOME/.quorl/bin/quorl-session";
constexpr std::string_view remote_dir_quoted = "\"$HOME\"/.quorl";
constexpr std::string_view remote_bin_dir_quoted = "\"$HOME\"/.quorl/bin";
constexpr std::string_view remote_terminfo_dir = "$HOME/.terminfo/x";
constexpr std::string_view remote_terminfo_entry = "$HOME/.terminfo/x/xterm-ghostty";
constexpr std::string_view remote_terminfo_dir_quoted = "\"$HOME\"/.terminfo/x";
constexpr std::string_view remote_terminfo_entry_quoted = "\"$HOME\"/.terminfo/x/xterm-ghostty";

struct ArchRow {
  RemoteArch arch;
  std::string_view os_word;
  std::string_view arch_word;
  std::string_view display;
  std::string_view option;
  std::optional<std::filesystem::path> RemoteInstallArgs::*payload;
};

constexpr std::array<ArchRow, 3> arch_table{{
    {RemoteArch::LinuxX86_64, "Linux", "x86_64", "Linux x86_64", "--payload-x86-64",
     &RemoteInstallArgs::payload_x86_64},
    {RemoteArch::LinuxAarch64, "Linux", "aarch64", "Linux aarch64", "--payload-aarch64",
     &RemoteInstallArgs::payload_aarch64},
    {RemoteArch::DarwinArm64, "Darwin", "arm64", "Darwin arm64", "--host-binary", &RemoteInstallArgs::host_binary},
}};

const ArchRow& row_of(RemoteArch arch) noexcept {
  for (const ArchRow& row : arch_table) {
    if (row.arch == arch) return row;
  }
  std::abort();  // every enumerator has its row
}

// QUORL_SSH_BIN when set, UTF-8 and not empty; else the system's client.
std::string ssh_program() {
  const char* value = std::getenv("QUORL_SSH_BIN");
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::string(default_ssh_program);
  return value;
}

// What a failed remote step reports: the I/O error's text, or the remote
// standard error when ssh ran but failed; nullopt when it succeeded.
std::optional<std::string> step_failure(const expected<CommandOutput, IoError>& output) {
  if (!output) return output.error().to_string();
  if (!output->success) return lossy(output->stderr_bytes);
  return std::nullopt;
}

// The size the remote copy must have. Only a regular file has one known in
// advance, and an empty one would replace a working executable with nothing.
expected<std::uint64_t, std::string> payload_size(const std::filesystem::path& payload) {
  struct stat st {};
  if (::stat(payload.c_str(), &st) != 0) return unexpected(IoError::last_os_error().to_string());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR).to_string());
  if (!S_ISREG(st.st_mode)) return unexpected(payload.string() + " is not a regular file");
  if (st.st_size == 0) return unexpected(payload.string() + " is empty");
  return static_cast<std::uint64_t>(st.st_size);
}

constexpr cli::PositionalSpec positionals[] = {
    {.value_name = "HOST",
     .help = "The remote host, exactly as `ssh` itself would accept it (an `~/.ssh/config` alias, "
             "a bare hostname, or `user@host`)"},
};

constexpr cli::OptionSpec options[] = {
    {.name = "payload-x86-64",
     .value_name = "PAYLOAD_X86_64",
     .kind = cli::ValueKind::Path,
     .help = "Local path to a Linux x86_64 quorl-session build. Required only when `ssh <host> "
             "uname -sm` detects a Linux x86_64 remote"},
    {.name = "payload-aarch64",
     .value_name = "PAYLOAD_AARCH64",
     .kind = cli::ValueKind::Path,
     .help = "Local path to a Linux aarch64 quorl-session build. Required only when detection "
             "reports a Linux aarch64 remote"},
    {.name = "host-binary",
     .value_name = "HOST_BINARY",
     .kind = cli::ValueKind::Path,
     .help = "Local path to this Mac's own quorl-session binary, reused as-is for a Darwin arm64 "
             "remote (no separate cross-build exists for that target: it is this machine's own "
             "build). Required only when detection reports a Darwin arm64 remote"},
    {.name = "terminfo",
     .value_name = "TERMINFO",
     .kind = cli::ValueKind::Path,
     .help = "Local path to the ghostty terminfo entry to install remotely at "
             "`$HOME/.terminfo/x/xterm-ghostty`. Optional: a failure to install it is reported as "
             "a warning, not an error, since the session still works remotely with "
             "`TERM=xterm-256color`"},
};

}  // namespace

constinit const cli::CommandSpec remote_install_command{
    .name = "remote-install",
    .about = "Deploy the session daemon (and, optionally, the ghostty terminfo entry) to a remote "
             "host over ssh",
    .options = options,
    .positionals = positionals,
    .run = cli::entry<read_remote_install_args, run_remote_install>,
};

RemoteInstallArgs read_remote_install_args(const cli::Matches& matches) {
  return RemoteInstallArgs{
      .host = matches.text("HOST").value(),
      .payload_x86_64 = matches.path("payload-x86-64"),
      .payload_aarch64 = matches.path("payload-aarch64"),
      .host_binary = matches.path("host-binary"),
      .terminfo = matches.path("terminfo"),
  };
}

expected<RemoteArch, DetectError> parse_uname(std::string_view output) {
  const std::string text = base::utf8_lossy(output);
  const std::string_view trimmed = base::trim_white_space(text);
  const std::vector<std::string_view> words = base::split_white_space(trimmed);
  if (words.size() != 2) return unexpected(DetectError::Unparseable{std::string(trimmed)});
  for (const ArchRow& row : arch_table) {
    if (words[0] == row.os_word && words[1] == row.arch_word) return row.arch;
  }
  return unexpected(DetectError::Unsupported{std::string(words[0]), std::string(words[1])});
}

expected<CommandOutput, IoError> run_process(const std::vector<std::string>& argv, std::optional<int> stdin_fd) {
  if (argv.empty()) {
    return unexpected(IoError::custom(base::IoErrorKind::InvalidInput, "empty argv given to ProcessRunner"));
  }
  auto program = base::find_program_on_path(argv.front());
  if (!program) return unexpected(IoError::from_errno(program.error()));
  // What the remote host prints is only parsed or quoted in a message.
  constexpr base::CaptureLimits limits{.keep_bytes = 64 * 1024, .time_limit = std::nullopt};
  auto run = stdin_fd ? base::run_captured(*program, argv, *stdin_fd, limits) : base::run_captured(*program, argv, limits);
  if (!run) return unexpected(std::move(run.error()));
  return CommandOutput{.stdout_bytes = std::move(run->stdout_bytes),
                       .stderr_bytes = std::move(run->stderr_bytes),
                       .success = run->status.success()};
}

expected<CommandOutput, IoError> ProcessRunner::run(const std::vector<std::string>& argv) {
  return run_process(argv, std::nullopt);
}

expected<CommandOutput, IoError> ProcessRunner::run_with_stdin_file(const std::vector<std::string>& argv,
                                                                    const std::filesystem::path& stdin_path) {
  const base::UniqueFd file(::open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return unexpected(IoError::last_os_error());
  // ssh takes a read error on its input (a directory's EISDIR) for the end of
  // it, and the remote side would install an empty file.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unexpected(IoError::last_os_error());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR));
  return run_process(argv, file.get());
}

std::vector<std::string> ssh_argv(std::string_view ssh, std::string_view host,
                                  const std::vector<std::string_view>& remote_words) {
  std::vector<std::string> argv{std::string(ssh), "--", std::string(host)};
  argv.insert(argv.end(), remote_words.begin(), remote_words.end());
  return argv;
}

std::vector<std::string> make_bin_dir_command(std::string_view ssh, std::string_view host) {
  // Under the remote umask (002 for users on many systems) the directories
  // would be writable by the group, and the installed program refuses to run
  // from directories another user can change.
  return ssh_argv(ssh, host,
                  {"umask", "077", "&&", "mkdir", "-p", remote_bin_dir_quoted, "&&", "chmod", "700", remote_dir_quoted,
                   remote_bin_dir_quoted});
}

std::vector<std::string> transfer_and_chmod_command(std::string_view ssh, std::string_view host, std::uint64_t size) {
  // `cat` ends with success when the connection drops: only a copy of the
  // whole size replaces the installed executable. The check needs `$( )`,
  // which a csh login shell lacks, so a POSIX shell runs the line, handed over
  // in single quotes that every login shell passes on as they are.
  const std::string line = "'f=\"$HOME\"/.quorl/bin/quorl-session; cat > \"$f.tmp\" && [ $(wc -c < \"$f.tmp\") -eq " +
                           std::to_string(size) + " ] && chmod 755 \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\"'";
  return ssh_argv(ssh, host, {"sh", "-c", line});
}

std::optional<std::string> install_terminfo(CommandRunner& runner, std::string_view ssh, std::string_view host,
                                            const std::filesystem::path& terminfo) {
  const auto mkdir = runner.run(ssh_argv(ssh, host, {"mkdir", "-p", remote_terminfo_dir_quoted}));
  if (!mkdir) return "could not run the terminfo mkdir step: " + mkdir.error().to_string();
  if (!mkdir->success) {
    return "failed to create " + std::string(remote_terminfo_dir) + " remotely: " + lossy(mkdir->stderr_bytes);
  }
  const auto transfer =
      runner.run_with_stdin_file(ssh_argv(ssh, host, {"cat", ">", remote_terminfo_entry_quoted}), terminfo);
  if (!transfer) return "could not run the terminfo transfer step: " + transfer.error().to_string();
  if (!transfer->success) {
    return "failed to transfer the terminfo entry to " + std::string(remote_terminfo_entry) + ": " +
           lossy(transfer->stderr_bytes);
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  text.resize(base::trim_end_white_space(text).size());
  return text;
}

expected<std::uint8_t, CommandError> run_remote_install(const cli::GlobalOptions&, const RemoteInstallArgs& args) {
  const auto fail = [](RemoteInstallError e) { return unexpected(CommandError::remote_install(std::move(e))); };
  // After "--" ssh takes any word as the destination, but a name that looks
  // like an option is never a host, and other clients or a ProxyCommand's %h
  // may still read it as one.
  if (args.host.starts_with('-')) return fail(RemoteInstallError::InvalidHost{args.host});

  ProcessRunner runner;
  const std::string ssh = ssh_program();

  const auto uname = runner.run(ssh_argv(ssh, args.host, {"uname", "-sm"}));
  if (!uname) return fail(RemoteInstallError::UnameSpawn{uname.error()});
  if (!uname->success) return fail(RemoteInstallError::UnameFailed{lossy(uname->stderr_bytes)});
  const auto arch = parse_uname(uname->stdout_bytes);
  if (!arch) return fail(RemoteInstallError::Detect{arch.error()});
  const ArchRow& row = row_of(*arch);
  const std::optional<std::filesystem::path>& payload = args.*row.payload;
  if (!payload) return fail(RemoteInstallError::MissingPayload{std::string(row.option)});

  if (auto failure = step_failure(runner.run(make_bin_dir_command(ssh, args.host)))) {
    return fail(RemoteInstallError::Mkdir{std::move(*failure)});
  }
  const auto size = payload_size(*payload);
  if (!size) return fail(RemoteInstallError::Transfer{size.error()});
  if (auto failure =
          step_failure(runner.run_with_stdin_file(transfer_and_chmod_command(ssh, args.host, *size), *payload))) {
    // Only the size check fails without a word.
    if (failure->empty()) *failure = "the remote copy is not the whole file (" + std::to_string(*size) + " bytes)";
    return fail(RemoteInstallError::Transfer{std::move(*failure)});
  }
  std::optional<std::string> warning;
  if (args.terminfo) warning = install_terminfo(runner, ssh, args.host, *args.terminfo);

  if (auto printed = print_result("installed quorl-session (" + std::string(row.display) + ") at " +
                                  std::string(remote_executable) + " on " + args.host + "\n");
      !printed) {
    return printed;
  }
  // A terminfo failure only warns: sessions still run remotely without the entry.
  if (warning) {
    base::log_line("warning: " + *warning + " (remote sessions still work with TERM=xterm-256color)");
    return 0;
  }
  if (args.terminfo) {
    return print_result("installed the ghostty terminfo entry at " + std::string(remote_terminfo_entry) + "\n");
  }
  return 0;
}

}  // namespace quorl::quorl_session::commands
