#!/usr/bin/env python3
"""The quorl-session command line, driven as a user drives it.

A table of command lines -> exit status, which stream gets the text, and the
key texts in it: help forms, usage errors, the one-line failures of commands.
Usage: cli_e2e.py path/to/quorl-session
"""

import os
import shutil
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
ABOUT = "Local PTY session daemon + client"
TOP_USAGE = "Usage: quorl-session [OPTIONS] <COMMAND>"
RUNTIME_HELP = ("Overrides the directory holding the daemon's Unix socket "
                "(default: `$HOME/.quorl/run`).")
STATE_HELP = ("Overrides the directory holding the session ledger (default: "
              "`$HOME/.quorl/state`). See `runtime_dir` for why this is global")

# Each command's about text and usage line, and the help texts its page shows.
PAGES = {
    (): (ABOUT, TOP_USAGE, [RUNTIME_HELP, STATE_HELP,
                            "Print this message or the help of the given subcommand(s)"]),
    ("daemon",): ("Run the session daemon", "Usage: quorl-session daemon [OPTIONS]", [
        "--foreground", "--persist-history", "--handoff-connect <PATH>", "--adopt-existing",
        "Run in the foreground instead of double-forking into the background",
        "Enable opt-in on-disk history persistence by default for sessions created by this "
        "daemon process (default off; see `daemon::DaemonConfig::history_enabled`). "
        "Overridable for the daemon's remaining lifetime without restarting it, via a future "
        "`history` subcommand that sends `ControlMsg::SetHistoryEnabled`",
        "(EXPERIMENTAL, internal) Run as a Live Handoff receiver: connect to PATH (a preparing "
        "daemon's handoff endpoint), adopt its sessions and control listener, then serve in its "
        "place. Spawned by `quorl-session upgrade`; not meant for direct use",
        "(EXPERIMENTAL, internal) If the single-daemon flock is already held, adopt the running "
        "daemon (connect as a client, drive `PrepareHandoff`, become the new daemon) instead of "
        "exiting as a duplicate.",
        RUNTIME_HELP, STATE_HELP]),
    ("attach",): ("Attach to a session, creating it first if requested",
                  "Usage: quorl-session attach [OPTIONS] <ID>", [
        "<ID>", "--create", "--cwd <CWD>", "--name <NAME>", "--initial-cols <INITIAL_COLS>",
        "--initial-rows <INITIAL_ROWS>", "--argv <ARGV>",
        "Create the session if `id` doesn't already exist",
        "Host-provided initial PTY columns. Internal Quorl launches use this with `initial_rows` "
        "so the shell starts at the final pane grid instead of Ghostty's temporary bootstrap grid",
        "Host-provided initial PTY rows; see `initial_cols`",
        "The command to run when creating a new session (repeat per argv element, e.g. "
        "`--argv /bin/sh --argv -c --argv 'exit 0'`).",
        RUNTIME_HELP]),
    ("new",): ("Create a new session without attaching to it", "Usage: quorl-session new [OPTIONS]",
               ["--cwd <CWD>", "--name <NAME>", "--argv <ARGV>", STATE_HELP]),
    ("ls",): ("List sessions", "Usage: quorl-session ls [OPTIONS]",
              ["--json", "--all", "Include exited sessions (full ledger view via `ListAll`)"]),
    ("kill",): ("Kill a session", "Usage: quorl-session kill [OPTIONS] <ID>", ["<ID>"]),
    ("meta",): ("Get/set session metadata", "Usage: quorl-session meta [OPTIONS] <COMMAND>",
                ["set", "get", "Print this message or the help of the given subcommand(s)"]),
    ("meta", "set"): ("", "Usage: quorl-session meta set [OPTIONS] <ID> <KV>",
                      ["<ID>", "<KV>", "`key=value`", RUNTIME_HELP]),
    ("meta", "get"): ("", "Usage: quorl-session meta get [OPTIONS] <ID>", ["<ID>"]),
    ("history",): (
        "Enable/disable/query the daemon-wide on-disk history-persistence default (via "
        "`ControlMsg::SetHistoryEnabled`/`GetHistoryEnabled`)",
        "Usage: quorl-session history [OPTIONS] <COMMAND>", [
            "Enable on-disk history persistence for sessions created after this point (sends "
            "`ControlMsg::SetHistoryEnabled { enabled: true }`)",
            "Disable it (sends `ControlMsg::SetHistoryEnabled { enabled: false }`)",
            "Report whether it is currently enabled, without changing it (sends "
            "`ControlMsg::GetHistoryEnabled`)"]),
    ("history", "on"): ("Enable on-disk history persistence", "Usage: quorl-session history on [OPTIONS]", []),
    ("history", "off"): ("Disable it", "Usage: quorl-session history off [OPTIONS]", []),
    ("history", "status"): ("Report whether it is currently enabled",
                            "Usage: quorl-session history status [OPTIONS]", []),
    ("remote-install",): (
        "Deploy the session daemon (and, optionally, the ghostty terminfo entry) to a remote "
        "host over ssh", "Usage: quorl-session remote-install [OPTIONS] <HOST>", [
            "The remote host, exactly as `ssh` itself would accept it (an `~/.ssh/config` alias, "
            "a bare hostname, or `user@host`)",
            "Local path to a Linux x86_64 quorl-session build. Required only when `ssh <host> "
            "uname -sm` detects a Linux x86_64 remote",
            "Local path to a Linux aarch64 quorl-session build. Required only when detection "
            "reports a Linux aarch64 remote",
            "Local path to this Mac's own quorl-session binary, reused as-is for a Darwin arm64 "
            "remote (no separate cross-build exists for that target: it is this machine's own "
            "build). Required only when detection reports a Darwin arm64 remote",
            "Local path to the ghostty terminfo entry to install remotely at "
            "`$HOME/.terminfo/x/xterm-ghostty`. Optional: a failure to install it is reported as "
            "a warning, not an error, since the session still works remotely with "
            "`TERM=xterm-256color`"]),
    ("upgrade",): (
        "(EXPERIMENTAL) Migrate the running daemon to a new daemon binary without killing any "
        "session: PTY master fds and the listening socket are handed off via SCM_RIGHTS. See "
        "`daemon::handoff`'s module doc for the full contract and its known limitations "
        "(notably: an adopted session's exit code cannot be a real `waitpid` status)",
        "Usage: quorl-session upgrade [OPTIONS]", [
            "Path to the new daemon binary to hand sessions off to (default: this CLI's own "
            "executable path, i.e. upgrading in place to whatever `quorl-session` binary is "
            "currently installed)"]),
}


