#!/usr/bin/env python3
"""`quorl-session attach` end to end, in real terminals.

tmux panes of a fixed size (a private tmux server) for what the user sees: a
shell followed through pane resizes, a pane closed under the client, and the
screen - text, colours, cursor, the alternate screen with the primary one
under it - compared with `capture-pane -p -e` before and after attaching
again. Pseudo-terminals driven from here for what the terminal goes through:
raw mode and its restoration on SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGIO (the
reset the last thing written even while output streams, to a fast terminal or
a slow one), a
real-time signal, SIGTSTP and a lost daemon, and its return with the
window's size after SIGCONT; SIGTERM after a window change while the daemon
reads nothing; a terminal left non-blocking; exit statuses;
refusals; input from pipes; the password-input datagrams; lines that keep
their text through attaches at other widths. And the background
start from nothing, also by two first attaches at once.
Usage: attach_e2e.py path/to/quorl-session
"""

import ctypes
import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

from e2e_support import (BIN, Dirs, become_subreaper, check, check_eq, daemon_pids, pane_env, read, remove_scratch,
                         summary, wait_until)

IDLE_EXIT_DEADLINE = 60  # a daemon ends 30 s after its last session and connection

ENV = None  # set in main: HOME in the scratch directory


def run(dirs, *args, env=None, stdin=subprocess.DEVNULL, timeout=30):
    return subprocess.run(dirs.args(*args), stdin=stdin, capture_output=True, env=env or ENV, timeout=timeout)


def ls(dirs, *args):
    return run(dirs, "ls", *args).stdout.decode()


def session_line(dirs, id, *args):
    """The `ls` line of session `id`, or None."""
    for line in ls(dirs, *args).splitlines():
        if line.split("\t")[0] == id:
            return line
    return None


def read_until(fd, needle, deadline=10):
    """Reads `fd` until `needle` has passed or the deadline; whether it did."""
    seen, end = b"", time.monotonic() + deadline
    while needle not in seen:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False
        chunk = os.read(fd, 4096)
        if not chunk:
            return False
        seen += chunk
    return True


def sh(script):
    """--argv words for a /bin/sh program."""
    return ["--argv", "/bin/sh", "--argv", "-c", "--argv", script]


# --- terminals -----------------------------------------------------------------

class Tmux:
    """A private tmux server with one session of a fixed size; every window is that size."""

    def __init__(self, scratch, cols=100, rows=30):
        self.base = ["tmux", "-L", f"qs-attach-{os.getpid()}", "-f", "/dev/null"]
        self.cmd("new-session", "-d", "-s", "e2e", "-x", str(cols), "-y", str(rows), "-n", "keep", "exec sleep 100000")

    def cmd(self, *args):
        proc = subprocess.run(self.base + list(args), capture_output=True, env=ENV, timeout=10)
        return proc.stdout.decode("utf-8", "replace")

    def window(self, name, command):
        self.cmd("new-window", "-d", "-t", "e2e", "-n", name, command)
        return f"e2e:{name}"

    def capture(self, target, *flags):
        return self.cmd("capture-pane", "-p", "-e", "-t", target, *flags)

    def text(self, target):
        return self.cmd("capture-pane", "-p", "-t", target)

    def show(self, target, fmt):
        return self.cmd("display-message", "-p", "-t", target, fmt).strip()

    def cursor(self, target):
        return self.show(target, "#{cursor_x},#{cursor_y}")

    def settled(self, target):
        """The screen and cursor once two looks in a row agree."""
        last = None
        def same():
            nonlocal last
            now = (self.capture(target), self.cursor(target))
            agree, last = now == last, now
            return agree
        wait_until(same)
        return last

    def type(self, target, text, enter=True):
        self.cmd("send-keys", "-t", target, "-l", text)
        if enter:
            self.cmd("send-keys", "-t", target, "Enter")

    def wait_text(self, target, pattern, deadline=10):
        return wait_until(lambda: re.search(pattern, self.text(target), re.M), deadline)

    def kill(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True, env=ENV)


class PtyClient:
    """`attach` on a pseudo-terminal of its own: its output collected, its
    standard error kept apart, the terminal's settings readable from here."""

    def __init__(self, dirs, *args, env=None, rows=24, cols=80, keep=None, nonblocking=False, read=True, pace=None):
        self.master, self.slave = pty.openpty()
        termios.tcsetwinsize(self.slave, (rows, cols))
        if nonblocking:  # as another program on the terminal may leave it
            os.set_blocking(self.slave, False)
        self.initial = termios.tcgetattr(self.slave)
        # Appended in place and searched only where a needle was not yet
        # looked for: a flood of output must not make the reader fall behind
        # the client (which then stops reading the keys typed into it).
        # `keep`: only the last that many bytes are held.
        self.output = bytearray()
        self.keep = keep
        self.pace = pace  # (bytes, seconds): a terminal that reads that much at a time, that often
        self.searched = {}
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(dirs.args("attach", *args), stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.PIPE, env=env or ENV, start_new_session=True)
        self.reader = threading.Thread(target=self._drain, daemon=True)
        if read:
            self.reader.start()

    def unread(self):
        """Bytes the terminal holds that nobody has read yet."""
        return struct.unpack("i", fcntl.ioctl(self.master, termios.FIONREAD, b"\0" * 4))[0]

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.master, self.pace[0] if self.pace else 65536)
            except OSError:
                return
            if not chunk:
                return
            if self.pace:
                time.sleep(self.pace[1])
            with self.lock:
                self.output += chunk
                if self.keep is not None and len(self.output) > 2 * self.keep:
                    cut = len(self.output) - self.keep
                    del self.output[:cut]
                    self.searched = {n: max(0, at - cut) for n, at in self.searched.items()}

    def seen(self, needle):
        with self.lock:
            if self.output.find(needle, self.searched.get(needle, 0)) >= 0:
                return True
            self.searched[needle] = max(0, len(self.output) - len(needle) + 1)
            return False

    def captured(self):
        with self.lock:
            return bytes(self.output)

    def wait_output(self, needle, deadline=10):
        return wait_until(lambda: self.seen(needle), deadline)

    def is_raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def write(self, data):
        os.write(self.master, data)

    def finish(self, deadline=10):
        """(exit status, standard error) once the client has ended."""
        try:
            _, err = self.proc.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err

    def restored(self):
        return termios.tcgetattr(self.slave) == self.initial

    def close(self):
        # The reader ends on the terminal's hang-up once the slave is closed.
        # Until it has, the master stays open: a reader between two reads
        # would otherwise read its number again, by then the next client's
        # terminal, and take that client's output for this one.
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None
        if self.reader.is_alive():
            self.reader.join(timeout=30)
        if self.master is not None and not self.reader.is_alive():
            os.close(self.master)
            self.master = None


