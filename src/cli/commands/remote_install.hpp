// `remote-install`: deploys this executable (and a terminfo entry) to a remote
// host over ssh. Every remote step is one run of the local ssh client with the
// host as one argument and fixed remote words; nothing reaches a local shell,
// and nothing of ours but those fixed words reaches the remote one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "cli/command_error.hpp"
#include "cli/parse/command_spec.hpp"
#include "cli/remote_install_error.hpp"

namespace quorl::quorl_session::commands {

struct RemoteInstallArgs {
  std::string host;
  std::optional<std::filesystem::path> payload_x86_64;
  std::optional<std::filesystem::path> payload_aarch64;
  std::optional<std::filesystem::path> host_binary;
  std::optional<std::filesystem::path> terminfo;
};

extern const cli::CommandSpec remote_install_command;

RemoteInstallArgs read_remote_install_args(const cli::Matches& matches);
// The directories are handed over like everywhere else; this command uses none.
expected<std::uint8_t, CommandError> run_remote_install(const cli::GlobalOptions& globals,
                                                        const RemoteInstallArgs& args);

// The platforms a payload is built for, in the order of the detection table.
enum class RemoteArch { LinuxX86_64, LinuxAarch64, DarwinArm64 };

// Reads the remote's `uname -sm` output: exactly two words, matched exactly.
expected<RemoteArch, DetectError> parse_uname(std::string_view output);

// One finished local run.
struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;  // exited with status 0
};

// Runs an argument vector (argv[0] = the program, searched on PATH when it has
// no slash) to completion.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Standard input from the null device.
  virtual expected<CommandOutput, base::IoError> run(const std::vector<std::string>& argv) = 0;
  // Standard input from the file at `stdin_path`; failing to open it is the error.
  virtual expected<CommandOutput, base::IoError> run_with_stdin_file(const std::vector<std::string>& argv,
                                                                     const std::filesystem::path& stdin_path) = 0;
};

class ProcessRunner final : public CommandRunner {
 public:
  expected<CommandOutput, base::IoError> run(const std::vector<std::string>& argv) override;
  expected<CommandOutput, base::IoError> run_with_stdin_file(const std::vector<std::string>& argv,
                                                             const std::filesystem::path& stdin_path) override;
};

// Starts argv[0] with the rest as its arguments and `stdin_fd` (borrowed;
// nullopt: the null device) as standard input, captures both outputs and waits.
// An empty vector is an InvalidInput error "empty argv given to ProcessRunner".
expected<CommandOutput, base::IoError> run_process(const std::vector<std::string>& argv,
                                                   std::optional<int> stdin_fd);

// `ssh`, "--", the host, then the remote words: after "--" ssh reads the host
// as the destination whatever it looks like, and joins the remote words with
// spaces into the remote shell's command line.
std::vector<std::string> ssh_argv(std::string_view ssh, std::string_view host,
                                  const std::vector<std::string_view>& remote_words);
// "$HOME/.quorl/bin" and its parent, private to the remote user.
std::vector<std::string> make_bin_dir_command(std::string_view ssh, std::string_view host);
// The transfer: standard input to the temporary name, a check that all `size`
// bytes arrived, mode 755, then one rename over the installed executable,
// each step only after the one before.
std::vector<std::string> transfer_and_chmod_command(std::string_view ssh, std::string_view host, std::uint64_t size);
// Puts the terminfo entry at "$HOME/.terminfo/x/xterm-ghostty" remotely; a
// failure comes back as a warning text, never as an error.
std::optional<std::string> install_terminfo(CommandRunner& runner, std::string_view ssh, std::string_view host,
                                            const std::filesystem::path& terminfo);
// Output bytes as shown in messages: lossy UTF-8, trailing white space removed.
std::string lossy(std::string_view bytes);

}  // namespace quorl::quorl_session::commands