class Case:
    """One command line. `out`/`err`: texts the stream must hold; None: it must be empty."""

    def __init__(self, name, args, status, out=None, err=None, check=None, env_drop=()):
        self.name, self.args, self.status = name, args, status
        self.out, self.err, self.check = out, err, check
        self.env_drop = env_drop


def usage_line_of(args):
    """The usage line of the deepest command that `args` names."""
    path = ()
    for word in args:
        if isinstance(word, str) and path + (word,) in PAGES:
            path += (word,)
    return PAGES[path][1]


def usage_error(name, args, *texts, usage=None):
    usage = usage or usage_line_of(args)
    return Case(name, args, 2, err=["error: ", *texts, "\n\n" + usage + "\n\n",
                                    "For more information, try '--help'."])


def help_cases():
    cases = []
    for path, (about, usage, texts) in PAGES.items():
        want = [usage, *texts] + ([about] if about else [])
        words = list(path)
        cases.append(Case(f"{' '.join(words) or 'top'} --help", words + ["--help"], 0, out=want))
        cases.append(Case(f"{' '.join(words) or 'top'} -h", words + ["-h"], 0, out=want))
        # `help` at the top and inside each command with subcommands.
        cases.append(Case(f"help {' '.join(words)}", ["help"] + words, 0, out=want))
        if len(words) == 2:
            cases.append(Case(f"{words[0]} help {words[1]}", [words[0], "help", words[1]], 0, out=want))
    return cases


