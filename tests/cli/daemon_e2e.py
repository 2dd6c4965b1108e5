#!/usr/bin/env python3
"""quorl-session against real daemons it starts itself.

The `daemon` subcommand in its start modes (background start with its double
fork and log, plain foreground, adopting foreground with the lock), and the
request commands against them: listings, history, error replies. Daemons run on
scratch directories and end by their own idle exit, which the test waits for.
Sessions run small shell programs that write what they see (their size, their
environment) into files. The test makes itself a child subreaper, so detached
daemons and the programs they leave behind become its children and their exit
statuses can be read.
Usage: daemon_e2e.py path/to/quorl-session
"""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

from e2e_support import (BIN, Dirs, become_subreaper, check, check_eq, daemon_pids, flock_held, proc_stat, read,
                         remove_scratch, summary, wait_until)

IDLE_EXIT_DEADLINE = 60  # the daemon ends 30 s after its last connection
SESSION_KEYS = ["id", "name", "cwd", "state", "created_at_ms", "attached_clients", "pid", "meta",
                "exited_at_ms"]
SCRUBBED = ["GHOSTTY_RESOURCES_DIR", "ZDOTDIR", "GHOSTTY_ZSH_ZDOTDIR", "GHOSTTY_SHELL_FEATURES",
            "QUORL_ZSH_ZDOTDIR", "QUORL_SURFACE_ID", "QUORL_SECURE_INPUT_SOCKET"]

ENV = None  # set in main: HOME in the scratch directory, the scrubbed variables set


def run(dirs, *args, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    return subprocess.run(dirs.args(*args), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          env=env or ENV, timeout=30)


def start(dirs, *args, pass_fds=()):
    return subprocess.Popen(dirs.args(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                            stdin=subprocess.DEVNULL, pass_fds=pass_fds)


def serving(dirs):
    return run(dirs, "ls").returncode == 0


class Orphans:
    """Detached daemons re-parented to this process, and how they ended."""

    def __init__(self, own_children):
        self.own = own_children  # Popen pids: subprocess waits for those itself
        self.exits = []  # exit statuses, in reaping order
        self.by_pid = {}

    def reap(self):
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in self.own:
                continue
            stat = proc_stat(int(name))
            if stat and stat[1] == os.getpid() and stat[0] == "Z":
                _, status = os.waitpid(int(name), 0)
                self.exits.append(os.waitstatus_to_exitcode(status))
                self.by_pid[int(name)] = self.exits[-1]
        return self.exits

    def status_of(self, pid, deadline=10):
        """How the orphan `pid` ended, once it has; None if it has not."""
        def ended():
            self.reap()
            return pid in self.by_pid

        wait_until(ended, deadline)
        return self.by_pid.get(pid)

    def wait_for(self, count, deadline=10):
        """The exit statuses of the next `count` orphans to end."""
        first = len(self.exits)
        wait_until(lambda: len(self.reap()) >= first + count, deadline)
        return self.exits[first:]


# --- fixtures --------------------------------------------------------------

def record(id, name, state, pid, clients, exited_at, meta=None, cwd=None, created=1_700_000_000_000):
    return {"id": id, "name": name, "cwd": cwd, "state": state, "created_at_ms": created,
            "attached_clients": clients, "pid": pid, "meta": meta or {}, "exited_at_ms": exited_at}


def seed_ledger(dirs, records):
    os.makedirs(dirs.state, mode=0o700)
    with open(os.path.join(dirs.state, "sessions.json"), "w") as f:
        json.dump(records, f, indent=2)


def hold_lock(dirs):
    os.makedirs(dirs.run, exist_ok=True)
    fd = os.open(os.path.join(dirs.run, "sessiond.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def lock_is_held(dirs):
    return flock_held(os.path.join(dirs.run, "sessiond.lock"))


# --- scenarios ---------------------------------------------------------------

def background_start_failure(scratch, orphans):
    # A runtime directory too long for a socket address: bind fails in the
    # detached daemon, which says so in the log and ends with status 1.
    dirs = Dirs(os.path.join(scratch, "bgfail"), runtime_name="r" * 110)
    proc = run(dirs, "daemon")
    check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""),
             "background start that cannot bind: the starter ends 0 and silent")
    check_eq(orphans.wait_for(1), [1], "background start that cannot bind: the daemon ends with status 1")
    check_eq(read(dirs.log), b"quorl-session daemon: daemon: io error: path must be shorter than SUN_LEN\n",
             "background start that cannot bind: one failure line in the log")


def background_start_without_a_log(scratch, orphans):
    # daemon.log cannot be opened (a full disk, or, here, a directory at its
    # name): the daemon must still let go of its starter's output, or a caller
    # reading it (`$(quorl-session upgrade)`, a pipe) waits for the daemon's
    # whole life.
    dirs = Dirs(os.path.join(scratch, "nolog"))
    os.makedirs(dirs.log, mode=0o700)
    os.chmod(dirs.state, 0o700)
    starter = start(dirs, "daemon")
    try:
        out, err = starter.communicate(timeout=10)
        check_eq((starter.returncode, out, err), (0, b"", b""), "no log: the starter ends 0 and silent, its output let go")
    except subprocess.TimeoutExpired:
        starter.kill()
        starter.communicate()
        check(False, "no log: the starter ends 0 and silent, its output let go")
    check(wait_until(lambda: serving(dirs)), "no log: the daemon serves")
    for pid in daemon_pids(dirs.run):
        os.kill(pid, signal.SIGKILL)
    orphans.wait_for(1)


def lock_held_without_daemon(scratch, orphans):
    dirs = Dirs(os.path.join(scratch, "held"))
    fd = hold_lock(dirs)
    try:
        proc = run(dirs, "daemon", "--foreground", "--adopt-existing")
        check_eq((proc.returncode, proc.stdout, proc.stderr),
                 (1, b"", b"quorl-session: No such file or directory (os error 2)\n"),
                 "adopting start, lock held, nobody answering: the connection error")
        proc = run(dirs, "daemon")
        check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""),
                 "background start, lock held: the starter ends 0 and silent")
        check_eq(orphans.wait_for(1), [0], "background start, lock held: the daemon leaves with status 0")
        check_eq(read(dirs.log), b"", "background start, lock held: nothing in the log")
        check_eq(os.stat(dirs.state).st_mode & 0o777, 0o700, "background start creates the state directory 0700")
        check(not os.path.exists(dirs.socket), "background start, lock held: no socket bound")
    finally:
        os.close(fd)


