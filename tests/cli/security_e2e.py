#!/usr/bin/env python3
"""quorl-session against another local user and planted files, from the built
program. Another user is uid 65534 (nobody), which a forked child of this test
(run as root) becomes.

- Directories that another user owns or may write are refused by the client
  commands and by the daemon, before anything is made or sent there.
- A listener of another user at the socket of a private directory receives no
  byte from `ls`, `new`, `attach` or `upgrade`; each prints its refusal.
- Links planted in the directories are not followed (their targets stay as they
  were), FIFOs there hold nothing up.
- The background start leaves its directories 0700 and its log 0600.
- Session ids and names with control characters are refused.
- A session program that has ended is never signalled through its reused pid,
  also when it was adopted by a new daemon.
Usage: security_e2e.py path/to/quorl-session
"""

import json
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

from e2e_support import (Dirs, become_subreaper, check, check_eq, daemon_pids, proc_stat, read, remove_scratch,
                         summary, wait_until)

NOBODY = 65534
ENV = None  # set in main: HOME in the scratch directory


def run(dirs, *args, timeout=60):
    return subprocess.run(dirs.args(*args), stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=timeout)


def start_background(dirs, *args, scratch):
    """The background start with its output in files: a daemon without a log
    would keep a pipe of ours open."""
    with open(os.path.join(scratch, "starter.out"), "wb") as out:
        return subprocess.run(dirs.args("daemon", *args), stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=ENV,
                              timeout=60).returncode


def serving(dirs):
    return run(dirs, "ls").returncode == 0


def sh(script):
    return ["--argv", "/bin/sh", "--argv", "-c", "--argv", script]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def make_dir(path, mode_bits=0o700, owner=0):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode_bits)
    os.chown(path, owner, -1)


# --- directories another user controls -----------------------------------------

def unsafe_directories(scratch):
    cases = [
        ("runtime", "runtime directory", 0o777, 0, "writable by group or others (mode 0777); fix it with `chmod 700 {}`"),
        ("runtime", "runtime directory", 0o700, NOBODY, "owned by uid 65534, not by you (uid 0); use a directory of your own"),
        ("state", "state directory", 0o1777, 0, "writable by group or others (mode 1777); fix it with `chmod 700 {}`"),
        ("state", "state directory", 0o755, NOBODY, "owned by uid 65534, not by you (uid 0); use a directory of your own"),
    ]
    for n, (which, what, bits, owner, reason) in enumerate(cases):
        dirs = Dirs(os.path.join(scratch, f"unsafe-{n}"))
        bad = dirs.run if which == "runtime" else dirs.state
        make_dir(bad, bits, owner)
        line = f"quorl-session: unsafe {what} {bad}: {reason.format(bad)}\n"
        for args, status in [(["ls"], 1), (["new"], 1), (["upgrade"], 1), (["daemon", "--foreground"], 1),
                             (["daemon"], 1), (["attach", "--create", "s"], 2)]:
            proc = run(dirs, *args)
            if which == "state" and args[0] in ("ls", "new"):
                # The request commands use the runtime directory alone: with no
                # daemon there, they fail on the socket, not on this directory.
                check_eq((proc.returncode, proc.stdout, proc.stderr.decode()),
                         (1, b"", "quorl-session: No such file or directory (os error 2)\n"),
                         f"{what} {oct(bits)} of uid {owner}: {args[0]} does not look at it")
                continue
            check_eq((proc.returncode, proc.stdout, proc.stderr.decode()), (status, b"", line),
                     f"{what} {oct(bits)} of uid {owner}: {' '.join(args)} refuses with {status}")
        check_eq(os.listdir(bad), [], f"{what} {oct(bits)} of uid {owner}: nothing was made in it")
        check_eq(daemon_pids(dirs.root), [], f"{what} {oct(bits)} of uid {owner}: no daemon runs")


# --- a listener of another user -------------------------------------------------

