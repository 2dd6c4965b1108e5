// `quorl`: parses the command line, runs one browser command through BrowserClient
// and prints its result. Exit statuses: 0 success or help, 1 failure, 64 usage error.
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "quorl/browser_client.hpp"
#include "quorl/cli_error.hpp"
#include "quorl/command_line.hpp"
#include "quorl/help.hpp"
#include "quorl/visible_text.hpp"

namespace quorl::quorl_cli {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 64;  // EX_USAGE

// What a page or the application sends reaches a terminal with its control
// characters made visible; a pipe or file gets the bytes as they came.
std::string for_output(int fd, std::string_view text) {
  return ::isatty(fd) == 1 ? visible_controls(text) : std::string(text);
}

int fail(const Failure& failure) {
  // One write per message where the pipe allows it, so lines never interleave.
  (void)base::write_all(STDERR_FILENO, "Error: " + for_output(STDERR_FILENO, message_of(failure)) + "\n");
  return exit_failure;
}

// A result that cannot be written is a failure, not a silent success.
int print(std::string_view text) {
  if (auto written = base::write_all(STDOUT_FILENO, text); !written) {
    return fail(PlatformError{"Cannot write to standard output: " + written.error().to_string()});
  }
  return 0;
}

int run(const Invocation& invocation) {
  // The state file comes first: with no application running, nothing is sent.
  auto client = BrowserClient::from_state_file();
  if (!client) return fail(client.error());
  auto result = client->call(wire_name(invocation.path.back()->name), invocation.args);
  if (!result) return fail(result.error());
  return print(for_output(STDOUT_FILENO, *result) + "\n");
}

int run_main(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const ParseOutcome outcome = parse_command_line(root_command, words);
  if (const auto* help = std::get_if<ShowHelp>(&outcome)) return print(help_text(help->path));
  if (const auto* usage = std::get_if<UsageError>(&outcome)) {
    // The words quoted back may be text a script took from a page.
    (void)base::write_all(STDERR_FILENO, for_output(STDERR_FILENO, usage_error_text(*usage)));
    return exit_usage;
  }
  return run(std::get<Invocation>(outcome));
}

}  // namespace
}  // namespace quorl::quorl_cli

int main(int argc, char** argv) {
  try {
    return quorl::quorl_cli::run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    static constexpr std::string_view message = "Error: out of memory\n";
    (void)::write(STDERR_FILENO, message.data(), message.size());
    return 1;
  }
}