def two_background_starts(scratch, orphans):
    dirs = Dirs(os.path.join(scratch, "bg"))
    now = int(time.time() * 1000)
    done = record("01J00000000000000000000001", "build", {"Exited": {"code": 0}}, 4242, 0, now - 1000,
                  meta={"k": "v"}, cwd="/srv")
    killed = record("01J00000000000000000000002", None, {"Exited": {"code": -1}}, 7, 0, now - 900)
    lost = record("01J00000000000000000000003", "was running", "Running", 99, 2, None)
    seed_ledger(dirs, [lost, done, killed])
    with open(dirs.log, "w") as f:
        f.write("earlier run\n")

    # Started from a script that waits for the end of a pipe the starters
    # inherited: the daemon keeps no descriptor of its starter's but 0 to 2.
    waited, inherited = os.pipe()
    starters = [start(dirs, "daemon", pass_fds=(inherited,)) for _ in range(2)]
    os.close(inherited)
    outputs = [p.communicate(timeout=30) for p in starters]
    check_eq([(p.returncode, o) for p, o in zip(starters, outputs)], [(0, (b"", b""))] * 2,
             "two background starts at once: both starters end 0 and silent")
    check(select.select([waited], [], [], 10)[0] and os.read(waited, 1) == b"",
          "two background starts at once: the daemon holds no descriptor it inherited")
    os.close(waited)
    check(wait_until(lambda: serving(dirs)), "two background starts at once: a daemon serves")
    check_eq(orphans.wait_for(1), [0], "two background starts at once: the second daemon leaves with status 0")
    winners = daemon_pids(dirs.run)
    check_eq(len(winners), 1, "two background starts at once: exactly one daemon")
    check(lock_is_held(dirs), "the background daemon holds the single-daemon lock")
    reconciled = b"quorl-sessiond: reconciled 1 unowned Running ledger record(s) to Exited on fresh bind\n"
    check_eq(read(dirs.log), b"earlier run\n" + reconciled,
             "the daemon's lines are appended to the log, the duplicate's are absent")

    # Listings: no live session; the ledger with --all, in id order.
    check_eq(run(dirs, "ls").stdout, b"", "ls without sessions prints nothing")
    check_eq(run(dirs, "ls", "--json").stdout, b"[]\n", "ls --json without sessions prints []")
    check_eq(run(dirs, "ls", "--all").stdout,
             b"01J00000000000000000000001\texited(0)\tpid=4242\tclients=0\tbuild\n"
             b"01J00000000000000000000002\texited(-1)\tpid=7\tclients=0\t-\n"
             b"01J00000000000000000000003\texited(-1)\tpid=99\tclients=2\twas running\n",
             "ls --all: one tab-separated line per ledger record")
    proc = run(dirs, "ls", "--all", "--json")
    text = proc.stdout.decode()
    listed = json.loads(text)
    check(text.endswith("\n") and text.count("\n") == 1 and
          text == json.dumps(listed, separators=(",", ":"), ensure_ascii=False) + "\n",
          "ls --all --json: one compact line")
    check_eq([list(r) for r in listed], [SESSION_KEYS] * 3, "ls --all --json: the nine keys in order")
    check_eq(listed[:2], [done, killed], "ls --all --json: the records as stored")
    check(listed[2]["state"] == {"Exited": {"code": -1}} and isinstance(listed[2]["exited_at_ms"], int),
          "ls --all --json: a lost running record shows as exited(-1)")

    # History answers are the daemon's.
    for args, want in ((["status"], b"off\n"), (["on"], b"on\n"), (["status"], b"on\n"),
                       (["off"], b"off\n"), (["status"], b"off\n")):
        check_eq(run(dirs, "history", *args).stdout, want, "history " + args[0])

    # Error replies: one line, status 1, nothing on stdout.
    no_such = 'quorl-session: daemon error [no-such-session]: no session with id "{}"\n'
    for args, id in ((["kill", "nosuch"], "nosuch"), (["meta", "get", "nosuch"], "nosuch"),
                     (["meta", "set", done["id"], "k=w"], done["id"])):
        proc = run(dirs, *args)
        check_eq((proc.returncode, proc.stdout, proc.stderr), (1, b"", no_such.format(id).encode()),
                 " ".join(args[:2]) + ": the no-such-session reply")

    # A third start while one serves changes nothing.
    inode = os.stat(dirs.socket).st_ino
    proc = run(dirs, "daemon")
    check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""),
             "background start while a daemon serves: ends 0 and silent")
    check_eq(orphans.wait_for(1), [0], "background start while a daemon serves: the duplicate leaves")
    check_eq((daemon_pids(dirs.run), os.stat(dirs.socket).st_ino), (winners, inode),
             "background start while a daemon serves: same daemon, same socket")
    check_eq(read(dirs.log), b"earlier run\n" + reconciled, "background start while a daemon serves: log unchanged")

    # A plain foreground start binds anyway and takes the socket path over,
    # but the serving daemon's sessions and their records stay its own.
    run(dirs, "history", "on")
    kept = new_session(dirs, "--name", "kept", "--argv", "sleep", "--argv", "1000")
    kept_pid = ls_json(dirs)[0]["pid"]
    check(wait_until(lambda: ledger_state(dirs, kept) == "Running"), "the serving daemon records its session")
    takeover = start(dirs, "daemon", "--foreground")
    check(wait_until(lambda: run(dirs, "history", "status").stdout == b"off\n"),
          "foreground start beside a locked daemon takes the socket path over")
    first = takeover.stderr.readline() if select.select([takeover.stderr], [], [], 10)[0] else b""
    check_eq(first, f"quorl-sessiond: another daemon holds {dirs.state}/state.lock; its sessions' records and "
                    f"history are left as they are\n".encode(),
             "foreground start beside a locked daemon leaves its records alone")
    check_eq((ledger_state(dirs, kept), [r["state"] for r in ls_json(dirs, "--all") if r["id"] == kept]),
             ("Running", ["Running"]), "the session beside the foreground daemon is still recorded as running")
    os.kill(kept_pid, signal.SIGKILL)
    return dirs, winners, takeover


