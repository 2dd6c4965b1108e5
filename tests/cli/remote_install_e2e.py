#!/usr/bin/env python3
"""`quorl-session remote-install` against the stand-in ssh of tests/fixtures,
whose "remote" is a scratch HOME on this machine: what ssh is asked to run (its
arguments, standard input and inherited descriptors), what lands in the remote
HOME, and every failure's line and exit status.
Usage: remote_install_e2e.py path/to/quorl-session path/to/tests/fixtures
"""

import concurrent.futures
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

from e2e_support import check, check_eq, summary

BIN = os.path.abspath(sys.argv[1])
FIXTURES = os.path.abspath(sys.argv[2])

EXE = "$HOME/.quorl/bin/quorl-session"
TERMINFO = "$HOME/.terminfo/x/xterm-ghostty"
UNAME = ["uname", "-sm"]
MKDIR_BIN = ["umask", "077", "&&", "mkdir", "-p", '"$HOME"/.quorl/bin', "&&", "chmod", "700", '"$HOME"/.quorl',
             '"$HOME"/.quorl/bin']
# A few kilobytes of every byte value, where the program itself need not run.
SMALL_PAYLOAD = b"#!/bin/sh\necho payload\n" + bytes(range(256)) * 16


def transfer(size):
    return ["sh", "-c", """'f="$HOME"/.quorl/bin/quorl-session; cat > "$f.tmp" && [ $(wc -c < "$f.tmp") -eq """
            + str(size) + """ ] && chmod 755 "$f.tmp" && mv -f "$f.tmp" "$f"'"""]


def transfer_of(path):
    return transfer(os.path.getsize(path))


TRANSFER = transfer(len(SMALL_PAYLOAD))
MKDIR_TERMINFO = ["mkdir", "-p", '"$HOME"/.terminfo/x']
CAT_TERMINFO = ["cat", ">", '"$HOME"/.terminfo/x/xterm-ghostty']
TERMINFO_HINT = " (remote sessions still work with TERM=xterm-256color)\n"
ENOENT = "No such file or directory (os error 2)"


