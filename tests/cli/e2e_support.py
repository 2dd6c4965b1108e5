"""Shared pieces of the end-to-end drivers of quorl-session: checks that count
their failures, waiting for a condition with a deadline, scratch directory
pairs, finding live daemons through /proc, and adopting detached daemons. The drivers take the built
program as their first argument; BIN is that path."""

import ctypes
import fcntl
import os
import shutil
import signal
import sys
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "quorl-session"

PR_SET_CHILD_SUBREAPER = 36

failures = []


def become_subreaper():
    """Detached daemons become our children, so none outlives the test unseen.
    False when the kernel refuses."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def pane_env(home):
    """The environment of a test pane: no outer tmux, quorl or terminal
    application variables, its own HOME, a known TERM and locale."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TMUX", "QUORL_", "GHOSTTY_"))}
    env.update(HOME=home, TERM="tmux-256color", LANG="C.UTF-8")
    return env


def check(ok, what):
    # One write per line, so checks made on several threads do not mix.
    print(("ok   " if ok else "FAIL ") + what + "\n", end="", flush=True)
    if not ok:
        failures.append(what)
    return ok


def check_eq(got, want, what):
    return check(got == want, what if got == want else f"{what}: got {got!r}, want {want!r}")


def wait_until(pred, deadline=10):
    """Polls `pred` until it is true or the deadline passes; returns its last value."""
    end = time.monotonic() + deadline
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.02)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):  # a /proc entry can vanish while read
        return None


class Dirs:
    """A scratch pair of runtime and state directories, none of them created."""

    def __init__(self, root, runtime_name="run"):
        self.root = root
        self.run = os.path.join(root, runtime_name)
        self.state = os.path.join(root, "state")
        self.socket = os.path.join(self.run, "sessiond.sock")
        self.log = os.path.join(self.state, "daemon.log")

    def args(self, *rest):
        return [BIN, "--runtime-dir", self.run, "--state-dir", self.state, *rest]

    def command(self, *rest):
        """The same as one shell command line."""
        return " ".join("'" + a.replace("'", "'\\''") + "'" for a in self.args(*rest))


def flock_held(path):
    """Whether another process holds the flock of the file at `path`."""
    fd = os.open(path, os.O_WRONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def proc_stat(pid):
    """(state letter, parent pid) of a process, or None once it is gone."""
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    fields = text[text.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1])


def daemon_pids(marker):
    """Live (not zombie) quorl-session daemons, the `daemon` subcommand, whose
    command line names `marker`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        args = (read(f"/proc/{name}/cmdline") or b"").split(b"\0")
        if (os.path.basename(args[0]) != b"quorl-session" or b"daemon" not in args
                or not any(marker.encode() in arg for arg in args)):
            continue
        stat = proc_stat(int(name))
        if stat and stat[0] != "Z":
            pids.append(int(name))
    return sorted(pids)


def remove_scratch(scratch):
    """Ends any daemon still running on directories under `scratch` (after a
    failure), then removes it."""
    for pid in daemon_pids(scratch):
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(scratch, ignore_errors=True)


def summary():
    """Prints the count of failed checks; the driver's exit status."""
    print(f"{len(failures)} failed")
    return 1 if failures else 0