def foreground(scratch):
    dirs = Dirs(os.path.join(scratch, "fg"))
    proc = start(dirs, "daemon", "--foreground")
    check(wait_until(lambda: serving(dirs)), "foreground daemon serves")
    check(not os.path.exists(os.path.join(dirs.run, "sessiond.lock")), "foreground daemon takes no lock")
    check_eq(run(dirs, "history", "status").stdout, b"off\n", "foreground daemon: history off by default")
    return dirs, proc


def adopting(scratch, orphans):
    dirs = Dirs(os.path.join(scratch, "adopt"))
    proc = start(dirs, "daemon", "--foreground", "--adopt-existing", "--persist-history")
    check(wait_until(lambda: serving(dirs)), "adopting start with a free lock serves")
    check(lock_is_held(dirs), "adopting start holds the lock")
    check_eq(run(dirs, "history", "status").stdout, b"on\n", "--persist-history turns history on")
    # With the lock held it asks the serving daemon for a Live Handoff and
    # serves in its place, with the lock. The history default carries over as
    # through `upgrade`; --persist-history turns it on whatever it was.
    successor = proc
    for change, flags, want in [
        (None, [], b"on\n"),
        ("off", [], b"off\n"),
        (None, ["--persist-history"], b"on\n"),
    ]:
        what = f"adopting with {flags or 'no flag'} after history {change or 'kept'}"
        if change:
            check_eq(run(dirs, "history", change).stdout, change.encode() + b"\n", f"{what}: history {change}")
        previous, successor = successor, start(dirs, "daemon", "--foreground", "--adopt-existing", *flags)
        check_eq(previous.wait(timeout=30), 0, f"{what}: the serving daemon hands over, ends 0")
        check(wait_until(lambda: serving(dirs)), f"{what}: the successor serves the same socket")
        check(lock_is_held(dirs), f"{what}: the successor holds the lock")
        check_eq(run(dirs, "history", "status").stdout, want, f"{what}: the history default")
    # Sessions created after a takeover record their output as the default says.
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "echo recorded; exec sleep 1000")
    raw = os.path.join(dirs.state, "history", id + ".raw")
    check(wait_until(lambda: b"recorded" in (read(raw) or b"")), "a session created after the takeover records history")
    check_eq(run(dirs, "kill", id).returncode, 0, "that session is killed")
    proc_bg = run(dirs, "daemon")
    check_eq(orphans.wait_for(1), [0], "background start beside the adopting daemon leaves")
    check_eq((proc_bg.returncode, daemon_pids(dirs.run)), (0, [successor.pid]),
             "background start beside the adopting daemon: still one daemon")
    return dirs, successor