def same_output_as(args, stream):
    """A check that another command line prints the same text on `stream`."""

    def check(out, err):
        other = run(args)
        mine = out if stream == "out" else err
        theirs = other.stdout if stream == "out" else other.stderr
        return None if mine == theirs else f"text differs from {args}"
    return check


def exact_stderr(text):
    want = text.encode()
    return lambda out, err: None if err == want else f"stderr {err!r}, want {want!r}"


def run(args, **kwargs):
    return subprocess.run([BIN, *args], capture_output=True, timeout=20, **kwargs)


def main():
    scratch = tempfile.mkdtemp(prefix="quorl-cli-e2e-")
    missing = os.path.join(scratch, "missing")
    env = dict(os.environ, HOME=os.path.join(scratch, "home"))

    cases = help_cases() + [
        Case("bare program: help on stderr", [], 2, err=[ABOUT, TOP_USAGE, RUNTIME_HELP]),
        Case("bare meta: help on stderr", ["meta"], 2, err=["Get/set session metadata"]),
        Case("bare history: help on stderr", ["history"], 2, err=["history-persistence default"]),
        Case("bare meta after a global option", ["--runtime-dir", missing, "meta"], 2,
             err=["Get/set session metadata"]),
        usage_error("meta with only options", ["meta", "--runtime-dir", missing],
                    "'quorl-session meta' requires a subcommand"),
        usage_error("history with only options", ["history", "--state-dir=x"],
                    "'quorl-session history' requires a subcommand"),
        usage_error("global option but no subcommand", ["--runtime-dir", missing],
                    "requires a subcommand"),
        usage_error("unknown subcommand", ["bogus"], "unrecognized subcommand 'bogus'"),
        usage_error("help of an unknown subcommand", ["help", "bogus"], "unrecognized subcommand 'bogus'"),
        usage_error("help below a leaf", ["help", "ls", "extra"], "unrecognized subcommand 'extra'",
                    usage=TOP_USAGE),
        usage_error("unknown meta subcommand", ["meta", "put", "s"], "unrecognized subcommand 'put'"),
        usage_error("unknown option", ["ls", "--bogus"], "unexpected argument '--bogus' found"),
        usage_error("no version option", ["--version"], "unexpected argument '--version' found"),
        usage_error("no short version option", ["-V"], "unexpected argument '-V' found"),
        usage_error("version after a subcommand", ["ls", "--version"], "'--version'"),
        usage_error("option given twice", ["attach", "x", "--cwd", "a", "--cwd", "b"],
                    "the argument '--cwd <CWD>' cannot be used multiple times"),
        usage_error("flag given twice", ["ls", "--json", "--json"], "'--json' cannot be used multiple times"),
        usage_error("global given before and after", ["--runtime-dir", "a", "ls", "--runtime-dir", "b"],
                    "'--runtime-dir <RUNTIME_DIR>' cannot be used multiple times"),
        usage_error("flag with a value", ["ls", "--json=true"],
                    "unexpected value 'true' for '--json' found"),
        usage_error("flag with an empty value", ["daemon", "--foreground="], "'--foreground'"),
        usage_error("option value that looks like an option", ["attach", "x", "--cwd", "-x"],
                    "a value is required for '--cwd <CWD>' but none was supplied"),
        usage_error("option without its value", ["new", "--name"],
                    "a value is required for '--name <NAME>'"),
        usage_error("global without its value", ["ls", "--state-dir"],
                    "a value is required for '--state-dir <STATE_DIR>'"),
        usage_error("cols without rows", ["attach", "x", "--initial-cols", "80"],
                    "the following required arguments were not provided", "--initial-rows <INITIAL_ROWS>"),
        usage_error("rows without cols", ["attach", "x", "--initial-rows=24"], "--initial-cols <INITIAL_COLS>"),
        usage_error("adopt without foreground", ["daemon", "--adopt-existing"],
                    "the following required arguments were not provided", "--foreground"),
        usage_error("u16 too large", ["attach", "x", "--initial-cols", "70000", "--initial-rows", "1"],
                    "invalid value '70000' for '--initial-cols <INITIAL_COLS>'"),
        usage_error("u16 one past the end", ["attach", "x", "--initial-cols=65536", "--initial-rows=1"],
                    "'65536'"),
        usage_error("u16 not a number", ["attach", "x", "--initial-cols=8O", "--initial-rows=1"], "'8O'"),
        usage_error("u16 empty", ["attach", "x", "--initial-cols=", "--initial-rows=1"],
                    "invalid value '' for '--initial-cols <INITIAL_COLS>'"),
        usage_error("u16 negative", ["attach", "x", "--initial-cols=-1", "--initial-rows=1"], "'-1'"),
        usage_error("invalid UTF-8 in an id", ["kill", b"ab\xffcd"], "invalid UTF-8", "'<ID>'"),
        usage_error("invalid UTF-8 in a text option", ["attach", "x", "--name", b"\xc3("],
                    "invalid UTF-8", "'--name <NAME>'"),
        usage_error("invalid UTF-8 in a key=value", ["meta", "set", "s", b"k=\xed\xa0\x80"],
                    "invalid UTF-8", "'<KV>'"),
        usage_error("key=value without equals sign", ["meta", "set", "s", "novalue"],
                    "invalid value 'novalue' for '<KV>': expected key=value, got `novalue`"),
        usage_error("missing id", ["kill"], "the following required arguments were not provided", "<ID>"),
        usage_error("missing key=value", ["meta", "set", "s"], "<KV>"),
        usage_error("extra positional", ["kill", "a", "b"], "unexpected argument 'b' found"),
        usage_error("positional that looks like an option", ["kill", "-x"], "unexpected argument '-x' found"),
        usage_error("help is not a positional of a leaf", ["ls", "help"], "unexpected argument 'help' found"),
        usage_error("error before a later help flag", ["ls", "--bogus", "--help"], "'--bogus'"),
        Case("help flag before a later error", ["ls", "--help", "--bogus"], 0, out=["List sessions"]),
        Case("help flag while a required argument is missing", ["kill", "--help"], 0, out=["Kill a session"]),
        Case("help subcommand equals --help", ["help"], 0, out=[ABOUT],
             check=same_output_as(["--help"], "out")),
        Case("bare program equals --help, on stderr", [], 2, err=[ABOUT],
             check=lambda out, err: None if err == run(["--help"]).stdout else "differs from --help"),
        Case("help of help", ["help", "help"], 0, out=["Usage: quorl-session help [COMMAND]..."]),
    ]

    # The request commands with no daemon: the connection error as one line,
    # status 1, nothing on stdout, nothing created (the directory named does not
    # exist), no daemon started.
    no_socket = "quorl-session: No such file or directory (os error 2)\n"
    for args in (["ls", "--runtime-dir", missing],
                 ["--runtime-dir", missing, "ls", "--json", "--all"],
                 ["new", "--runtime-dir", missing, "--name", "n", "--argv", "/bin/true"],
                 ["kill", "x", "--runtime-dir=" + missing],
                 ["meta", "--runtime-dir", missing, "get", "x"],
                 ["meta", "set", "x", "k=v", "--runtime-dir", missing],
                 ["history", "on", "--runtime-dir", missing],
                 ["history", "status", "--runtime-dir", missing],
                 ["kill", "--runtime-dir", missing, "--", "-x"],
                 ["upgrade", "--runtime-dir", missing, "--binary", "/bin/true"]):
        cases.append(Case("no daemon: " + " ".join(args), args, 1, err=[no_socket],
                          check=exact_stderr(no_socket)))

    # A handoff receiver in the foreground with no host at the path: the
    # connection error, after making its own directories.
    rx = os.path.join(scratch, "rx")
    no_host = "quorl-session: daemon: io error: No such file or directory (os error 2)\n"
    cases.append(Case("receiver without a host",
                      ["daemon", "--foreground", "--runtime-dir", os.path.join(rx, "run"), "--state-dir",
                       os.path.join(rx, "state"), "--handoff-connect=" + os.path.join(rx, "h.sock")], 1,
                      err=[no_host], check=exact_stderr(no_host)))

    # Without HOME the default directories cannot be found; an option is enough.
    home_unset = "quorl-session: HOME must be set to resolve the default quorl-session directories\n"
    for args in (["ls"], ["new"], ["history", "status"], ["daemon", "--foreground"],
                 ["daemon", "--runtime-dir", missing], ["daemon", "--state-dir", missing, "--foreground"]):
        cases.append(Case("HOME unset: " + " ".join(args), args, 1, err=[home_unset],
                          check=exact_stderr(home_unset), env_drop=["HOME"]))
    cases.append(Case("HOME unset, --runtime-dir given: HOME not needed", ["ls", "--runtime-dir", missing], 1,
                      err=[no_socket], check=exact_stderr(no_socket), env_drop=["HOME"]))

    failed = 0
    for case in cases:
        problem = run_case(case, env)
        if problem is None and case.status == 1 and os.path.exists(missing):
            problem = f"{missing} was created"
        if problem is None and os.path.exists(os.path.join(scratch, "home")):
            problem = "something was created under HOME"
        if problem:
            failed += 1
            print(f"FAIL {case.name}: {problem}")
        else:
            print(f"ok   {case.name}")

    for name, problem in process_cases(env, missing):
        if problem:
            failed += 1
            print(f"FAIL {name}: {problem}")
        else:
            print(f"ok   {name}")

    shutil.rmtree(scratch, ignore_errors=True)
    total = len(cases) + len(PROCESS_CASES)
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