class Scratch:
    """One run's world: the remote HOME, the stand-in's log, local files."""

    def __init__(self, root, real_payload=False):
        self.root = root
        self.home = os.path.join(root, "remote home")  # a space: "$HOME" stays one word
        self.state = os.path.join(root, "standin")
        self.cwd = os.path.join(root, "cwd")
        for d in (self.home, self.state, self.cwd):
            os.makedirs(d)
        self.payload = os.path.join(root, "payload x86_64")  # a space: one argv element all the same
        if real_payload:
            shutil.copyfile(BIN, self.payload)
        else:
            # The program is tens of megabytes; where it need not run, a few
            # kilobytes take the same path far faster.
            with open(self.payload, "wb") as f:
                f.write(SMALL_PAYLOAD)
        self.other_payload = os.path.join(root, "payload-other")
        with open(self.other_payload, "wb") as f:
            f.write(b"#!/bin/sh\necho other payload\n")
        self.terminfo = os.path.join(root, "xterm-ghostty")
        with open(self.terminfo, "wb") as f:
            f.write(b"compiled terminfo \x00\x01\xff bytes")

    def remote(self, *parts):
        return os.path.join(self.home, *parts)

    def calls(self):
        try:
            with open(os.path.join(self.state, "calls.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def run(self, host, args, uname="Linux x86_64\n", env_set=None, env_drop=()):
        env = dict(os.environ)
        env.update({"PATH": FIXTURES + ":" + env.get("PATH", "/usr/bin:/bin"), "QUORL_SSH_BIN": "ssh",
                    "SSH_STANDIN_DIR": self.state, "SSH_STANDIN_REMOTE_HOME": self.home})
        if uname is not None:
            env["SSH_STANDIN_UNAME"] = uname
        env.update(env_set or {})
        for name in env_drop:
            env.pop(name, None)
        # "--" so that a host beginning with '-' reaches the command at all.
        # The limit only guards against a hang: the cases run side by side, each
        # starting up to four Python processes, and under a loaded machine one
        # run has taken more than 30 s.
        return subprocess.run([BIN, "remote-install", *args, "--", host], cwd=self.cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def side_by_side(fn, items):
    """fn(i, item) for every item at once: each case has a scratch of its own,
    and most of its time goes to starting processes."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for done in [pool.submit(fn, i, item) for i, item in enumerate(items)]:
            done.result()


def check_calls(scratch, host, want, what):
    """Each ssh call: "--", the host as one element, the remote words; the
    named standard input; no descriptor of ours leaked into ssh."""
    calls = scratch.calls()
    check_eq([c["argv"] for c in calls], [["--", host, *words] for words, _ in want], what + ": ssh arguments")
    check_eq([c["stdin"] for c in calls], [stdin for _, stdin in want], what + ": ssh standard input")
    check_eq([c["fds"] for c in calls], [[] for _ in calls], what + ": descriptors inherited by ssh")


def check_result(proc, status, out, err, what):
    check_eq(proc.returncode, status, what + ": exit status")
    check_eq(proc.stdout.decode(errors="replace"), out, what + ": stdout")
    check_eq(proc.stderr.decode(errors="replace"), err, what + ": stderr")


def installed_line(arch, host):
    return f"installed quorl-session ({arch}) at {EXE} on {host}\n"


def error_line(text):
    return "quorl-session: remote-install: " + text + "\n"


def success_cases(root):
    # A full install with the terminfo entry, over an older install.
    s = Scratch(os.path.join(root, "full"), real_payload=True)
    os.makedirs(s.remote(".quorl", "bin"))
    with open(s.remote(".quorl", "bin", "quorl-session"), "wb") as f:
        f.write(b"old executable")
    proc = s.run("devbox", ["--payload-x86-64", s.payload, "--terminfo", s.terminfo,
                            "--payload-aarch64", "/nonexistent/ignored"])
    check_result(proc, 0, installed_line("Linux x86_64", "devbox")
                 + f"installed the ghostty terminfo entry at {TERMINFO}\n", "", "full install")
    check_calls(s, "devbox", [(UNAME, "/dev/null"), (MKDIR_BIN, "/dev/null"), (transfer_of(s.payload), s.payload),
                              (MKDIR_TERMINFO, "/dev/null"), (CAT_TERMINFO, s.terminfo)], "full install")
    exe = s.remote(".quorl", "bin", "quorl-session")
    check(read(exe) == read(BIN), "full install: the installed executable is the payload, byte for byte")
    check_eq(stat.S_IMODE(os.stat(exe).st_mode), 0o755, "full install: executable mode")
    check(not os.path.exists(exe + ".tmp"), "full install: no temporary file left")
    help_run = subprocess.run([exe, "--help"], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    check(help_run.returncode == 0 and b"remote-install" in help_run.stdout, "full install: the installed copy runs")
    check(read(s.remote(".terminfo", "x", "xterm-ghostty")) == read(s.terminfo),
          "full install: the terminfo entry is the given file, byte for byte")

    # The other platforms take their own option; the ones not needed are ignored.
    for arch, option in (("Linux aarch64", "--payload-aarch64"), ("Darwin arm64", "--host-binary")):
        s = Scratch(os.path.join(root, option))
        proc = s.run("user@mac", [option, s.other_payload, "--payload-x86-64", "/nonexistent/ignored"],
                     uname="  " + arch.replace(" ", " \t ") + "\r\n")
        check_result(proc, 0, installed_line(arch, "user@mac"), "", arch)
        check_calls(s, "user@mac", [(UNAME, "/dev/null"), (MKDIR_BIN, "/dev/null"),
                                                (transfer_of(s.other_payload), s.other_payload)],
                    arch)
        check(read(s.remote(".quorl", "bin", "quorl-session")) == read(s.other_payload),
              arch + ": the installed executable is the payload")


def hostile_host_cases(root):
    # Shell syntax in the host is one ssh argument and nothing else: no local
    # shell sees it, and ssh never puts it on the remote command line.
    def hostile(i, host):
        s = Scratch(os.path.join(root, f"hostile{i}"))
        proc = s.run(host, ["--payload-x86-64", s.payload])
        check_result(proc, 0, installed_line("Linux x86_64", host), "", f"host {host!r}")
        check_calls(s, host, [(UNAME, "/dev/null"), (MKDIR_BIN, "/dev/null"), (TRANSFER, s.payload)],
                    f"host {host!r}")
        for d in (s.cwd, s.home, s.root):
            check(not os.path.exists(os.path.join(d, "PWNED")), f"host {host!r}: nothing ran in {d}")
    side_by_side(hostile, ("h;touch PWNED", "$(touch PWNED)", "`touch PWNED`", "a b'c\"d\\ && touch PWNED",
                           "user@host:22 | touch PWNED"))

    # A host that looks like an option is refused before ssh runs at all.
    for i, (host, quoted) in enumerate((("-oProxyCommand=touch PWNED", '"-oProxyCommand=touch PWNED"'),
                                        ("--", '"--"'),
                                        ("-F/tmp/x\tevil", '"-F/tmp/x\\tevil"'))):
        s = Scratch(os.path.join(root, f"option-host{i}"))
        proc = s.run(host, ["--payload-x86-64", s.payload])
        check_result(proc, 1, "", error_line(f"refusing the host {quoted}: a host beginning with '-' would be "
                                             "read as an ssh option"), f"host {host!r}")
        check_eq(s.calls(), [], f"host {host!r}: ssh not run")
        check(not os.path.exists(os.path.join(s.cwd, "PWNED")), f"host {host!r}: nothing ran")


def failure_cases(root):
    """(name, uname, args given the scratch, remote set-up, env, status, stdout,
    stderr or a (prefix, part) pair, the remote steps that ran, after-check)."""
    def file_at(*parts):
        def make(s):
            os.makedirs(os.path.dirname(s.remote(*parts)), exist_ok=True)
            with open(s.remote(*parts), "w") as f:
                f.write("in the way")
        return make

    def dir_at(*parts):
        return lambda s: os.makedirs(s.remote(*parts))

    def old_install(s):
        dir_at(".quorl", "bin", "quorl-session.tmp")(s)
        with open(s.remote(".quorl", "bin", "quorl-session"), "wb") as f:
            f.write(b"old executable")

    def old_install_file(s):
        os.makedirs(s.remote(".quorl", "bin"))
        with open(s.remote(".quorl", "bin", "quorl-session"), "wb") as f:
            f.write(b"old executable")

    def empty_file(s):
        path = os.path.join(s.root, "empty")
        open(path, "wb").close()
        return path

    def private_install(s):
        modes = [stat.S_IMODE(os.stat(s.remote(*p)).st_mode) for p in ((".quorl",), (".quorl", "bin"),
                                                                      (".quorl", "bin", "quorl-session"))]
        return exe_installed(s) and check_eq(modes, [0o700, 0o700, 0o755], "modes of the installed files")

    def nothing_created(s):
        return check_eq(os.listdir(s.home), [], "remote HOME untouched")

    def exe_installed(s):
        return check(read(s.remote(".quorl", "bin", "quorl-session")) == read(s.payload), "executable installed")

    def old_exe_kept(s):
        return check_eq(read(s.remote(".quorl", "bin", "quorl-session")), b"old executable", "old executable kept")

    payload = lambda s: ["--payload-x86-64", s.payload]
    with_terminfo = lambda s: payload(s) + ["--terminfo", s.terminfo]
    up_to_transfer = [UNAME, MKDIR_BIN, TRANSFER]
    installed = installed_line("Linux x86_64", "h")
    cases = [
        ("x86_64 without its payload", "Linux x86_64\n", lambda s: ["--payload-aarch64", s.payload], None, {},
         1, "", error_line("the detected remote architecture needs `--payload-x86-64`, which was not given"),
         [UNAME], nothing_created),
        ("Darwin arm64 without --host-binary", "Darwin arm64\n", payload, None, {}, 1, "",
         error_line("the detected remote architecture needs `--host-binary`, which was not given"), [UNAME],
         nothing_created),
        ("Linux armv7l", "Linux armv7l\n", payload, None, {}, 1, "",
         error_line("unsupported remote platform: Linux armv7l (no quorl-session payload is built for it)"), [UNAME],
         nothing_created),
        ("lower-case linux", "linux x86_64\n", payload, None, {}, 1, "",
         error_line("unsupported remote platform: linux x86_64 (no quorl-session payload is built for it)"), [UNAME],
         nothing_created),
        ("one word", " Linux\n", payload, None, {}, 1, "",
         error_line('could not parse `uname -sm` output: "Linux"'), [UNAME], nothing_created),
        ("three words, quoted for debugging", 'Linux\tx86_64 "GNU"\\\n', payload, None, {}, 1, "",
         error_line('could not parse `uname -sm` output: "Linux\\tx86_64 \\"GNU\\"\\\\"'), [UNAME],
         nothing_created),
        ("no output", "", payload, None, {}, 1, "", error_line('could not parse `uname -sm` output: ""'), [UNAME],
         nothing_created),
        ("host unreachable", None, payload, None, {"SSH_STANDIN_UNREACHABLE": "1"}, 1, "",
         error_line("`ssh -- <host> uname -sm` exited non-zero: ssh: connect to host h port 22: Connection refused"),
         [UNAME], nothing_created),
        ("ssh missing", None, payload, None, {"QUORL_SSH_BIN": "/nonexistent/ssh"}, 1, "",
         error_line("could not run `ssh -- <host> uname -sm`: " + ENOENT), [], nothing_created),
        ("remote directory cannot be made", "Linux x86_64\n", payload, file_at(".quorl"), {}, 1, "",
         ("quorl-session: remote-install: failed to create a remote directory: mkdir: ", "Not a directory"),
         [UNAME, MKDIR_BIN], None),
        ("payload missing", "Linux x86_64\n", lambda s: ["--payload-x86-64", s.payload + ".missing"], None, {}, 1, "",
         error_line("failed to transfer the quorl-session binary: " + ENOENT), [UNAME, MKDIR_BIN],
         lambda s: check(os.path.isdir(s.remote(".quorl", "bin")), "the made directory stays")),
        # ssh would read the directory's EISDIR as the end of its input, and
        # the remote side would install an empty file.
        ("payload is a directory", "Linux x86_64\n", lambda s: ["--payload-x86-64", s.home], old_install, {}, 1,
         "", error_line("failed to transfer the quorl-session binary: Is a directory (os error 21)"),
         [UNAME, MKDIR_BIN], old_exe_kept),
        ("terminfo is a directory", "Linux x86_64\n", lambda s: payload(s) + ["--terminfo", s.home], None, {}, 0,
         installed, "warning: could not run the terminfo transfer step: Is a directory (os error 21)" + TERMINFO_HINT,
         up_to_transfer + [MKDIR_TERMINFO],
         lambda s: exe_installed(s) and check(not os.path.exists(s.remote(".terminfo", "x", "xterm-ghostty")),
                                              "no terminfo entry written")),
        # ssh's input ends early when the connection drops, and `cat` ends
        # with success all the same.
        ("connection drops during the transfer", "Linux x86_64\n", payload, old_install_file,
         {"SSH_STANDIN_CUT_INPUT": "1000"}, 1, "",
         error_line(f"failed to transfer the quorl-session binary: the remote copy is not the whole file "
                    f"({len(SMALL_PAYLOAD)} bytes)"), up_to_transfer, old_exe_kept),
        ("connection drops before the transfer", "Linux x86_64\n", payload, old_install_file,
         {"SSH_STANDIN_CUT_INPUT": "0"}, 1, "",
         error_line(f"failed to transfer the quorl-session binary: the remote copy is not the whole file "
                    f"({len(SMALL_PAYLOAD)} bytes)"), up_to_transfer, old_exe_kept),
        ("payload is empty", "Linux x86_64\n", lambda s: ["--payload-x86-64", empty_file(s)], old_install_file, {}, 1,
         "", ("quorl-session: remote-install: failed to transfer the quorl-session binary: ", "/empty is empty"),
         [UNAME, MKDIR_BIN], old_exe_kept),
        ("payload is not a regular file", "Linux x86_64\n", lambda s: ["--payload-x86-64", "/dev/stdin"], old_install_file, {}, 1,
         "", error_line("failed to transfer the quorl-session binary: /dev/stdin is not a regular file"),
         [UNAME, MKDIR_BIN], old_exe_kept),
        # Every step as the remote user's login shell runs it, a csh one too.
        *[(f"login shell {shell}", "Linux x86_64\n", payload, old_install_file, {"SSH_STANDIN_SHELL": shell}, 0,
           installed, "", up_to_transfer, exe_installed) for shell in ("/bin/bash", "/usr/bin/tcsh")],
        ("connection drops under a csh login shell", "Linux x86_64\n", payload, old_install_file,
         {"SSH_STANDIN_SHELL": "/usr/bin/tcsh", "SSH_STANDIN_CUT_INPUT": "1000"}, 1, "",
         error_line(f"failed to transfer the quorl-session binary: the remote copy is not the whole file "
                    f"({len(SMALL_PAYLOAD)} bytes)"), up_to_transfer, old_exe_kept),
        # Many systems give users umask 002; the program refuses to run from
        # directories another user can change.
        ("remote umask 002", "Linux x86_64\n", payload, None, {"SSH_STANDIN_UMASK": "002"}, 0, installed, "",
         up_to_transfer, private_install),
        ("remote transfer fails", "Linux x86_64\n", payload, old_install, {}, 1, "",
         ("quorl-session: remote-install: failed to transfer the quorl-session binary: ", "Is a directory"),
         up_to_transfer, old_exe_kept),
        ("terminfo file missing", "Linux x86_64\n", lambda s: payload(s) + ["--terminfo", s.terminfo + ".missing"],
         None, {}, 0, installed, "warning: could not run the terminfo transfer step: " + ENOENT + TERMINFO_HINT,
         up_to_transfer + [MKDIR_TERMINFO], exe_installed),
        ("terminfo directory cannot be made", "Linux x86_64\n", with_terminfo, file_at(".terminfo"), {}, 0, installed,
         ("warning: failed to create $HOME/.terminfo/x remotely: mkdir: ", "Not a directory" + TERMINFO_HINT),
         up_to_transfer + [MKDIR_TERMINFO], exe_installed),
        ("terminfo entry cannot be written", "Linux x86_64\n", with_terminfo, dir_at(".terminfo", "x", "xterm-ghostty"),
         {}, 0, installed,
         (f"warning: failed to transfer the terminfo entry to {TERMINFO}: ", "Is a directory" + TERMINFO_HINT),
         up_to_transfer + [MKDIR_TERMINFO, CAT_TERMINFO], exe_installed),
    ]
    def failure(i, case):
        name, uname, args, setup, env, status, out, err, steps, after = case
        s = Scratch(os.path.join(root, f"failure{i}"))
        if setup:
            setup(s)
        proc = s.run("h", args(s), uname=uname, env_set=env)
        check_eq(proc.returncode, status, name + ": exit status")
        check_eq(proc.stdout.decode(), out, name + ": stdout")
        got_err = proc.stderr.decode(errors="replace")
        if isinstance(err, tuple):
            prefix, end = err
            check(got_err.startswith(prefix) and got_err.endswith(end + ("" if end.endswith("\n") else "\n"))
                  and got_err.count("\n") == 1, f"{name}: stderr {got_err!r} is one line {prefix!r}...{end!r}")
        else:
            check_eq(got_err, err, name + ": stderr")
        check_eq([c["argv"][2:] for c in s.calls()], steps, name + ": remote steps")
        if after:
            check(after(s), name + ": remote state")
    side_by_side(failure, cases)


def default_ssh_case(root):
    """QUORL_SSH_BIN unset or empty: /usr/bin/ssh, never the `ssh` on PATH. A
    real client is pointed at a closed local port so it fails at once."""
    for name, env_set, env_drop in (("unset", {}, ("QUORL_SSH_BIN",)), ("empty", {"QUORL_SSH_BIN": ""}, ())):
        s = Scratch(os.path.join(root, "default-ssh-" + name))
        proc = s.run("ssh://127.0.0.1:1", ["--payload-x86-64", s.payload], env_set=env_set, env_drop=env_drop)
        check_eq(s.calls(), [], f"QUORL_SSH_BIN {name}: the ssh on PATH is not used")
        check_eq(proc.returncode, 1, f"QUORL_SSH_BIN {name}: exit status")
        err = proc.stderr.decode(errors="replace")
        if os.path.exists("/usr/bin/ssh"):
            want = error_line("`ssh -- <host> uname -sm` exited non-zero: ").rstrip("\n")
            check(err.startswith(want) and err.count("\n") == 1, f"QUORL_SSH_BIN {name}: {err!r}")
        else:
            check_eq(err, error_line("could not run `ssh -- <host> uname -sm`: " + ENOENT),
                     f"QUORL_SSH_BIN {name}: stderr")


def main():
    root = tempfile.mkdtemp(prefix="quorl-remote-install-")
    try:
        side_by_side(lambda _, group: group(root), (success_cases, hostile_host_cases, failure_cases, default_ssh_case))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