ULID = re.compile(rb"[0-9A-HJKMNP-TV-Z]{26}\n")


def new_session(dirs, *args, **kwargs):
    """Runs `new`; the printed id, after checking it is one ULID line."""
    proc = run(dirs, "new", *args, **kwargs)
    ok = proc.returncode == 0 and proc.stderr == b"" and ULID.fullmatch(proc.stdout)
    check(ok, f"new {' '.join(args[:2])}: prints a ULID" + ("" if ok else f": {proc!r}"))
    return proc.stdout.decode().strip()


def ls_json(dirs, *args):
    return json.loads(run(dirs, "ls", "--json", *args).stdout)


def pty_of_size(rows, cols):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    return master, slave


def live_sessions(scratch):
    dirs = Dirs(os.path.join(scratch, "live"))
    client_only = ["TERM", "LC_ALL", "QUORL_ENDPOINT_FILE"]
    daemon_env = {k: v for k, v in ENV.items() if k not in client_only}
    proc = subprocess.run(dirs.args("daemon"), env=daemon_env, capture_output=True, timeout=30)
    check(proc.returncode == 0 and wait_until(lambda: serving(dirs)), "background daemon for sessions serves")
    files = os.path.join(scratch, "files")
    os.makedirs(files)

    # The size a new session starts at: the client's terminal, else 80x24.
    master, slave = pty_of_size(33, 101)
    master2, slave2 = pty_of_size(40, 120)
    for what, io, want in (("no terminal", {}, b"24 80\n"),
                           ("stdout a terminal", {"stdout": slave}, b"33 101\n"),
                           ("only stdin a terminal", {"stdin": slave2}, b"40 120\n")):
        out = os.path.join(files, "size-" + what.replace(" ", "-"))
        proc = run(dirs, "new", "--argv", "/bin/sh", "--argv", "-c", "--argv",
                   f"stty size > {out}.tmp && mv {out}.tmp {out}", **io)
        printed = os.read(master, 100).replace(b"\r\n", b"\n") if "stdout" in io else proc.stdout
        check(proc.returncode == 0 and ULID.fullmatch(printed), f"new with {what}: prints a ULID")
        check_eq(wait_until(lambda: read(out)), want, f"new with {what}: the session's size")
    for fd in (master, slave, master2, slave2):
        os.close(fd)

    # One long-lived session: listing, metadata, environment, kill.
    env_file = os.path.join(files, "env")
    client_env = dict(ENV, TERM="xterm-e2e", LC_ALL="C.\udcff", QUORL_ENDPOINT_FILE="/run/e2e-endpoint")
    id = new_session(dirs, "--name", "demo", "--cwd", files, "--argv", "/bin/sh", "--argv", "-c", "--argv",
                     f"env > {env_file}.tmp && mv {env_file}.tmp {env_file} && exec sleep 1000", env=client_env)
    sessions = ls_json(dirs)
    check_eq([(s["id"], s["name"], s["cwd"], s["state"], s["attached_clients"], s["meta"], s["exited_at_ms"])
              for s in sessions], [(id, "demo", files, "Running", 0, {}, None)], "ls --json: the new session")
    pid = sessions[0]["pid"] if sessions else 0
    check(proc_stat(pid) is not None, "ls --json: the pid is the session's program")
    check_eq(run(dirs, "ls").stdout, f"{id}\trunning\tpid={pid}\tclients=0\tdemo\n".encode(),
             "ls: the exact tab-separated line")

    env = set((wait_until(lambda: read(env_file)) or b"").decode("utf-8", "replace").splitlines())
    check({"TERM=xterm-e2e", "QUORL_ENDPOINT_FILE=/run/e2e-endpoint", f"QUORL_SESSION_ID={id}"} <= env,
          "the session gets the forwarded variables and its id")
    check(not [line for line in env if line.startswith("LC_ALL=")], "a forwarded value that is not UTF-8 stays behind")
    check_eq([name for name in SCRUBBED if any(line.startswith(name + "=") for line in env)], [],
             "the session inherits none of the variables the daemon removed")

    for kv, want in (("b=2", "b=2\n"), ("k=a=b", "b=2\nk=a=b\n"), ("a=", "a=\nb=2\nk=a=b\n")):
        proc = run(dirs, "meta", "set", id, kv)
        check_eq((proc.returncode, proc.stdout.decode()), (0, want), f"meta set {kv}: the whole sorted map")
    check_eq(run(dirs, "meta", "get", id).stdout, b"a=\nb=2\nk=a=b\n", "meta get: the whole sorted map")

    proc = run(dirs, "kill", id)
    check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""), "kill: silent, status 0")
    check_eq(run(dirs, "ls").stdout, b"", "a killed session leaves ls")
    killed = re.compile(re.escape(id).encode() + rb"\texited\(137\)\tpid=\d+\tclients=0\tdemo\n")
    check(killed.search(run(dirs, "ls", "--all").stdout), "ls --all: a killed session is exited(137)")

    # A program that ends by itself: only --all shows it, with its status.
    short = new_session(dirs, "--name", "short", "--argv", "/bin/sh", "--argv", "-c", "--argv", "exit 3")
    ended = re.compile(re.escape(short).encode() + rb"\texited\(3\)\tpid=\d+\tclients=0\tshort\n")
    check(wait_until(lambda: ended.search(run(dirs, "ls", "--all").stdout)), "ls --all: an ended session is exited(3)")
    check(short.encode() not in run(dirs, "ls").stdout, "ls: an ended session is not listed")
    check_eq(ls_json(dirs), [], "ls --json: [] once no session is live")