def check_stream(label, got, want):
    if want is None:
        return None if got == b"" else f"{label} should be empty, got {got[:300]!r}"
    if got == b"":
        return f"{label} is empty"
    text = got.decode("utf-8", "replace")
    for piece in want:
        if piece not in text:
            return f"{label} lacks {piece!r}; got:\n{text}"
    return None


def run_case(case, env):
    env = {k: v for k, v in env.items() if k not in case.env_drop}
    proc = run(case.args, env=env, stdin=subprocess.DEVNULL)
    if proc.returncode != case.status:
        return f"status {proc.returncode}, want {case.status}; stderr {proc.stderr[:300]!r}"
    problem = check_stream("stdout", proc.stdout, case.out) or check_stream("stderr", proc.stderr, case.err)
    if problem is None and case.check:
        problem = case.check(proc.stdout, proc.stderr)
    return problem


PROCESS_CASES = ("closed standard input", "closed standard output and input", "stdout pipe without reader")


def process_cases(env, missing):
    # Started with descriptor 0 closed, the program still runs normally.
    proc = subprocess.run([BIN, "kill", "x", "--runtime-dir", missing], capture_output=True,
                          env=env, timeout=20, preexec_fn=lambda: os.close(0))
    yield PROCESS_CASES[0], (None if proc.returncode == 1 and proc.stderr.startswith(b"quorl-session: ")
                             else f"status {proc.returncode}, stderr {proc.stderr!r}")

    proc = subprocess.run([BIN, "bogus"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                          timeout=20, preexec_fn=lambda: (os.close(0), os.close(1)))
    yield PROCESS_CASES[1], (None if proc.returncode == 2 and b"unrecognized subcommand" in proc.stderr
                             else f"status {proc.returncode}, stderr {proc.stderr!r}")

    # Help written into a pipe nobody reads: an error, not death by SIGPIPE.
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([BIN, "--help"], stdout=write_end, stderr=subprocess.PIPE, env=env, timeout=20)
    os.close(write_end)
    yield PROCESS_CASES[2], (None if proc.returncode == 0 else f"status {proc.returncode}")


if __name__ == "__main__":
    sys.exit(main())