def foreign_listener(sock_path):
    """A child that binds `sock_path` as root, becomes nobody, then listens:
    the peer credentials a client reads are those of `listen`. It reports the
    bytes it received on each connection through the returned pipe."""
    report_r, report_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(report_r)
            os.close(ready_r)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(sock_path)
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            server.listen(16)
            os.write(ready_w, b"x")
            while True:
                conn, _ = server.accept()
                received = 0
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received += len(data)
                conn.close()
                os.write(report_w, f"{received}\n".encode())
        finally:
            os._exit(0)
    os.close(report_w)
    os.close(ready_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    return pid, report_r


def listener_of_another_user(scratch):
    dirs = Dirs(os.path.join(scratch, "foreign"))
    make_dir(dirs.run)
    make_dir(dirs.state)
    pid, report = foreign_listener(dirs.socket)
    line = f"quorl-session: refusing the daemon at {dirs.socket}: it runs as uid 65534, not as you (uid 0)\n"
    commands = [(["ls"], 1), (["new"], 1), (["upgrade"], 1), (["attach", "--create", "s"], 2)]
    counts = b""
    try:
        for args, status in commands:
            proc = run(dirs, *args)
            check_eq((proc.returncode, proc.stdout, proc.stderr.decode()), (status, b"", line),
                     f"a listener of uid 65534: {' '.join(args)} refuses with {status}")
        # Each connection is reported once the listener has read it to its end,
        # which may be after the command has exited: not killed before that.
        end = time.monotonic() + 60
        while counts.count(b"\n") < len(commands) and select.select([report], [], [], max(0, end - time.monotonic()))[0]:
            chunk = os.read(report, 4096)
            if not chunk:
                break
            counts += chunk
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    while chunk := os.read(report, 4096):
        counts += chunk
    os.close(report)
    counts = [int(n) for n in counts.split()]
    check(len(counts) >= 4 and not any(counts), f"the listener received no byte on any connection ({counts})")
    check_eq(daemon_pids(dirs.root), [], "no daemon was started beside it")


# --- planted links and FIFOs -----------------------------------------------------

def planted_files(scratch):
    dirs = Dirs(os.path.join(scratch, "planted"))
    make_dir(dirs.run)
    make_dir(dirs.state)
    outside = os.path.join(scratch, "outside")
    make_dir(outside)
    victim = os.path.join(outside, "victim")
    with open(victim, "wb") as f:
        f.write(b"keep")
    os.symlink(victim, dirs.log)
    os.symlink(os.path.join(outside, "made-by-the-lock"), os.path.join(dirs.run, "sessiond.lock"))
    # The lock link stops the background start (it cannot take the lock through
    # it); the plain foreground start takes no lock.
    check_eq(start_background(dirs, scratch=scratch), 0, "the background start returns")
    # The start returns once the daemon has detached, which may still be on its way out.
    no_daemon = wait_until(lambda: not daemon_pids(dirs.root))
    check(no_daemon and not os.path.exists(os.path.join(outside, "made-by-the-lock")),
          "a link at sessiond.lock is not followed: nothing made at its target, no daemon")
    os.unlink(os.path.join(dirs.run, "sessiond.lock"))

    os.symlink("/dev/zero", os.path.join(dirs.state, "sessions.json"))
    os.mkfifo(os.path.join(dirs.state, ".sessions.json.tmp"))
    history_target = os.path.join(outside, "history")
    make_dir(history_target)
    os.symlink(history_target, os.path.join(dirs.state, "history"))
    check_eq(start_background(dirs, scratch=scratch), 0, "the background start returns")
    check(wait_until(lambda: serving(dirs)), "the daemon starts past sessions.json linked to /dev/zero")
    proc = run(dirs, "new", *sh("echo secret-output; exec sleep 1000"))
    check_eq(proc.returncode, 0, "a session is created")
    id = proc.stdout.decode().strip()

    def ledger_has_it():
        path = os.path.join(dirs.state, "sessions.json")
        text = read(path) if os.path.isfile(path) and not os.path.islink(path) else None
        return text is not None and id in [r["id"] for r in json.loads(text)]

    check(wait_until(ledger_has_it), "the ledger is written past a FIFO at its temporary name")
    check_eq(read(victim), b"keep", "a link at daemon.log is not followed")
    check_eq(os.listdir(history_target), [], "nothing yet in the history link's target")
    run(dirs, "kill", id)

    # History, recorded by a daemon started with it on.
    hist = Dirs(os.path.join(scratch, "planted-history"))
    make_dir(hist.run)
    make_dir(hist.state)
    os.symlink(history_target, os.path.join(hist.state, "history"))
    check_eq(start_background(hist, "--persist-history", scratch=scratch), 0, "a daemon recording history starts")
    check(wait_until(lambda: serving(hist)), "it answers")
    proc = run(hist, "new", *sh("echo secret-output; exec sleep 1000"))
    check_eq(proc.returncode, 0, "a recording session is created")
    hid = proc.stdout.decode().strip()
    check(wait_until(lambda: f"opening history for {hid} failed, running without history"
                     in (read(hist.log) or b"").decode()),
          "the session runs without history instead of following the link")
    check_eq(os.listdir(history_target), [], "a link at history/ is not followed")
    run(hist, "kill", hid)


# --- modes of what the background start makes -----------------------------------

def background_start_modes(scratch):
    os.umask(0o022)
    fresh = Dirs(os.path.join(scratch, "modes", "fresh"))
    check_eq(start_background(fresh, scratch=scratch), 0, "a background start on fresh directories")
    check(wait_until(lambda: serving(fresh)), "it answers")
    check_eq([mode(fresh.run), mode(fresh.state), mode(fresh.log)], [0o700, 0o700, 0o600],
             "the background start makes 0700 directories and a 0600 log")

    kept = Dirs(os.path.join(scratch, "modes", "kept"))
    make_dir(kept.run, 0o755)
    make_dir(kept.state, 0o755)
    with open(kept.log, "wb"):
        pass
    os.chmod(kept.log, 0o644)
    check_eq(start_background(kept, scratch=scratch), 0, "a background start on existing directories")
    check(wait_until(lambda: serving(kept)), "it answers")
    check_eq([mode(kept.run), mode(kept.state), mode(kept.log)], [0o755, 0o755, 0o600],
             "existing private directories keep their modes; a log readable by others is made 0600")


# --- control characters in ids and names ---------------------------------------------

def control_characters(scratch):
    dirs = Dirs(os.path.join(scratch, "controls"))
    check_eq(start_background(dirs, scratch=scratch), 0, "a background start")
    check(wait_until(lambda: serving(dirs)), "it answers")
    proc = run(dirs, "attach", "--create", "a\nrunning\tpid=1", *sh("exit 0"))
    check_eq((proc.returncode, proc.stderr.decode()),
             (1, 'quorl-session: daemon error [spawn-failed]: "a\\nrunning\\tpid=1" is not a valid session id: '
                 "it must not hold control characters\n"),
             "an id with a line feed and a tab is refused")
    proc = run(dirs, "new", "--name", "\x1b]52;c;Zm9v\x07", *sh("exit 0"))
    check_eq((proc.returncode, proc.stderr.decode()),
             (1, 'quorl-session: daemon error [spawn-failed]: "\\u{1b}]52;c;Zm9v\\u{7}" is not a valid session name: '
                 "it must not hold control characters\n"),
             "a name with escape sequences is refused")
    check_eq(run(dirs, "ls", "--all").stdout, b"", "nothing was created")


# --- a reused pid ------------------------------------------------------------------

def group_leader_with_pid(wanted):
    """A child that leads its own process group and waits to be killed, made to
    get `wanted` as its pid through the pid namespace's last pid (root only).
    Other processes fork too, so a few tries may be needed; None if it never
    came. Another test's process may hold the pid meanwhile: wait for it to go."""
    for _ in range(200):
        if not wait_until(lambda: not os.path.exists(f"/proc/{wanted}"), deadline=60):
            return None
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(wanted - 1))
        pid = os.fork()
        if pid == 0:
            os.setsid()
            while True:
                signal.pause()
        if pid == wanted:
            return pid
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return None