IGNORED_BY_STARTER = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGCHLD)


def started_ignoring_signals(scratch):
    """A daemon started as `nohup` or a script's `&` start it: signals ignored,
    which exec passes on. Its sessions' programs must still get every signal
    at its default (or Ctrl-C does nothing in any of their jobs), and it must
    still learn how they exit."""
    dirs = Dirs(os.path.join(scratch, "ignoring"))

    def ignore():
        for sig in IGNORED_BY_STARTER:
            signal.signal(sig, signal.SIG_IGN)

    proc = subprocess.Popen(dirs.args("daemon", "--foreground"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, preexec_fn=ignore)
    check(wait_until(lambda: serving(dirs)), "daemon started ignoring signals serves")
    # Read from the program itself once it runs: a shell blocks every signal
    # for a moment around each fork, so a command of its own could see that.
    program = new_session(dirs, "--argv", "sleep", "--argv", "1000")
    pid = ls_json(dirs)[0]["pid"]
    check(wait_until(lambda: read(f"/proc/{pid}/comm") == b"sleep\n"), "the session's program runs")
    masks = [line for line in (read(f"/proc/{pid}/status") or b"").splitlines(keepends=True)
             if line.startswith((b"SigBlk:", b"SigIgn:"))]
    check_eq(b"".join(masks), b"SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
             "a session's program under such a daemon ignores and blocks no signal")
    run(dirs, "kill", program)
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "exit 3")
    ended = re.compile(re.escape(id).encode() + rb"\texited\(3\)\t")
    check(wait_until(lambda: ended.search(run(dirs, "ls", "--all").stdout)),
          "such a daemon still learns the program's exit status")
    proc.kill()
    proc.wait()


def ledger_state(dirs, id):
    """The state of `id` in the ledger file, or None."""
    try:
        records = json.loads(read(os.path.join(dirs.state, "sessions.json")) or b"[]")
    except ValueError:
        return None
    return next((r["state"] for r in records if r["id"] == id), None)


