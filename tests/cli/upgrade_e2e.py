#!/usr/bin/env python3
"""`quorl-session upgrade` end to end: a background daemon with running
sessions hands them to a new daemon process. The programs keep their pids, a
client attaching again in a tmux pane sees the same screen and cursor, output
written while the sessions were handed over is all there, and `upgrade`
reports the count. An upgrade whose new executable cannot start fails with its
error and leaves the old daemon serving.
Usage: upgrade_e2e.py path/to/quorl-session
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile

import attach_e2e
from attach_e2e import Tmux, reattach
from e2e_support import (BIN, Dirs, become_subreaper, check, check_eq, daemon_pids, flock_held, pane_env, read,
                         remove_scratch, summary, wait_until)

ENV = None  # set in main: HOME in the scratch directory


def run(dirs, *args, timeout=60):
    return subprocess.run(dirs.args(*args), capture_output=True, env=ENV, timeout=timeout)


def sessions(dirs):
    """{id: (pid, clients)} of the live sessions, or None when no daemon answers."""
    proc = run(dirs, "ls", "--json")
    if proc.returncode != 0:
        return None
    return {s["id"]: (s["pid"], s["attached_clients"]) for s in json.loads(proc.stdout)}


def sh(script):
    return ["--argv", "/bin/sh", "--argv", "-c", "--argv", script]


# Counts without end; each line names its number, so a gap shows a lost chunk
# (and the count from 0 that the replay brought back what came before).
TICKER = "i=0; while :; do echo tick-$i; i=$((i+1)); sleep 0.02; done"
SCREEN = (r"printf '\033[31mred\033[0m \033[1mbold\033[0m plain\n\033[44mblue back\033[0m\n'; "
          r"printf 'cursor here >'; exec cat")


def create(dirs, script, what):
    """A new session running `script`; its id."""
    proc = run(dirs, "new", *sh(script))
    check_eq(proc.returncode, 0, what)
    return proc.stdout.decode().strip()


def ticks_unbroken(text):
    numbers = [int(n) for n in re.findall(r"tick-(\d+)", text)]
    return bool(numbers) and numbers == list(range(len(numbers)))


def upgrade_with_sessions(scratch, tmux):
    dirs = Dirs(os.path.join(scratch, "live"))
    check_eq(run(dirs, "daemon").returncode, 0, "a background daemon starts")
    check(wait_until(lambda: sessions(dirs) is not None), "it answers")
    screen_id = create(dirs, SCREEN, "a session showing a coloured screen")
    ticker_id = create(dirs, TICKER, "a session that keeps writing")
    before = sessions(dirs)

    target = tmux.window("first", dirs.command("attach", screen_id))
    check(tmux.wait_text(target, "cursor here >"), "the screen session shows its text")
    screen, cursor = tmux.settled(target)
    tmux.cmd("kill-pane", "-t", target)
    check(wait_until(lambda: (sessions(dirs) or {}).get(screen_id, (0, 1))[1] == 0), "detached")

    old = daemon_pids(dirs.run)
    proc = run(dirs, "upgrade")
    check_eq((proc.returncode, proc.stdout.decode(), proc.stderr.decode()),
             (0, f"handoff complete: 2 session(s) now served by {os.path.realpath(BIN)}\n", ""),
             "upgrade reports both sessions")
    new = wait_until(lambda: [p for p in daemon_pids(dirs.run) if p not in old])
    check(len(old) == 1 and len(new) == 1, f"another daemon process serves now ({old} -> {new})")
    check(wait_until(lambda: all(p not in daemon_pids(dirs.run) for p in old)), "the old daemon has ended")
    if len(old) == 1:
        # Detached, it is ours to reap (we are the subreaper).
        _, status = os.waitpid(old[0], 0)
        check_eq(os.waitstatus_to_exitcode(status), 0, "the old daemon exited with status 0")
    check_eq(sessions(dirs), before, "the same sessions with the same programs")
    # upgrade has returned: the old daemon is gone, the new one wrote the ledger.
    ledger = {r["id"]: r for r in json.loads(open(os.path.join(dirs.state, "sessions.json")).read())}
    listed = {s["id"]: s for s in json.loads(run(dirs, "ls", "--all", "--json").stdout)}
    check_eq(ledger, listed, "the ledger file is exactly the new daemon's full listing")
    check(not os.path.exists(os.path.join(dirs.run, "handoff.sock")), "handoff.sock is gone")
    check(wait_until(lambda: flock_held(os.path.join(dirs.state, "state.lock"))),
          "the new daemon holds the state directory's lock")

    reattach(tmux, dirs, screen_id, "again", screen, cursor, "re-attached after the upgrade")
    ticker = tmux.window("ticker", dirs.command("attach", ticker_id))
    check(tmux.wait_text(ticker, r"tick-\d+"), "the ticker goes on")
    history = tmux.cmd("capture-pane", "-p", "-S", "-", "-t", ticker)
    check(ticks_unbroken(history), "no tick was lost across the handoff")
    return dirs


def upgrade_to_a_missing_binary(scratch):
    dirs = Dirs(os.path.join(scratch, "missing"))
    check_eq(run(dirs, "daemon").returncode, 0, "a background daemon starts")
    check(wait_until(lambda: sessions(dirs) is not None), "it answers")
    create(dirs, "exec cat", "session created")
    before = sessions(dirs)
    daemon = daemon_pids(dirs.run)
    proc = run(dirs, "upgrade", "--binary", "/nonexistent")
    check_eq((proc.returncode, proc.stdout, proc.stderr.decode()),
             (1, b"", "quorl-session: No such file or directory (os error 2)\n"),
             "upgrade --binary /nonexistent fails with the start error")
    check_eq(sessions(dirs), before, "the old daemon still serves its session")
    # It settles the pending handoff by its own wait for a receiver: it removes
    # handoff.sock, then clears the pending state and logs why, in that order.
    gave_up = "quorl-sessiond: handoff failed, continuing to serve: no handoff receiver connected within 10000ms"
    check(wait_until(lambda: gave_up in (read(dirs.log) or b"").decode(), 30), "the daemon log says why")
    check(not os.path.exists(os.path.join(dirs.run, "handoff.sock")), "the old daemon gives the handoff up")
    create(dirs, "exec cat", "and creates sessions again")
    check_eq(daemon_pids(dirs.run), daemon, "the same daemon process")
    return dirs


def upgrade_through_a_program_that_stays(scratch):
    """A --binary that does not end (a wrapper that waits after starting the
    receiver, or a program that is no receiver at all) is waited for only
    until the old daemon has the outcome."""
    dirs = Dirs(os.path.join(scratch, "stays"))
    check_eq(run(dirs, "daemon").returncode, 0, "a background daemon starts")
    check(wait_until(lambda: sessions(dirs) is not None), "it answers")
    create(dirs, "exec cat", "session created")
    pids = []
    for name, body, want in (
            ("waits-after", f'"{BIN}" "$@"; exec sleep 1000',
             (0, f"handoff complete: 1 session(s) now served by {scratch}/waits-after\n", "")),
            ("no-receiver", "exec sleep 1000",
             (1, "", "quorl-session: daemon error [handoff-failed]: no handoff receiver connected within 10000ms\n"))):
        program = os.path.join(scratch, name)
        pid_file = program + ".pid"
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\necho $$ > '{pid_file}'\n{body}\n")
        os.chmod(program, 0o755)
        # Into files: the program that stays holds what it inherited.
        with open(program + ".out", "w+b") as out, open(program + ".err", "w+b") as err:
            proc = subprocess.Popen(dirs.args("upgrade", "--binary", program), stdout=out, stderr=err, env=ENV)
            try:
                proc.wait(timeout=60)
                got = (proc.returncode, read(program + ".out").decode(), read(program + ".err").decode())
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                got = "still waiting after 60 s"
        check_eq(got, want, f"upgrade --binary {name}: ends with the old daemon's outcome")
        if os.path.exists(pid_file):
            pids.append(int(open(pid_file).read()))
    check_eq(len(sessions(dirs) or {}), 1, "the session is served")
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return dirs


def history_change_during_an_upgrade(scratch):
    """A history change sent while the handoff is pending is refused, not
    confirmed and then lost: the new daemon starts with the default that the
    upgrade read once the handoff was pending."""
    dirs = Dirs(os.path.join(scratch, "history"))
    check_eq(run(dirs, "daemon").returncode, 0, "history: a background daemon starts")
    check(wait_until(lambda: sessions(dirs) is not None), "history: it answers")
    # The receiver's start, as `upgrade` makes it, runs another command first.
    said = os.path.join(scratch, "history-said")
    wrapper = os.path.join(scratch, "receiver-with-a-history-change")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"{dirs.command('history', 'on')} > {said} 2>&1; echo \"status $?\" >> {said}\n"
                f'exec {BIN} "$@"\n')
    os.chmod(wrapper, 0o755)
    proc = run(dirs, "upgrade", "--binary", wrapper)
    check_eq(proc.returncode, 0, f"history: the upgrade completes: {proc.stderr!r}")
    check_eq(open(said, "rb").read().decode(),
             "quorl-session: daemon error [handoff-in-progress]: a live handoff is in progress;"
             " retry the history change shortly\nstatus 1\n",
             "history: the change sent during the handoff is refused")
    check_eq(run(dirs, "history", "status").stdout, b"off\n", "history: the new daemon keeps the default")
    check_eq(run(dirs, "history", "on").returncode, 0, "history: and takes a change once it serves")
    check_eq(run(dirs, "history", "status").stdout, b"on\n", "history: which holds")
    return dirs


def socket_removed_during_an_upgrade(scratch):
    """The socket file removed while the handoff runs (the receiver's start,
    as `upgrade` makes it, removes it first): the new daemon binds it again."""
    dirs = Dirs(os.path.join(scratch, "removed"))
    check_eq(run(dirs, "daemon").returncode, 0, "removed: a background daemon starts")
    check(wait_until(lambda: sessions(dirs) is not None), "removed: it answers")
    id = create(dirs, "exec sleep 1000", "removed: a session")
    before = sessions(dirs)
    wrapper = os.path.join(scratch, "receiver-removing-the-socket")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nrm -f {dirs.socket}\nexec {BIN} "$@"\n')
    os.chmod(wrapper, 0o755)
    proc = run(dirs, "upgrade", "--binary", wrapper)
    check_eq(proc.returncode, 0, f"removed: the upgrade completes: {proc.stderr!r}")
    check(wait_until(lambda: sessions(dirs) == before), "removed: the new daemon serves the session again")
    run(dirs, "kill", id)
    return dirs


def upgrade_from_another_directory(scratch):
    """A daemon started with relative directories, upgraded from another
    directory with absolute ones: the receiver finds the handoff socket."""
    root = os.path.join(scratch, "relative")
    os.makedirs(root)
    relative, absolute = Dirs("rel"), Dirs(os.path.join(root, "rel"))
    started = subprocess.run(relative.args("daemon"), cwd=root, capture_output=True, env=ENV, timeout=60)
    check_eq(started.returncode, 0, "relative: a background daemon starts")
    check(wait_until(lambda: sessions(absolute) is not None), "relative: it answers")
    id = create(absolute, "exec sleep 1000", "relative: a session")
    before = sessions(absolute)
    proc = subprocess.run(absolute.args("upgrade"), cwd=scratch, capture_output=True, env=ENV, timeout=60)
    check_eq(proc.returncode, 0, f"relative: the upgrade completes: {proc.stderr!r}")
    check(wait_until(lambda: sessions(absolute) == before), "relative: the new daemon serves the session")
    run(absolute, "kill", id)
    return absolute


def main():
    global ENV
    become_subreaper()
    scratch = tempfile.mkdtemp(prefix="qs-upgrade-")
    ENV = pane_env(os.path.join(scratch, "home"))
    attach_e2e.ENV = ENV
    tmux = Tmux(scratch)
    all_dirs = []
    try:
        all_dirs.append(upgrade_with_sessions(scratch, tmux))
        all_dirs.append(upgrade_to_a_missing_binary(scratch))
        all_dirs.append(upgrade_through_a_program_that_stays(scratch))
        all_dirs.append(history_change_during_an_upgrade(scratch))
        all_dirs.append(socket_removed_during_an_upgrade(scratch))
        all_dirs.append(upgrade_from_another_directory(scratch))
    finally:
        tmux.kill()
        for dirs in all_dirs:
            for id in sessions(dirs) or {}:
                run(dirs, "kill", id)
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