# --- scenarios -----------------------------------------------------------------

PROMPT = r"\[\e[1;32m\]e2e\[\e[0m\]:\[\e[34m\]\W\[\e[0m\]\$ "
COLOURS = (r"printf '\033[31mred\033[0m \033[1;4mbold-under\033[0m \033[38;5;208morange\033[0m "
           r"\033[48;2;10;20;130;97mtruecolor\033[0m \033[7minverse\033[0m\n'")
FILE_LINES = 60


SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def canonical_colours(capture):
    """The capture with every palette colour in its 256-colour form.

    The replay names palette colours by index (38;5;n); tmux keeps those apart
    from the 16-colour forms (31, 97, 44...) that the programs wrote, though
    both name the same palette entries and look the same."""
    def rewrite(match):
        params, out, i = match.group(1).split(";"), [], 0
        while i < len(params):
            p = params[i]
            if p in ("38", "48", "58") and i + 1 < len(params):
                width = 3 if params[i + 1] == "5" else 5
                out.append(";".join(params[i:i + width]))
                i += width
                continue
            n = int(p) if p.isdigit() else -1
            if 30 <= n <= 37 or 40 <= n <= 47:
                out.append(f"{38 if n < 40 else 48};5;{n % 10}")
            elif 90 <= n <= 97 or 100 <= n <= 107:
                out.append(f"{38 if n < 100 else 48};5;{n % 10 + 8}")
            else:
                out.append(p)
            i += 1
        return "\x1b[" + ";".join(out) + "m"
    return SGR.sub(rewrite, capture)


def screen_lines(capture):
    return capture.rstrip("\n").split("\n")


def compare_screens(before, after, what):
    if before == after:
        return check(True, what)
    b, a = screen_lines(before), screen_lines(after)
    diffs = [f"row {i}: {x!r} != {y!r}" for i, (x, y) in enumerate(zip(b, a)) if x != y][:4]
    if len(b) != len(a):
        diffs.append(f"{len(b)} rows != {len(a)} rows")
    return check(False, f"{what}: " + "; ".join(diffs))


def reattach(tmux, dirs, id, name, before, before_cursor, what, flags=(), status_file=None):
    """Attaches `id` in a new window and waits for its screen to be `before`;
    with `status_file`, the shell running attach writes its exit status there."""
    command = dirs.command("attach", id)
    if status_file:
        # Written by a shell of ours: tmux, loaded, can leave a pane's process
        # unreaped for long, and so its dead-pane status unknown.
        command += f"; echo $? > {status_file}"
    target = tmux.window(name, command)
    before = canonical_colours(before)
    same = wait_until(lambda: canonical_colours(tmux.capture(target, *flags)) == before and
                      tmux.cursor(target) == before_cursor, 10)
    if not same:
        compare_screens(before, canonical_colours(tmux.capture(target, *flags)), what + ": the screen")
        check_eq(tmux.cursor(target), before_cursor, what + ": the cursor")
    else:
        check(True, what + ": screen and cursor as before")
    return target


# (name, command line, keys once it shows, keys that end it)
FULL_SCREEN_PROGRAMS = [
    ("less", "LESSHISTFILE=- LESS= less -R colours.txt", "", "q"),
    # No vimrc: the file's escape characters show as ^[ in vim's own colour.
    ("vim", "vim -u NONE -i NONE -N -n colours.txt", ":set number\r20G3l", ":q\r"),
]


def full_screen_program(tmux, dirs, id, target, name, program, command, keys, quit):
    """Runs `program` in `target`, closes the pane under it, attaches again in
    window `name` and compares both screens and the cursor, then ends the
    program there and checks the primary screen came back. The new target."""
    what = f"tmux: {program}"
    tmux.type(target, command)
    check(wait_until(lambda: tmux.show(target, "#{alternate_on}") == "1" and "line 05" in tmux.text(target)),
          f"{what} runs on the alternate screen")
    if keys:
        tmux.type(target, keys, enter=False)
        check(wait_until(lambda: re.search(r"^ *20 ", tmux.text(target), re.M) and tmux.cursor(target) != "0,0"),
              f"{what}: moved in the file")
    alt, alt_cursor = tmux.settled(target)
    primary = tmux.capture(target, "-a")
    tmux.cmd("kill-pane", "-t", target)
    check(wait_until(lambda: (session_line(dirs, id) or "").endswith("clients=0\t-")),
          f"{what} keeps running with 0 clients")
    again = reattach(tmux, dirs, id, name, alt, alt_cursor, f"{what} re-attached")
    check_eq(tmux.show(again, "#{alternate_on}"), "1", f"{what} re-attached: on the alternate screen")
    primary = canonical_colours(primary)
    compare_screens(primary, canonical_colours(tmux.capture(again, "-a")),
                    f"{what} re-attached: the primary screen under it")

    tmux.type(again, quit, enter=False)
    check(wait_until(lambda: tmux.show(again, "#{alternate_on}") == "0"), f"{what} ends")
    check(tmux.wait_text(again, re.escape(command) + r"\n.*[#$] ?$"),
          f"{what}: the prompt comes back under its command line")
    after_quit = screen_lines(canonical_colours(tmux.capture(again)))
    row = int(tmux.cursor(again).split(",")[1])
    want = screen_lines(primary)
    differing = [i for i in range(len(want)) if i != row and (after_quit[i] if i < len(after_quit) else "") != want[i]]
    check_eq(differing, [], f"{what}: afterwards the primary screen is back (every row but the new prompt's)")
    return again