def surviving_program_keeps_no_lock(scratch, orphans):
    # A session program that ignores the hang-up outlives a killed daemon; it
    # must hold nothing of the daemon's, so the next background start serves.
    dirs = Dirs(os.path.join(scratch, "crash"))
    run(dirs, "daemon")
    check(wait_until(lambda: serving(dirs)), "crash: the first daemon serves")
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "trap '' HUP; exec sleep 1000")
    program = ls_json(dirs)[0]["pid"]
    check(wait_until(lambda: read(f"/proc/{program}/comm") == b"sleep\n"), "crash: the session's program runs")
    links = [os.readlink(f"/proc/{program}/fd/{fd}") for fd in os.listdir(f"/proc/{program}/fd")]
    check_eq([link for link in links if dirs.root in link], [], "crash: the program holds no daemon file")
    # The ledger reaches the disk a moment after the reply (its writer runs
    # apart and syncs): a daemon killed before that leaves no record to settle.
    check(wait_until(lambda: ledger_state(dirs, id) == "Running"),
          "crash: the ledger on disk holds the running session")

    [daemon] = daemon_pids(dirs.run)
    os.kill(daemon, signal.SIGKILL)
    check_eq(orphans.wait_for(1), [-signal.SIGKILL], "crash: the daemon is killed")
    stat = proc_stat(program)
    check(stat is not None and stat[0] != "Z", "crash: the session's program survives")
    proc = run(dirs, "daemon")
    check(proc.returncode == 0 and wait_until(lambda: serving(dirs)), "crash: a new background start serves")
    check(lock_is_held(dirs) and len(daemon_pids(dirs.run)) == 1, "crash: the new daemon holds the lock")
    check(re.search(re.escape(id).encode() + rb"\texited\(-1\)", run(dirs, "ls", "--all").stdout),
          "crash: the lost session is recorded as exited(-1)")
    os.kill(program, signal.SIGKILL)
    check_eq(orphans.wait_for(1), [-signal.SIGKILL], "crash: the surviving program is ended by the test")


def foreground_beside_a_daemon_ends(scratch, orphans, popen_pids):
    """A foreground daemon started beside a serving one takes the socket path;
    ended by a signal it leaves its socket behind, and the serving daemon
    binds its own again so that its sessions stay reachable."""
    dirs = Dirs(os.path.join(scratch, "beside"))
    run(dirs, "daemon")
    check(wait_until(lambda: serving(dirs)), "beside: the daemon serves")
    kept = new_session(dirs, "--argv", "sleep", "--argv", "1000")
    listed = run(dirs, "ls").stdout

    def socket_inode():  # absent for a moment while a daemon binds the path
        try:
            return os.stat(dirs.socket).st_ino
        except FileNotFoundError:
            return None

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
        name = signal.Signals(sig).name
        before = socket_inode()
        fg = start(dirs, "daemon", "--foreground")
        popen_pids.add(fg.pid)
        check(wait_until(lambda: socket_inode() not in (None, before) and run(dirs, "ls").stdout == b""),
              f"beside, {name}: the foreground daemon serves the socket path")
        fg.send_signal(sig)
        fg.communicate(timeout=30)
        check(wait_until(lambda: run(dirs, "ls").stdout == listed),
              f"beside, {name}: the serving daemon's session is reachable again")

    # The same when the path was taken before the daemon began to look at it:
    # here by the time a handoff's new daemon starts (its program waits until
    # the foreground daemon serves). The foreground daemon starts only once the
    # receiver runs: had it taken the path before `upgrade` connected, the
    # upgrade would have been asked of it.
    receiving = os.path.join(dirs.root, "receiver-started")
    serves = os.path.join(dirs.root, "foreground-serves")
    wrapper = os.path.join(dirs.root, "late-receiver")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\n: > '{receiving}'\nuntil [ -e '{serves}' ]; do sleep 0.05; done\n"
                f"exec '{BIN}' \"$@\"\n")
    os.chmod(wrapper, 0o700)
    [old_daemon] = daemon_pids(dirs.run)
    upgrade = start(dirs, "upgrade", "--binary", wrapper)
    popen_pids.add(upgrade.pid)
    check(wait_until(lambda: os.path.exists(receiving)), "beside a handoff: the receiver starts")
    before = socket_inode()
    fg = start(dirs, "daemon", "--foreground")
    popen_pids.add(fg.pid)
    check(wait_until(lambda: socket_inode() not in (None, before) and run(dirs, "ls").stdout == b""),
          "beside a handoff: the foreground daemon serves the socket path")
    open(serves, "w").close()
    check_eq(upgrade.wait(timeout=60), 0, "beside a handoff: the upgrade ends 0")
    # By pid: the receiver's starter, which upgrade stops waiting for once the
    # outcome is known, can end after it as our orphan too.
    check_eq(orphans.status_of(old_daemon), 0, "beside a handoff: the old daemon ends 0")
    fg.send_signal(signal.SIGKILL)
    fg.communicate(timeout=30)
    check(wait_until(lambda: run(dirs, "ls").stdout == listed),
          "beside a handoff: the new daemon's session is reachable once the foreground daemon is gone")
    program = ls_json(dirs)[0]["pid"]
    run(dirs, "kill", kept)
    # Handed over, the program is no child of a daemon any more: it is ours to reap.
    check_eq(orphans.status_of(program), -signal.SIGKILL, "beside a handoff: the session's program is killed")