def reused_pid(scratch):
    dirs = Dirs(os.path.join(scratch, "reuse"))
    check_eq(start_background(dirs, scratch=scratch), 0, "a background start")
    check(wait_until(lambda: serving(dirs)), "it answers")
    fifo = os.path.join(scratch, "reuse-go")
    os.mkfifo(fifo)
    # The program ends when told; a helper in a session of its own keeps the
    # terminal open, so the session lives on without the program, and nothing
    # holds the program's pid (not even as a group or session id).
    helper_file = os.path.join(scratch, "reuse-helper")
    proc = run(dirs, "new", *sh(f"setsid sleep 1000 & echo $! > {helper_file}; read x < {fifo}"))
    check_eq(proc.returncode, 0, "a session is created")
    id = proc.stdout.decode().strip()
    listed = {s["id"]: s for s in json.loads(run(dirs, "ls", "--json").stdout)}
    program = listed[id]["pid"]
    check(wait_until(lambda: read(helper_file)), "the helper has started")

    old = daemon_pids(dirs.run)
    proc = run(dirs, "upgrade")
    check_eq(proc.returncode, 0, "the session is handed to a new daemon")
    check(wait_until(lambda: all(p not in daemon_pids(dirs.run) for p in old)), "the old daemon has ended")
    for pid in old:
        os.waitpid(pid, 0)  # ours to reap: we are the subreaper

    # The adopted program ends. Its parent, the old daemon, is gone: we reap it,
    # and its pid is free for anyone.
    with open(fifo, "w") as f:
        f.write("go\n")
    os.waitpid(program, 0)
    stranger = group_leader_with_pid(program)
    check_eq(stranger, program, "the program's pid came back to an unrelated process")
    if stranger is None:
        return
    try:
        proc = run(dirs, "kill", id)
        check_eq((proc.returncode, proc.stderr.decode()),
                 (1, f'quorl-session: daemon error [kill-timeout]: session "{id}" did not exit within 5s\n'),
                 "kill of the session whose program has gone signals nobody and says it did not end")
        state = proc_stat(stranger)
        check(state is not None and state[0] != "Z", "the process that reused the pid lives on")
    finally:
        os.kill(stranger, signal.SIGKILL)
        os.waitpid(stranger, 0)
    helper = int(read(helper_file))
    os.kill(helper, signal.SIGKILL)
    check(wait_until(lambda: run(dirs, "ls").stdout == b""), "the session ends with its helper")


def main():
    global ENV
    if os.geteuid() != 0:
        print("FAIL needs root: another user is staged by becoming uid 65534")
        return 1
    become_subreaper()
    scratch = tempfile.mkdtemp(prefix="qs-security-")
    ENV = {k: v for k, v in os.environ.items() if not k.startswith(("TMUX", "QUORL_", "GHOSTTY_"))}
    ENV["HOME"] = os.path.join(scratch, "home")
    try:
        unsafe_directories(scratch)
        listener_of_another_user(scratch)
        planted_files(scratch)
        background_start_modes(scratch)
        control_characters(scratch)
        reused_pid(scratch)
    finally:
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