def tmux_shell(scratch, tmux):
    dirs = Dirs(os.path.join(scratch, "tmux"))
    id = "shell"
    files = os.path.join(scratch, "tmux-files")
    os.makedirs(files)
    w1 = tmux.window("w1", dirs.command("attach", "--create", id, "--cwd", files, "--argv", "/bin/bash",
                                        "--argv", "--norc", "--argv", "--noprofile", "--argv", "-i"))
    check(tmux.wait_text(w1, r"[#$] ?$"), "tmux: attach --create shows the shell's prompt")
    check(os.path.exists(dirs.log), "tmux: the started daemon logs to <state>/daemon.log")

    tmux.type(w1, "stty size")
    check(tmux.wait_text(w1, r"^30 100$"), "tmux: stty size is the pane's size")
    tmux.cmd("resize-window", "-t", w1, "-x", "90", "-y", "25")
    tmux.type(w1, "stty size")
    check(tmux.wait_text(w1, r"^25 90$"), "tmux: stty size follows a pane resize")
    tmux.cmd("resize-window", "-t", w1, "-x", "100", "-y", "30")
    tmux.type(w1, "stty size")
    check(tmux.wait_text(w1, r"^30 100$"), "tmux: and follows it back")

    # A coloured prompt, coloured output and a half-typed command line.
    tmux.type(w1, f"PS1='{PROMPT}'; printf '\\033[H\\033[2J\\033[3J'; {COLOURS}; echo plain line")
    check(tmux.wait_text(w1, r"^plain line$"), "tmux: the coloured screen is drawn")
    tmux.type(w1, "echo half typed", enter=False)
    check(tmux.wait_text(w1, r"echo half typed$"), "tmux: a half-typed command line")
    before, cursor = tmux.capture(w1), tmux.cursor(w1)
    check("\x1b[31mred" in before and "\x1b[1m\x1b[32me2e" in before.replace("\x1b[1;32m", "\x1b[1m\x1b[32m"),
          "tmux: the capture holds the colours")

    tmux.cmd("kill-pane", "-t", w1)
    check(wait_until(lambda: (session_line(dirs, id) or "").endswith("clients=0\t-")),
          "tmux: a killed pane leaves the session running with 0 clients")
    w2 = reattach(tmux, dirs, id, "w2", before, cursor, "tmux: coloured shell re-attached")

    # Full-screen programs on the alternate screen, the primary screen under them.
    tmux.type(w2, "\x15", enter=False)  # drop the half-typed line
    tmux.type(w2, f"for n in $(seq 1 {FILE_LINES}); do printf '\\033[3%dmline %02d\\033[0m of the file\\n' "
                  f"$((n % 7 + 1)) $n; done > colours.txt; echo written")
    check(tmux.wait_text(w2, r"^written$"), "tmux: the file for the programs is written")
    target = w2
    for n, (program, command, keys, quit) in enumerate(FULL_SCREEN_PROGRAMS, 3):
        target = full_screen_program(tmux, dirs, id, target, f"w{n}", program, command, keys, quit)

    status_file = os.path.join(files, "last-status")
    screen, cursor = tmux.settled(target)
    tmux.cmd("kill-pane", "-t", target)
    last = reattach(tmux, dirs, id, "last", screen, cursor, "tmux: the shell after both programs re-attached",
                    status_file=status_file)
    tmux.type(last, "exit 7")
    check_eq(wait_until(lambda: read(status_file)), b"0\n", "tmux: exit 7 ends attach with status 0")
    check(wait_until(lambda: (session_line(dirs, id, "--all") or "").split("\t")[1:2] == ["exited(7)"]),
          "tmux: ls --all shows exited(7)")
    return dirs