def one_directory_for_both(scratch):
    """The runtime and the state directory may be one directory: its two lock
    files have names of their own."""
    dirs = Dirs(os.path.join(scratch, "one"), runtime_name="state")
    check_eq(run(dirs, "daemon").returncode, 0, "one directory: the start ends 0")
    check(wait_until(lambda: serving(dirs)), "one directory: the daemon serves")
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "exit 4")
    check(wait_until(lambda: ledger_state(dirs, id) == {"Exited": {"code": 4}}), "one directory: the session ran")


def runtime_dir_disturbed(scratch, orphans):
    """What a tmp cleaner, a logout or a hand does to a runtime directory while
    its daemon serves sessions. The daemon binds its socket again, and the
    start that `attach` runs meanwhile finds the state directory served and
    leaves: a second daemon on it would end the first one's sessions in the
    ledger and remove their history."""
    dirs = Dirs(os.path.join(scratch, "disturbed"))
    run(dirs, "daemon", "--persist-history")
    check(wait_until(lambda: serving(dirs)), "disturbed: the daemon serves")
    daemons = daemon_pids(dirs.run)
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "echo out; exec sleep 1000")
    pid = ls_json(dirs)[0]["pid"]
    history = os.path.join(dirs.state, "history", id + ".raw")
    check(wait_until(lambda: read(history) == b"out\r\n"), "disturbed: the session's history is written")
    listed = f"{id}\trunning\tpid={pid}\tclients=0\t-\n".encode()
    lock = os.path.join(dirs.run, "sessiond.lock")
    for what, remove in (("the socket", lambda: os.unlink(dirs.socket)),
                         ("the lock file", lambda: os.unlink(lock)),
                         ("the runtime directory", lambda: shutil.rmtree(dirs.run))):
        remove()
        proc = run(dirs, "daemon")  # what `attach` runs when nobody answers
        check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""), f"{what} removed: a start ends 0")
        check(orphans.wait_for(1)[0] in (0, 1), f"{what} removed: the started daemon leaves")
        check(wait_until(lambda: run(dirs, "ls").stdout == listed), f"{what} removed: the session is reachable")
        check_eq(daemon_pids(dirs.run), daemons, f"{what} removed: still the one daemon")
        check_eq((ledger_state(dirs, id), read(history)), ("Running", b"out\r\n"),
                 f"{what} removed: the ledger and the history keep the session")
    log = read(dirs.log) or b""
    check(b"another daemon serves the state directory " + dirs.state.encode() in log,
          "disturbed: the start beside the daemon says why it left")
    check(b"reconciled" not in log, "disturbed: no record was settled by another daemon")
    check_eq(run(dirs, "kill", id).returncode, 0, "disturbed: the session is killed")


def state_dir_disturbed(scratch, orphans):
    """A state directory removed while its daemon serves comes back at the
    ledger's next write; its lock must come back with it, or a start from
    another runtime directory serves the same ledger beside the daemon."""
    dirs = Dirs(os.path.join(scratch, "statedisturbed"))
    run(dirs, "daemon")
    check(wait_until(lambda: serving(dirs)), "state removed: the daemon serves")
    daemons = daemon_pids(dirs.run)
    id = new_session(dirs, "--argv", "/bin/sh", "--argv", "-c", "--argv", "exec sleep 1000")
    lock = os.path.join(dirs.state, "state.lock")
    shutil.rmtree(dirs.state)
    check_eq(run(dirs, "meta", "set", id, "note=after").returncode, 0, "state removed: meta set")
    check(wait_until(lambda: os.path.exists(lock) and flock_held(lock)), "state removed: its lock is taken again")
    other = Dirs(os.path.join(scratch, "statedisturbed"), runtime_name="run2")
    proc = run(other, "daemon")
    check_eq((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""), "state removed: a start beside ends 0")
    check_eq(orphans.wait_for(1), [1], "state removed: the start beside leaves")
    check_eq(daemon_pids(other.run), [], "state removed: nothing serves the other runtime directory")
    check_eq(daemon_pids(dirs.run), daemons, "state removed: still the one daemon")
    check(b"another daemon serves the state directory" in (read(dirs.log) or b""),
          "state removed: the start beside says why it left")
    check_eq(run(dirs, "kill", id).returncode, 0, "state removed: the session is killed")


