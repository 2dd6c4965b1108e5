// What the parsed command line hands to each command: typed values, the order of
// repeated options, key=value splitting, global options at every level. Exit
// statuses and message routing are covered end to end on the built program.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/commands/attach.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/history.hpp"
#include "cli/commands/meta.hpp"
#include "cli/commands/new.hpp"
#include "cli/commands/remote_install.hpp"
#include "cli/commands/upgrade.hpp"

namespace quorl::quorl_session {
namespace {

using Words = std::vector<std::string_view>;

// Parses the words and returns the command line. If the parser rejects them, it records the
// parser's text as a test failure and aborts the whole test program. A helper that returns a Cli
// has no value to hand back on rejection, and gtest's ASSERT_ macros only work in functions
// returning void.
cli::Cli parse_ok(const Words& words) {
  auto parsed = cli::parse_cli(words);
  if (!parsed) {
    ADD_FAILURE() << "rejected: " << parsed.error().text;
    std::abort();
  }
  // The parsed value is moved out of the expected, so the caller owns the Cli.
  return std::move(*parsed);
}

// Covers both value forms, "--opt value" and "--opt=value", on the same command. The repeated
// --argv values are collected in the order given, mixing both forms. Both 0 and 65535 are accepted
// for the initial size.
TEST(ParserTest, AttachReadsEveryOptionWithBothValueForms) {
  const cli::Cli parsed =
      parse_ok({"attach", "--create", "--cwd=/tmp/x", "--name", "", "--initial-cols", "0",
                "--initial-rows=65535", "--argv", "/bin/sh", "--argv", "-c", "--argv=exit 0", "id-1"});
  // Compares addresses, so this checks that the chosen command is the attach_command spec object
  // itself, not merely one with the same name.
  ASSERT_EQ(&parsed.command().spec(), &commands::attach_command);
  const commands::AttachArgs args = commands::read_attach_args(parsed.command());
  EXPECT_EQ(args.id, "id-1");
  EXPECT_TRUE(args.create);
  EXPECT_EQ(args.cwd, "/tmp/x");
  // The empty word after --name is taken as its value rather than treated as missing.
  EXPECT_EQ(args.name, "");  // an empty text is a value
  EXPECT_EQ(args.initial_cols, 0);
  EXPECT_EQ(args.initial_rows, 65535);
  EXPECT_EQ(args.argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
}

// Each --argv takes the next word as its value, whatever that word looks like.
TEST(ParserTest, ArgvTakesAnyFollowingWordAsItsValue) {
  // Words that would otherwise be options, help requests or the end marker.
  const cli::Cli parsed =
      parse_ok({"new", "--argv", "--help", "--argv", "-h", "--argv", "--", "--argv", "--cwd"});
  const commands::NewArgs args = commands::read_new_args(parsed.command());
  EXPECT_EQ(args.argv, (std::vector<std::string>{"--help", "-h", "--", "--cwd"}));
  // The final "--cwd" was consumed as an --argv value, so it never sets the cwd option.
  EXPECT_FALSE(args.cwd.has_value());
}

// With only the id given, the flag reads false, the optional values stay empty, and the repeated
// list is empty.
TEST(ParserTest, AbsentOptionsStayAbsent) {
  const commands::AttachArgs args = commands::read_attach_args(parse_ok({"attach", "x"}).command());
  EXPECT_FALSE(args.create);
  EXPECT_FALSE(args.cwd.has_value());
  EXPECT_FALSE(args.initial_cols.has_value());
  EXPECT_TRUE(args.argv.empty());
}

// In the attached form the value after '=' is taken even if it starts with a dash.
TEST(ParserTest, AttachedValueMayBeginWithDash) {
  const commands::NewArgs args = commands::read_new_args(parse_ok({"new", "--cwd=-x"}).command());
  EXPECT_EQ(args.cwd, "-x");
}

// After "--", the words "-id" and "--k=v" are positionals. The key=value split still applies, so
// the key keeps its dashes: "--k".
TEST(ParserTest, PositionalsAfterEndOfOptionsMarker) {
  const cli::Cli parsed = parse_ok({"meta", "set", "--", "-id", "--k=v"});
  const commands::MetaArgs args = commands::read_meta_args(parsed.command());
  const auto* set = std::get_if<commands::MetaSet>(&args.command);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->id, "-id");
  EXPECT_EQ(set->kv, (cli::KeyValue{.key = "--k", .value = "v"}));
}

// Only the first '=' splits. For example, "a=b=c" gives key "a" and value "b=c", and either side
// may be empty.
TEST(ParserTest, MetaSetSplitsAtTheFirstEquals) {
  struct Case {
    std::string_view kv;
    std::string_view key;
    std::string_view value;
  };
  for (const Case& c : {Case{"a=b=c", "a", "b=c"}, Case{"key=", "key", ""}, Case{"=x", "", "x"},
                        Case{"=", "", ""}}) {
    SCOPED_TRACE(c.kv);
    const commands::MetaArgs args =
        commands::read_meta_args(parse_ok({"meta", "set", "s", c.kv}).command());
    // std::get throws if the variant holds another subcommand, and gtest reports that throw as a
    // failure of this test.
    const auto& set = std::get<commands::MetaSet>(args.command);
    EXPECT_EQ(set.id, "s");
    EXPECT_EQ(set.kv.key, c.key);
    EXPECT_EQ(set.kv.value, c.value);
  }
}

// The error quotes the whole argument in backticks, even when the argument is empty.
TEST(ParserTest, ParseKvNamesTheWholeArgument) {
  EXPECT_EQ(cli::parse_kv("novalue").error(), "expected key=value, got `novalue`");
  EXPECT_EQ(cli::parse_kv("").error(), "expected key=value, got ``");
}

// Checks that the meta get subcommand carries its id and that each history word maps to its own
// enum value.
TEST(ParserTest, SubcommandsOfMetaAndHistory) {
  const auto get = commands::read_meta_args(parse_ok({"meta", "get", "s"}).command());
  EXPECT_EQ(std::get<commands::MetaGet>(get.command).id, "s");
  struct Case {
    std::string_view word;
    commands::HistoryCommand want;
  };
  for (const Case& c : {Case{"on", commands::HistoryCommand::On},
                        Case{"off", commands::HistoryCommand::Off},
                        Case{"status", commands::HistoryCommand::Status}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(commands::read_history_args(parse_ok({"history", c.word}).command()).command, c.want);
  }
}

// Each case places --runtime-dir and --state-dir in a different spot: before the command, after
// it, split around a subcommand, between levels, or among positionals. Each case mixes both value
// forms, and all cases must yield the same globals.
TEST(ParserTest, GlobalOptionsAtEveryLevel) {
  struct Case {
    const char* name;
    Words words;
  };
  const Case cases[] = {
      {"before", {"--runtime-dir", "/r", "--state-dir=/s", "ls"}},
      {"after", {"ls", "--runtime-dir=/r", "--state-dir", "/s"}},
      {"split", {"--state-dir", "/s", "history", "status", "--runtime-dir", "/r"}},
      {"middle level", {"meta", "--runtime-dir", "/r", "get", "--state-dir", "/s", "id"}},
      {"among positionals", {"meta", "set", "id", "--runtime-dir", "/r", "k=v", "--state-dir=/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::Cli parsed = parse_ok(c.words);
    EXPECT_EQ(parsed.globals.runtime_dir, std::filesystem::path("/r"));
    EXPECT_EQ(parsed.globals.state_dir, std::filesystem::path("/s"));
  }
  // When neither global option is given, both stay empty rather than taking a default path.
  const cli::Cli none = parse_ok({"ls"});
  EXPECT_FALSE(none.globals.runtime_dir.has_value());
  EXPECT_FALSE(none.globals.state_dir.has_value());
}

// The upgrade command's --binary, which sits between the two global options, takes an empty value.
TEST(ParserTest, PathsKeepTheirBytes) {
  // Not UTF-8, relative and empty paths pass as given.
  const cli::Cli parsed =
      parse_ok({"--runtime-dir", "r\xff/x", "upgrade", "--binary", "", "--state-dir", "rel/"});
  // native() compares raw bytes, so the 0xFF byte must reach the path unchanged.
  EXPECT_EQ(parsed.globals.runtime_dir->native(), "r\xff/x");
  EXPECT_EQ(parsed.globals.state_dir->native(), "rel/");
  EXPECT_EQ(commands::read_upgrade_args(parsed.command()).binary, std::filesystem::path(""));
}

// Checks that every daemon flag and every remote-install path lands in its own field, with the
// host taken as a positional.
TEST(ParserTest, DaemonAndRemoteInstallFields) {
  const auto daemon = commands::read_daemon_args(
      parse_ok({"daemon", "--foreground", "--adopt-existing", "--persist-history",
                "--handoff-connect", "/run/h.sock"})
          .command());
  EXPECT_TRUE(daemon.foreground);
  EXPECT_TRUE(daemon.adopt_existing);
  EXPECT_TRUE(daemon.persist_history);
  EXPECT_EQ(daemon.handoff_connect, std::filesystem::path("/run/h.sock"));

  const auto remote = commands::read_remote_install_args(
      parse_ok({"remote-install", "user@host", "--payload-x86-64", "a", "--payload-aarch64=b",
                "--host-binary", "c", "--terminfo", "d"})
          .command());
  EXPECT_EQ(remote.host, "user@host");
  EXPECT_EQ(remote.payload_x86_64, std::filesystem::path("a"));
  EXPECT_EQ(remote.payload_aarch64, std::filesystem::path("b"));
  EXPECT_EQ(remote.host_binary, std::filesystem::path("c"));
  EXPECT_EQ(remote.terminfo, std::filesystem::path("d"));
}

// --handoff-connect selects a receiver mode, and --foreground picks the foreground variant of
// whichever mode applies. --adopt-existing counts only with --foreground and no handoff, and
// --persist-history does not change the mode.
TEST(ParserTest, DaemonStartModeFollowsTheFlags) {
  using commands::DaemonStartMode;
  struct Case {
    Words words;
    DaemonStartMode want;
  };
  for (const Case& c : {
           Case{{"daemon"}, DaemonStartMode::Background},
           Case{{"daemon", "--persist-history"}, DaemonStartMode::Background},
           Case{{"daemon", "--foreground"}, DaemonStartMode::Foreground},
           Case{{"daemon", "--foreground", "--adopt-existing"}, DaemonStartMode::Adopting},
           Case{{"daemon", "--handoff-connect", "/run/h.sock"}, DaemonStartMode::ReceiverBackground},
           Case{{"daemon", "--handoff-connect=/run/h.sock", "--foreground"}, DaemonStartMode::ReceiverForeground},
           // A handoff to receive wins over adopting the lock holder.
           Case{{"daemon", "--foreground", "--adopt-existing", "--handoff-connect", "/run/h.sock"},
                DaemonStartMode::ReceiverForeground},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(commands::choose_daemon_start_mode(commands::read_daemon_args(parse_ok(c.words).command())), c.want);
  }
  // The parser refuses --adopt-existing without --foreground; alone it would
  // not adopt.
  commands::DaemonArgs adopt_alone;
  adopt_alone.adopt_existing = true;
  EXPECT_EQ(commands::choose_daemon_start_mode(adopt_alone), DaemonStartMode::Background);
}

// Help and usage errors both come back as the error side of the parse. Help goes to stdout with
// status 0, and errors go to stderr with status 2. Whichever of --help or a bad option comes first
// in the words decides the outcome.
TEST(ParserTest, ExitsCarryStreamAndStatus) {
  struct Case {
    const char* name;
    Words words;
    cli::ParseExit::Stream stream;
    int status;
  };
  using S = cli::ParseExit::Stream;
  // A missing command, as in the bare program or bare "history", counts as a usage error.
  const Case cases[] = {
      {"bare program", {}, S::Stderr, 2},
      {"help flag", {"--help"}, S::Stdout, 0},
      {"help subcommand", {"help", "meta", "set"}, S::Stdout, 0},
      {"bare history", {"history"}, S::Stderr, 2},
      {"usage error", {"ls", "--bogus"}, S::Stderr, 2},
      {"help before an error", {"ls", "--help", "--bogus"}, S::Stdout, 0},
      {"error before help", {"ls", "--bogus", "--help"}, S::Stderr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = cli::parse_cli(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().stream, c.stream);
    EXPECT_EQ(parsed.error().status, c.status);
  }
}

}  // namespace
}  // namespace quorl::quorl_session