def signals_and_refusals(scratch):
    dirs = Dirs(os.path.join(scratch, "pty"))
    hold = sh("echo ready; exec sleep 1000")
    named = [(signo, signal.Signals(signo).name)
             for signo in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGIO)]
    for signo, name in named + [(signal.SIGRTMIN + 5, "SIGRTMIN+5")]:
        id = "sig-" + name.lower().replace("+", "-")
        client = PtyClient(dirs, "--create", id, *hold)
        check(client.wait_output(b"ready") and wait_until(client.is_raw), f"{name}: attached in raw mode")
        client.proc.send_signal(signo)
        status, err = client.finish()
        check_eq((status, err), (2, b""), f"{name}: status 2, nothing printed")
        check(client.restored(), f"{name}: the terminal's settings are restored")
        check(wait_until(lambda: (session_line(dirs, id) or "").split("\t")[1:2] == ["running"]),
              f"{name}: the session keeps running")
        client.close()
        run(dirs, "kill", id)

    # A terminal left non-blocking that does not read for a while: the client
    # waits for it and loses nothing.
    client = PtyClient(dirs, "--create", "nonblocking", *sh("seq 1 20000; echo READY; exec cat"),
                       nonblocking=True, read=False)
    check(wait_until(lambda: client.proc.poll() is not None or client.unread() >= 4095),
          "non-blocking: the terminal fills")
    client.reader.start()
    check(client.wait_output(b"READY"), "non-blocking: every line reaches the terminal")
    check(client.proc.poll() is None, "non-blocking: the client stays attached")
    run(dirs, "kill", "nonblocking")
    check_eq(client.finish(), (0, b""), "non-blocking: the session's end ends the client with status 0")
    client.close()

    client = PtyClient(dirs, "nosuch")
    status, err = client.finish()
    check_eq((status, err), (1, b'quorl-session: daemon error [no-such-session]: no session with id "nosuch"\n'),
             "attach nosuch: the daemon's refusal, status 1")
    check(client.restored() and client.captured() == b"", "attach nosuch: the terminal untouched")
    client.close()

    # An ended session's record: the empty replay, then Exited.
    client = PtyClient(dirs, "sig-sighup")
    check_eq(client.finish(), (0, b""), "attach to an exited record: status 0 at once")
    client.close()

    # The initial size options, zeros raised to 1; a session that ends at once.
    # (What a new session prints may arrive in its replay or live: the sizes
    # are read from files.)
    size_file = os.path.join(scratch, "tiny-size")
    proc = run(dirs, "attach", "--create", "tiny", "--initial-cols", "0", "--initial-rows", "0",
               *sh(f"stty size > {size_file}; exit 4"))
    check_eq((proc.returncode, proc.stderr, read(size_file)), (0, b"", b"1 1\n"),
             "attach --initial-cols 0 --initial-rows 0: the session starts at 1x1; exit 4 ends attach with 0")
    return dirs


def output_after_a_terminate_signal(scratch, dirs):
    """A signal that ends attach while the session's output streams: none of
    that output may follow the reset, or the modes it switches on (here the
    alternate screen, mouse reports, a hidden cursor) stay on in the shell the
    user comes back to."""
    line = "printf '\\033[?1049h\\033[?1000h\\033[?25l%s\\n' xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    flood = sh(f"while :; do {line}; done")
    # 130 kB and the program's end, which the client learns long before a slow
    # terminal has taken the output: the signal comes while it writes the rest.
    ended = sh(f"i=0; while [ $i -lt 2000 ]; do {line}; i=$((i+1)); done")
    reset_start, reset_end = b"\x18\x1b[?1049h\x1b7", b"\x1b[=0;1u\x1b[>4;0m"
    # A terminal that reads as fast as it can, and one that takes 25 kB/s (a
    # slow link): that one holds a write of the client's for seconds.
    tries = ([("fast terminal", flood, None, 200_000)] * 10 + [("slow terminal", flood, (256, 0.01), 20_000)] * 3
             + [("slow terminal, the program ended", ended, (256, 0.01), 20_000)] * 3)
    for attempt, (case, program, pace, streamed) in enumerate(tries):
        what = f"terminated mid-output, {case}, try {attempt}"
        id = f"flood-end-{attempt}"
        client = PtyClient(dirs, "--create", id, *program, keep=1 << 20, pace=pace)
        check(wait_until(lambda: len(client.captured()) > streamed), f"{what}: output streams")
        client.proc.send_signal(signal.SIGTERM)
        check_eq(client.finish(), (2, b""), f"{what}: status 2")
        # Every handle on the terminal closed: the reader ends once it has
        # taken everything the client wrote.
        os.close(client.slave)
        client.reader.join(timeout=30)
        out = client.captured()
        last = out.rfind(reset_start) >= 0 and out.endswith(reset_end)
        check(last, f"{what}: the reset is the last thing written" + ("" if last else f": {out[-200:]!r}"))
        os.close(client.master)
        run(dirs, "kill", id)


# A job-control shell reduced to what a stop needs: it runs its arguments as a
# foreground job on the terminal named first (its controlling terminal), takes
# the terminal back when the job stops ("stopped SIG"), gives it back with
# SIGCONT on "fg" from its standard input, and ends with "exited STATUS". The
# job's process group is not orphaned, so SIGTSTP really stops it.
JOB_SHELL = r"""
import os, signal, sys
tty = os.open(sys.argv[1], os.O_RDWR)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(tty, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.dup2(tty, 0)
    os.dup2(tty, 1)
    os.execv(sys.argv[2], sys.argv[2:])
print("pid", pid, flush=True)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(tty, os.getpgrp())
        print("stopped", os.WSTOPSIG(status), flush=True)
        sys.stdin.readline()
        os.tcsetpgrp(tty, pid)
        os.killpg(pid, signal.SIGCONT)
    else:
        print("exited", os.waitstatus_to_exitcode(status), flush=True)
        break
"""

# A session program that prints its terminal's size whenever it changes.
SIZE_WATCHER = ("import os, signal\n"
                "signal.signal(signal.SIGWINCH, lambda *_: print('size %d %d' % os.get_terminal_size(0)[::-1], flush=True))\n"
                "print('ready', flush=True)\n"
                "while True: signal.pause()\n")