def foreground_after_the_daemon_beside_it_left(scratch, orphans):
    """A foreground daemon started while another held the state directory
    takes its lock once that one has gone: a later start then leaves, rather
    than take the path over and mark the foreground daemon's sessions exited."""
    dirs = Dirs(os.path.join(scratch, "left"))
    os.makedirs(dirs.state, mode=0o700)
    other = os.open(os.path.join(dirs.state, "state.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(other, fcntl.LOCK_EX)  # as a daemon serving the directory holds it
    fg = start(dirs, "daemon", "--foreground")
    check(wait_until(lambda: serving(dirs)), "left: the foreground daemon serves beside the lock's holder")
    id = new_session(dirs, "--argv", "sleep", "--argv", "1000")
    os.close(other)  # the other daemon has gone
    check(wait_until(lambda: flock_held(os.path.join(dirs.state, "state.lock"))),
          "left: the foreground daemon takes the state directory's lock")
    check_eq(run(dirs, "daemon").returncode, 0, "left: a background start returns")
    check_eq(orphans.wait_for(1), [1], "left: the started daemon leaves with status 1")
    check(b"another daemon serves the state directory" in (read(dirs.log) or b""), "left: it says why")
    check_eq([(r["id"], r["state"]) for r in ls_json(dirs)], [(id, "Running")],
             "left: the foreground daemon still serves its session")
    check_eq(ledger_state(dirs, id), "Running", "left: its record is still running")
    check_eq(run(dirs, "kill", id).returncode, 0, "left: the session is killed")
    fg.terminate()
    fg.communicate(timeout=30)


def wait_idle_exit(what, dirs, proc):
    try:
        out, err = proc.communicate(timeout=IDLE_EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    check_eq((proc.returncode, out, err), (0, b"", b""), what + ": ends by its idle exit, status 0, silent")
    check(not os.path.exists(dirs.socket), what + ": its socket is removed")


def main():
    global ENV
    if not become_subreaper():
        print("cannot become a child subreaper")
        return 1
    scratch = tempfile.mkdtemp(prefix="qs-e2e-")
    ENV = dict(os.environ, HOME=os.path.join(scratch, "home"), **{name: "from-the-pane" for name in SCRUBBED})
    popen_pids = set()
    orphans = Orphans(popen_pids)
    try:
        background_start_failure(scratch, orphans)
        background_start_without_a_log(scratch, orphans)
        lock_held_without_daemon(scratch, orphans)
        fg_dirs, fg = foreground(scratch)
        popen_pids.add(fg.pid)
        adopt_dirs, adopt = adopting(scratch, orphans)
        popen_pids.add(adopt.pid)
        bg_dirs, bg_winners, takeover = two_background_starts(scratch, orphans)
        popen_pids.add(takeover.pid)
        live_sessions(scratch)
        started_ignoring_signals(scratch)
        surviving_program_keeps_no_lock(scratch, orphans)
        runtime_dir_disturbed(scratch, orphans)
        state_dir_disturbed(scratch, orphans)
        one_directory_for_both(scratch)
        foreground_beside_a_daemon_ends(scratch, orphans, popen_pids)
        foreground_after_the_daemon_beside_it_left(scratch, orphans)

        wait_idle_exit("foreground daemon", fg_dirs, fg)
        wait_idle_exit("adopting daemon", adopt_dirs, adopt)
        takeover.communicate(timeout=IDLE_EXIT_DEADLINE)
        check_eq(takeover.returncode, 0, "foreground daemon beside a locked one ends with status 0")
        check_eq(orphans.wait_for(7, deadline=IDLE_EXIT_DEADLINE), [0] * 7,
                 "background daemons end by their idle exit with status 0")
        check_eq(daemon_pids(scratch), [], "no daemon is left")
        check(not os.path.exists(os.path.join(scratch, "home")), "nothing was created under HOME")
    finally:
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