def stop_and_continue(scratch, dirs):
    master, slave = pty.openpty()
    termios.tcsetwinsize(slave, (24, 80))
    initial = termios.tcgetattr(slave)
    output = bytearray()
    threading.Thread(target=lambda: drain(master, output), daemon=True).start()
    shell = subprocess.Popen(["python3", "-c", JOB_SHELL, os.ttyname(slave),
                              *dirs.args("attach", "--create", "stop", "--argv", "python3", "--argv", "-c",
                                         "--argv", SIZE_WATCHER)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                             start_new_session=True)
    report = lambda: shell.stdout.readline().decode().split()
    pid = int(report()[1])
    is_raw = lambda: not termios.tcgetattr(slave)[3] & termios.ICANON
    check(wait_until(lambda: b"ready" in output) and wait_until(is_raw), "SIGTSTP: attached in raw mode")

    os.kill(pid, signal.SIGTSTP)
    check_eq(report(), ["stopped", str(int(signal.SIGTSTP))], "SIGTSTP: the client stops")
    check(termios.tcgetattr(slave) == initial, "SIGTSTP: the terminal's settings are restored before the stop")

    # The window changes while the shell has the terminal: only SIGCONT can tell.
    termios.tcsetwinsize(slave, (27, 91))
    shell.stdin.write(b"fg\n")
    shell.stdin.flush()
    check(wait_until(is_raw), "SIGCONT: raw mode again")
    if not check(wait_until(lambda: b"size 27 91" in output), "SIGCONT: the session gets the window's new size"):
        print(f"     the terminal showed {bytes(output[-300:])!r}", flush=True)
        print(f"     the daemon's log ends {(read(dirs.log) or b'')[-600:]!r}", flush=True)

    os.kill(pid, signal.SIGTERM)
    check_eq(report(), ["exited", "2"], "after SIGCONT, SIGTERM: status 2")
    check(termios.tcgetattr(slave) == initial, "after SIGCONT, SIGTERM: the terminal's settings are restored")
    check_eq(shell.communicate(timeout=10)[1], b"", "SIGTSTP and SIGCONT: nothing printed")
    for fd in (master, slave):
        os.close(fd)
    run(dirs, "kill", "stop")


# System call numbers, for telling from /proc what a thread of the client
# waits in: a write (write, writev) or a lock.
SYSCALLS = {"x86_64": {"write": (1, 20), "futex": (202,)}, "aarch64": {"write": (64, 66), "futex": (98,)}}


def waiting_in(pid, tid, call):
    """Whether thread `tid` of `pid` is blocked in the system call `call`."""
    numbers = SYSCALLS.get(os.uname().machine, {}).get(call, ())
    text = (read(f"/proc/{pid}/task/{tid}/syscall") or b"").split()
    return bool(text) and text[0] in [str(n).encode() for n in numbers]


def terminate_while_the_daemon_reads_nothing(scratch):
    """A daemon that stops reading (stopped, or hung): typing fills the
    connection and the client's main thread waits in a write. A window change
    then must not keep SIGTERM from ending the client: the size waits for the
    connection, the terminate signal does not."""
    dirs = Dirs(os.path.join(scratch, "unread"))
    client = PtyClient(dirs, "--create", "unread", *sh("stty raw -echo; echo ready; exec sleep 100000"))
    check(client.wait_output(b"ready") and wait_until(client.is_raw), "unread: attached in raw mode")
    daemon = daemon_pids(dirs.root)
    check_eq(len(daemon), 1, "unread: one daemon serves")
    pid = client.proc.pid
    os.kill(daemon[0], signal.SIGSTOP)
    try:
        def type_forever():
            block = b"k" * 65536
            try:
                while True:
                    os.write(client.master, block)
            except OSError:
                pass
        threading.Thread(target=type_forever, daemon=True).start()
        check(wait_until(lambda: waiting_in(pid, pid, "write")), "unread: the client waits to send what is typed")
        termios.tcsetwinsize(client.slave, (30, 100))
        os.kill(pid, signal.SIGWINCH)
        others = lambda: [int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid]
        check(wait_until(lambda: any(waiting_in(pid, t, "futex") for t in others())),
              "unread: the window's size waits for the connection")
        client.proc.send_signal(signal.SIGTERM)
        check_eq(client.finish(), (2, b""), "unread: SIGTERM ends the client with status 2")
        check(client.restored(), "unread: the terminal's settings are restored")
    finally:
        os.kill(daemon[0], signal.SIGCONT)
        client.close()
    run(dirs, "kill", "unread")
    return dirs


def drain(fd, into):
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        into += chunk


def pipes(scratch, dirs):
    files = os.path.join(scratch, "pipe-files")
    os.makedirs(files)
    stop = os.path.join(files, "stop")
    # Standard input at its end from the start, standard output a pipe: 80x24,
    # and output still flows after the pump has ended.
    size_file = os.path.join(files, "eof-size")
    proc = subprocess.Popen(dirs.args("attach", "--create", "eof", *sh(
        f"stty size > {size_file}; echo waiting; while [ ! -e {stop} ]; do sleep 0.02; done; echo after-eof; exit 3")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    check(read_until(proc.stdout.fileno(), b"waiting"), "stdin at end of file: output flows")
    check_eq(read(size_file), b"24 80\n", "stdin at end of file, no terminal: the session is 80x24")
    open(stop, "w").close()
    out, err = proc.communicate(timeout=10)
    check_eq((proc.returncode, out, err), (0, b"after-eof\r\n", b""), "stdin at end of file: later output still arrives")

    # Input from a pipe, larger than one input frame, reaches the session whole.
    data = b"".join(b"%05d %s\n" % (n, b"x" * 58) for n in range(600))  # 38,400 bytes
    got = os.path.join(files, "got")
    input_read, input_write = os.pipe()
    client = subprocess.Popen(dirs.args("attach", "--create", "piped", *sh(
        f"stty -echo; head -c {len(data)} > {got}.tmp && mv {got}.tmp {got}; echo done; "
        f"while [ ! -e {stop}2 ]; do sleep 0.02; done")), stdin=input_read, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=ENV)
    os.close(input_read)
    with os.fdopen(input_write, "wb") as pipe_in:
        pipe_in.write(data)
    check_eq(wait_until(lambda: read(got)), data, "input from a pipe reaches the session whole")
    check(client.poll() is None, "the end of piped input does not end attach")
    open(stop + "2", "w").close()
    out, err = client.communicate(timeout=10)
    check_eq((client.returncode, err), (0, b""), "piped attach ends with status 0 when its session exits")


# A program that floods its terminal until a key comes, then names the key
# and ends: the client's one thread must take keys in between output.
FLOOD = """import os, select, sys, termios, tty
tty.setraw(0)
line = b"x" * 1023 + b"\\n"
while not select.select([0], [], [], 0)[0]:
    os.write(1, line * 16)
key = os.read(0, 1)
os.write(1, b"\\r\\ngot-" + key + b"\\r\\n")
"""


def typing_during_a_flood(scratch, dirs):
    program = os.path.join(scratch, "flood.py")
    with open(program, "w") as f:
        f.write(FLOOD)
    client = PtyClient(dirs, "--create", "flood", *sh(f"exec python3 {program}"), keep=1 << 20)
    check(client.wait_output(b"x" * 1000) and wait_until(client.is_raw), "flood: output flows, raw mode")
    client.write(b"k")
    check(client.wait_output(b"got-k"), "a key typed while output floods reaches the session")
    check_eq(client.finish(), (0, b""), "flood: the session ends, attach with status 0")
    client.close()


REPLAY_END = re.compile(rb"\x1b\[3g.*\x1b\[\d+;\d+H$", re.S)


def replay_rows(output):
    """The rows of the replay in `output`, history first, without the blank
    rows that close it (plain text only)."""
    start = output.index(b"\x1b[H", output.rindex(b"\x1bc\x1b[3J")) + 3
    rows = output[start:output.index(b"\x1b[3g", start)].decode().split("\r\n")
    while rows and not rows[-1]:
        rows.pop()
    return rows


def rewrap_across_attaches(scratch, dirs):
    # Every attach resizes the session before its replay: a narrow window
    # in between must not cut the lines for the clients that come later.
    lines = [f"{n:03d} " + "abcdefghijklmnopqrstuvwxyz"[n % 26] * 56 for n in range(100)]
    text = os.path.join(scratch, "hundred-lines")
    with open(text, "w") as f:
        f.write("\n".join(lines) + "\n")
    id = "rewrap"
    client = PtyClient(dirs, "--create", id, *sh(f"cat {text}; exec sleep 1000"), cols=80)
    check(client.wait_output(lines[-1].encode()), "rewrap: the 100 lines printed at 80 columns")
    for cols in (40, 1, 80):
        client.proc.send_signal(signal.SIGTERM)
        client.finish()
        client.close()
        wait_until(lambda: (session_line(dirs, id) or "").endswith("clients=0\t-"))
        client = PtyClient(dirs, id, cols=cols)
        check(wait_until(lambda: REPLAY_END.search(client.captured())), f"rewrap: the replay at {cols} columns")
        rows = replay_rows(client.captured())
        if cols == 40:
            check_eq([rows[i] + rows[i + 1] for i in range(0, len(rows), 2)], lines,
                     "rewrap: at 40 columns each line is two rows")
    check_eq(rows, lines, "rewrap: at 40, then 1, then 80 columns again, the replay's rows are the 100 lines")
    client.proc.send_signal(signal.SIGTERM)
    client.finish()
    client.close()
    run(dirs, "kill", id)


def password_datagrams(scratch):
    dirs = Dirs(os.path.join(scratch, "pw"))
    receiver_path = os.path.join(scratch, "secure-input.sock")
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(receiver_path)
    receiver.settimeout(10)
    env = dict(ENV, QUORL_SECURE_INPUT_SOCKET=receiver_path, QUORL_SURFACE_ID="")
    # Each state lasts until the next line of input, long enough for the
    # daemon's periodic look at the terminal.
    prompt = sh("stty -echo; printf 'Password: '; read pw; stty echo; echo \"got $pw\"; read x; "
                "printf 'Again: '; stty -echo; read pw; stty echo; exec sleep 1000")
    client = PtyClient(dirs, "--create", "pw", *prompt, env=env)

    def datagram():
        try:
            return receiver.recv(4096)
        except socket.timeout:
            return None

    check(client.wait_output(b"Password: "), "password: the prompt shows")
    check_eq(datagram(), b'{"v":1,"session_id":"pw","password_input":true}',
             "password: echo off sends true, without surface_id when QUORL_SURFACE_ID is empty")
    client.write(b"secret\r")
    check(client.wait_output(b"got secret"), "password: the answer reaches the program")
    check_eq(datagram(), b'{"v":1,"session_id":"pw","password_input":false}', "password: echo on sends false")
    client.write(b"\r")
    check(client.wait_output(b"Again: "), "password: a second prompt")
    check_eq(datagram(), b'{"v":1,"session_id":"pw","password_input":true}', "password: the second prompt sends true")

    # The daemon goes away under a prompt: status 2, the terminal restored, a last false.
    [daemon] = daemon_pids(dirs.run)
    os.kill(daemon, signal.SIGKILL)
    status, err = client.finish()
    check_eq((status, err), (2, b""), "daemon killed: status 2, nothing printed")
    check(client.restored(), "daemon killed: the terminal's settings are restored")
    check_eq(datagram(), b'{"v":1,"session_id":"pw","password_input":false}', "daemon killed: a last false")
    receiver.settimeout(0.2)
    check_eq(datagram(), None, "no other datagram")
    client.close()
    receiver.close()


def history_holds_what_the_client_showed(scratch):
    """A daemon killed in the middle of a flood has on disk every line its
    client had shown: each chunk is written to the history before any client
    gets it. Killed at several points, as the race lies between two writes.
    The history reaches at least as far as the client: it keeps only its last
    10 to 20 MiB, and a client on a loaded machine can lag further behind, so
    the line itself may have rotated away."""
    for trial, line in enumerate(range(5_000, 500_000, 33_000)):
        dirs = Dirs(os.path.join(scratch, f"durable{trial}"))
        check_eq(run(dirs, "daemon", "--persist-history").returncode, 0, "durable: the daemon starts")
        # The starter returns before the daemon serves: a client that came first
        # would start a daemon of its own, without history.
        check(wait_until(lambda: run(dirs, "ls").returncode == 0), "durable: the daemon serves")
        client = PtyClient(dirs, "--create", "flood", *sh("exec seq 100000000"), keep=1 << 16)

        def shown():
            return re.findall(rb"\n(\d+)\r\n", client.captured())

        check(wait_until(lambda: shown() and int(shown()[-1]) >= line, deadline=30),
              f"durable {trial}: the client shows line {line}")
        [daemon] = daemon_pids(dirs.run)
        os.kill(daemon, signal.SIGKILL)
        check_eq(client.finish()[0], 2, f"durable {trial}: the client ends with status 2")
        client.close()
        last = int((shown() or [b"-1"])[-1])
        history = b"".join(read(os.path.join(dirs.state, "history", name)) or b""
                           for name in ("flood.raw.1", "flood.raw"))
        on_disk = int((re.findall(rb"(\d+)\r\n", history[-32:]) or [b"-1"])[-1])
        check(on_disk >= last, f"durable {trial}: the history reaches the last line shown, {last} (it ends at {on_disk})")


def shell_integration(scratch, dirs):
    env_file = os.path.join(scratch, "integration-env")
    env = dict(ENV, SHELL="/usr/bin/zsh", GHOSTTY_RESOURCES_DIR="/opt/res", ZDOTDIR="/home/u/.zsh",
               QUORL_ZSH_ZDOTDIR="/q/zsh", XDG_DATA_DIRS="/usr/local/share:/usr/share", TERM="xterm-e2e")
    proc = run(dirs, "attach", "--create", "zsh-env", *sh(f"env > {env_file}"), env=env)
    check_eq((proc.returncode, proc.stderr), (0, b""), "zsh integration: attach ends with the session")
    got = set((read(env_file) or b"").decode().splitlines())
    want = {"ZDOTDIR=/opt/res/shell-integration/zsh", "GHOSTTY_ZSH_ZDOTDIR=/home/u/.zsh",
            "GHOSTTY_SHELL_FEATURES=cursor:blink,path,title", "GHOSTTY_RESOURCES_DIR=/opt/res",
            "QUORL_ZSH_ZDOTDIR=/q/zsh", "XDG_DATA_DIRS=/usr/local/share:/usr/share", "TERM=xterm-e2e"}
    check_eq(want - got, set(), "zsh integration: the session gets the integration and forwarded variables")

    env = dict(env, SHELL="/bin/bash")
    proc = run(dirs, "attach", "--create", "bash-env", *sh(f"env > {env_file}"), env=env)
    got = set((read(env_file) or b"").decode().splitlines())
    check(proc.returncode == 0 and "XDG_DATA_DIRS=/usr/local/share:/usr/share" in got and
          not [v for v in got if v.startswith(("GHOSTTY_", "ZDOTDIR=", "QUORL_ZSH_ZDOTDIR="))],
          "another shell: only XDG_DATA_DIRS of the integration")


def opens_of(path):
    """An inotify descriptor that becomes readable when `path` is opened."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    check(fd >= 0 and libc.inotify_add_watch(fd, path.encode(), 0x20) >= 0, "inotify watch of " + path)  # IN_OPEN
    return fd


def background_start(scratch):
    # Two first attaches at once on fresh directories: one daemon serves both.
    dirs = Dirs(os.path.join(scratch, "fresh", "deeper"))
    clients = [PtyClient(dirs, "--create", f"first-{n}", *sh(f"echo hello-{n}; exec sleep 1000")) for n in (1, 2)]
    for n, client in enumerate(clients, 1):
        check(client.wait_output(f"hello-{n}".encode()), f"concurrent first attach {n}: attached")
    # The start that lost the lock leaves on its own, possibly after both
    # clients are attached to the winner.
    check(wait_until(lambda: len(daemon_pids(dirs.run)) == 1), "two concurrent first attaches leave exactly one daemon")
    check_eq([os.stat(d).st_mode & 0o777 for d in (dirs.run, dirs.state, dirs.log)], [0o700, 0o700, 0o600],
             "the directories are private and the log is the user's alone")
    for client in clients:
        client.proc.send_signal(signal.SIGTERM)
        check_eq(client.finish()[0], 2, "concurrent first attach: SIGTERM ends it with 2")
        client.close()
    check(all(session_line(dirs, f"first-{n}") for n in (1, 2)), "both sessions live on")
    for n in (1, 2):
        run(dirs, "kill", f"first-{n}")

    # A lock held by something that does not serve: nothing is started, status 2.
    held = Dirs(os.path.join(scratch, "held"))
    os.makedirs(held.run)
    fd = os.open(os.path.join(held.run, "sessiond.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    proc = run(held, "attach", "--create", "x")
    check_eq((proc.returncode, proc.stdout, proc.stderr), (2, b"", b""),
             "lock held and no daemon answering: status 2 after the wait, nothing printed")
    check_eq(daemon_pids(held.run), [], "lock held: no daemon started")

    # The holder lets go while attach waits (a daemon at the end of its idle
    # period): attach starts one after all.
    opened = opens_of(os.path.join(held.run, "sessiond.lock"))
    proc = subprocess.Popen(held.args("attach", "--create", "late", *sh("exit 7")), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    check(select.select([opened], [], [], 10)[0], "lock held: attach tests it")
    os.close(fd)
    os.close(opened)
    _, err = proc.communicate(timeout=30)
    check_eq((proc.returncode, err, session_line(held, "late", "--all")),
             (0, b"", "late\texited(7)\tpid=0\tclients=0\t-"),
             "lock let go while attach waits: a daemon is started and runs the session")

    # Relative directories whose names begin with "-": the start must not
    # pass them on where they read as options.
    def dashed(*args):
        return subprocess.run([BIN, "--runtime-dir=-dashed/run", "--state-dir=-dashed/state", *args],
                              stdin=subprocess.DEVNULL, capture_output=True, env=ENV, cwd=scratch, timeout=30)
    proc = dashed("attach", "--create", "d", *sh("exit 7"))
    listed = dashed("ls", "--all")
    check_eq((proc.returncode, proc.stderr, listed.stdout), (0, b"", b"d\texited(7)\tpid=0\tclients=0\t-\n"),
             "directories named -...: attach starts the daemon and runs the session")
    return dirs


# What a session's program switches on in the user's terminal, with and
# without the alternate screen, and what tmux shows of each. Origin mode is
# left as the session left it (switching it off would home the cursor), so it
# is not among them.
MODES_ON = "\\033[?1003h\\033[?1006h\\033[?1h\\033=\\033[?25l\\033[4h\\033[?7l\\033[1;31;44m"
PANE_MODES = ["alternate_on", "mouse_any_flag", "mouse_sgr_flag", "keypad_cursor_flag", "keypad_flag",
              "cursor_flag", "insert_flag", "wrap_flag", "scroll_region_upper",
              "scroll_region_lower"]


def pane_modes(tmux, target):
    return tmux.show(target, " ".join("#{" + m + "}" for m in PANE_MODES)).split()


def session_modes_switched_off(scratch, tmux):
    """However attach ends, the shell the user comes back to gets no mouse
    reports, hidden cursor, alternate screen or margins from the session, and
    its cursor where the session's main screen left it."""
    dirs = Dirs(os.path.join(scratch, "modes"))
    fresh = pane_modes(tmux, "e2e:keep")
    primary = "for n in 1 2 3; do echo primary $n; done"
    cases = [
        ("the program exits", "\\033[?1049h\\033[5;20r" + MODES_ON, "read x", r"^primary 3\nended=0$"),
        ("attach gets SIGTERM", MODES_ON + "\\033[8;20r\\033[4;1H", "exec sleep 100000", r"^ready\nended=2$"),
    ]
    for ending, modes, program, after in cases:
        what = f"modes: {ending}"
        id = "modes-" + ending.split()[1]
        attach = dirs.command("attach", "--create", id, *sh(f"{primary}; printf '{modes}'; echo ready; {program}"))
        target = tmux.window(id, f"{attach}; echo ended=$?; exec sleep 100000")
        if not check(wait_until(lambda: "ready" in tmux.text(target) and pane_modes(tmux, target) != fresh),
                     f"{what}: the session's modes reach the pane"):
            continue
        if ending == "attach gets SIGTERM":
            shell = int(tmux.show(target, "#{pane_pid}"))
            attach_pid = int(read(f"/proc/{shell}/task/{shell}/children").split()[0])
            os.kill(attach_pid, signal.SIGTERM)
        else:
            tmux.type(target, "x")
        check(tmux.wait_text(target, r"^ended=\d$"), f"{what}: attach ends")
        check(re.search(after, tmux.text(target), re.M), f"{what}: the shell goes on where the session left "
                                                         f"the cursor: {tmux.text(target)!r}")
        check_eq(pane_modes(tmux, target), fresh, f"{what}: every mode is back at the pane's own")
    return dirs


def main():
    global ENV
    become_subreaper()
    scratch = tempfile.mkdtemp(prefix="qs-attach-")
    ENV = pane_env(os.path.join(scratch, "home"))
    tmux = Tmux(scratch)
    all_dirs = []
    try:
        all_dirs.append(background_start(scratch))
        all_dirs.append(tmux_shell(scratch, tmux))
        all_dirs.append(session_modes_switched_off(scratch, tmux))
        pty_dirs = signals_and_refusals(scratch)
        all_dirs.append(pty_dirs)
        pipes(scratch, pty_dirs)
        typing_during_a_flood(scratch, pty_dirs)
        output_after_a_terminate_signal(scratch, pty_dirs)
        stop_and_continue(scratch, pty_dirs)
        rewrap_across_attaches(scratch, pty_dirs)
        shell_integration(scratch, pty_dirs)
        password_datagrams(scratch)
        history_holds_what_the_client_showed(scratch)
        all_dirs.append(terminate_while_the_daemon_reads_nothing(scratch))
    finally:
        tmux.kill()
        for dirs in all_dirs:
            for line in ls(dirs).splitlines():
                run(dirs, "kill", line.split("\t")[0])
        # Every daemon ends by its own idle exit once its sessions are gone.
        left = wait_until(lambda: not daemon_pids(scratch), IDLE_EXIT_DEADLINE)
        check(left, "every daemon ends by its idle exit")
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
