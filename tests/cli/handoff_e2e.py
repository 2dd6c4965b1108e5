#!/usr/bin/env python3
"""Live Handoff between real daemons, driven as the system drives it.

A daemon with sessions (one with recorded history and a screen to replay, one
printing without pause, one that ends later) hands them over twice: first to
`daemon --handoff-connect PATH` started after a PrepareHandoff sent here (the
way `upgrade` starts it), then to `daemon --foreground --adopt-existing`, which
finds the lock held and asks for the handoff itself. The programs keep running,
attaching afterwards replays the same screen, nothing printed meanwhile is
lost, the ledger file is exactly the listing once the old daemon has gone, and
a program that ends is retired.

Then the failures, where no session may be lost: a receiver (written here) that
closes without acknowledging leaves the old daemon serving with its ledger
current; against a stand-in host (written here) the real receiver keeps the
sessions when the host is gone before it could acknowledge, and leaves them to
a host that is alive but no longer takes the acknowledgement. A receiver started
under a soft descriptor limit below what the sessions bring takes them all.
Usage: handoff_e2e.py path/to/quorl-session
"""

import fcntl
import json
import os
import pty
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from e2e_support import Dirs, check, check_eq, daemon_pids, proc_stat, read, remove_scratch, summary, wait_until

ENV = None  # set in main: HOME in the scratch directory


def run(dirs, *args):
    return subprocess.run(dirs.args(*args), stdin=subprocess.DEVNULL, capture_output=True, env=ENV, timeout=60)


def start(dirs, *args):
    return subprocess.Popen(dirs.args(*args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=ENV)


def ls_json(dirs):
    proc = run(dirs, "ls", "--json")
    return {s["id"]: s for s in json.loads(proc.stdout)} if proc.returncode == 0 else None


def ledger(dirs):
    text = read(os.path.join(dirs.state, "sessions.json"))
    try:
        return {r["id"]: r for r in json.loads(text)} if text else {}
    except ValueError:
        return {}


def alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def peer_pid(path):
    """The pid a connection to `path` names as its peer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)
        return struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]


def ls_all_json(dirs):
    proc = run(dirs, "ls", "--all", "--json")
    return {s["id"]: s for s in json.loads(proc.stdout)} if proc.returncode == 0 else None


def check_ledger_is_listing(dirs, what):
    """Read only where no change can be waiting in a daemon's ledger writer: no wait."""
    check_eq(ledger(dirs), ls_all_json(dirs), f"{what}: the ledger file is exactly the daemon's full listing")


# --- a small control-socket client: frames and the CBOR the daemon speaks ----

def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width):
            return bytes([major << 5 | info]) + n.to_bytes(width, "big")
    raise ValueError(n)


def cbor(value):
    if value is None:
        return b"\xf6"
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return cbor_head(0, value) if value >= 0 else cbor_head(1, -1 - value)
    if isinstance(value, str):
        data = value.encode()
        return cbor_head(3, len(data)) + data
    if isinstance(value, dict):
        return cbor_head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    if isinstance(value, list):
        return cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, bytes):
        return cbor_head(2, len(value)) + value
    raise TypeError(value)


def uncbor(data, pos=0):
    """(value, next position) for the definite-length items the daemon writes."""
    initial = data[pos]
    major, info = initial >> 5, initial & 31
    pos += 1
    if info < 24:
        n = info
    elif info <= 27:
        width = 1 << (info - 24)
        n = int.from_bytes(data[pos:pos + width], "big")
        pos += width
    else:
        raise ValueError(f"unexpected CBOR head {initial:#x}")
    if major == 0:
        return n, pos
    if major == 1:
        return -1 - n, pos
    if major in (2, 3):
        chunk = data[pos:pos + n]
        return (chunk if major == 2 else chunk.decode()), pos + n
    if major == 4:
        items = []
        for _ in range(n):
            item, pos = uncbor(data, pos)
            items.append(item)
        return items, pos
    if major == 5:
        out = {}
        for _ in range(n):
            key, pos = uncbor(data, pos)
            out[key], pos = uncbor(data, pos)
        return out, pos
    if major == 7:
        return {20: False, 21: True, 22: None, 23: None}[info], pos
    raise ValueError(f"unexpected CBOR major type {major}")


CONTROL, INPUT, OUTPUT, REPLAY = 1, 2, 3, 4


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(15)
        self.sock.connect(path)
        self.buf = b""
        check("HelloOk" in str(self.request({"Hello": {"version": 1}})), "handshake")

    def send(self, ftype, payload):
        self.sock.sendall(struct.pack("<I", len(payload) + 1) + bytes([ftype]) + payload)

    def control(self, msg):
        self.send(CONTROL, cbor(msg))

    def frame(self):
        """(type, payload), or None at the end of the stream."""
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack("<I", self.buf[:4])[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        length = struct.unpack("<I", self.buf[:4])[0]
        ftype, payload = self.buf[4], self.buf[5:4 + length]
        self.buf = self.buf[4 + length:]
        return ftype, payload

    def request(self, msg):
        """The first control reply that is not an Event (decoded), or None."""
        self.control(msg)
        while True:
            frame = self.frame()
            if frame is None:
                return None
            if frame[0] == CONTROL:
                reply = uncbor(frame[1])[0]
                if not (isinstance(reply, dict) and "Event" in reply):
                    return reply

    def close(self):
        self.sock.close()


class Attached:
    """An attached client and everything it received, replays and output apart."""

    def __init__(self, dirs, id, cols=80, rows=24):
        self.client = Client(dirs.socket)
        self.replay = b""
        self.replayed = False  # an empty screen may replay as no bytes
        self.output = b""
        self.events = []
        reply = self.client.request({"Attach": {"id": id, "create": None, "cols": cols, "rows": rows}})
        check(isinstance(reply, dict) and "AttachOk" in reply, f"attach {id}: AttachOk")
        check(self.read_until(lambda: self.replayed), f"attach {id}: a replay")

    def read_until(self, done, deadline=15):
        end = time.monotonic() + deadline
        while not done():
            if time.monotonic() >= end:
                return False
            frame = self.client.frame()
            if frame is None:
                return bool(done())
            ftype, payload = frame
            if ftype == REPLAY:
                self.replay += payload
                self.replayed = True
            elif ftype == OUTPUT:
                self.output += payload
            elif ftype == CONTROL:
                self.events.append(uncbor(payload)[0])
        return True

    def type(self, text):
        self.client.send(INPUT, text.encode())

    def close(self):
        self.client.close()


# --- the scenario -------------------------------------------------------------

TICKS = re.compile(rb"tick-(\d+)\r\n")


def new_session(dirs, name, script):
    proc = run(dirs, "new", "--name", name, "--argv", "/bin/sh", "--argv", "-c", "--argv", script)
    check(proc.returncode == 0, f"new {name}: {proc.stderr!r}")
    return proc.stdout.decode().strip()


def ticks_whole(dirs, id, beyond):
    """Attaches to the ticking session until its output passes tick `beyond`;
    returns (highest tick, every tick from 1 to it was seen). Only whole lines
    count; the one line that the replay's end may cut in two is let off."""
    a = Attached(dirs, id)
    replayed = [int(n) for n in TICKS.findall(a.replay)]
    live = lambda: [int(n) for n in TICKS.findall(a.output)]
    a.read_until(lambda: max(live(), default=0) > beyond)
    a.close()
    numbers = set(replayed) | set(live())
    top = max(numbers, default=0)
    missing = set(range(1, top + 1)) - numbers
    return top, missing <= {max(replayed, default=0) + 1}


def check_adopted(dirs, what, ids, pids):
    listed = wait_until(lambda: ls_json(dirs))
    check_eq(sorted(listed or {}), sorted(ids), f"{what}: every session is listed")
    for id in ids:
        s = (listed or {}).get(id, {})
        check_eq((s.get("state"), s.get("pid"), s.get("attached_clients")), ("Running", pids[id], 0),
                 f"{what}: {id} runs with the same program, no client")
        check(alive(pids[id]), f"{what}: the program of {id} lives on")
    check_ledger_is_listing(dirs, what)


def scenario(scratch):
    dirs = Dirs(os.path.join(scratch, "h"))
    first = start(dirs, "daemon", "--foreground", "--adopt-existing", "--persist-history")
    check(wait_until(lambda: ls_json(dirs) is not None), "first daemon serves")

    screen = new_session(dirs, "screen", "i=0; while [ $i -lt 300 ]; do i=$((i+1)); printf 'line-%03d\\n' $i; done;"
                                         " printf '\\033[1;32mgreen\\033[0m prompt> '; read x; echo got:$x; read y")
    ticker = new_session(dirs, "ticker", "i=0; while :; do i=$((i+1)); echo tick-$i;"
                                         " [ $((i % 20)) -ne 0 ] || sleep 0.01; done")
    ending = new_session(dirs, "ending", "read x; exit 3")
    ids = [screen, ticker, ending]
    pids = {id: s["pid"] for id, s in ls_json(dirs).items()}
    history = os.path.join(dirs.state, "history")
    check(wait_until(lambda: os.path.isdir(history) and len(os.listdir(history)) >= 3),
          "history is recorded for the sessions")

    before = Attached(dirs, screen)
    check(before.read_until(lambda: b"prompt>" in before.replay + before.output), "the screen session waits")
    before.close()
    replay_before = Attached(dirs, screen)
    replay_before.close()
    tick_top, whole = ticks_whole(dirs, ticker, 50)
    check(whole, "ticks before the handoff are whole")

    # Handoff 1: PrepareHandoff here, then the receiver as `upgrade` starts it.
    asker = Client(dirs.socket)
    reply = asker.request("PrepareHandoff")
    path = reply.get("PrepareHandoffOk", {}).get("path") if isinstance(reply, dict) else None
    check(path == os.path.join(dirs.run, "handoff.sock"), f"PrepareHandoffOk names handoff.sock: {reply!r}")
    receiver = run(dirs, "daemon", "--handoff-connect", path or "", "--persist-history")
    check_eq((receiver.returncode, receiver.stdout, receiver.stderr), (0, b"", b""),
             "background receiver: the starter ends 0 and silent")
    check_eq(first.wait(timeout=30), 0, "the first daemon hands over and ends with status 0")
    check_eq(asker.frame(), None, "the asking connection ends without a reply")
    asker.close()
    check(not os.path.exists(os.path.join(dirs.run, "handoff.sock")), "handoff.sock is gone")
    second = wait_until(lambda: daemon_pids(dirs.run))
    check_eq(len(second or []), 1, "one daemon serves after the handoff")
    check_eq([peer_pid(dirs.socket)], second, "a connection's peer is the new daemon")
    check_adopted(dirs, "after --handoff-connect", ids, pids)

    after = Attached(dirs, screen)
    after.close()
    check_eq(after.replay, replay_before.replay, "attaching after the handoff replays the same screen")
    top, whole = ticks_whole(dirs, ticker, tick_top + 200)
    check(whole and top > tick_top + 200, f"the ticker's output through the handoff is whole (up to {top})")

    typed = Attached(dirs, screen)
    typed.type("hello\r")
    check(typed.read_until(lambda: b"got:hello" in typed.output), "input reaches the adopted program")
    check(wait_until(lambda: any(b"got:hello" in (read(os.path.join(history, f)) or b"")
                                 for f in os.listdir(history))),
          "the adopted session goes on recording its history")
    typed.close()
    replay_mid = Attached(dirs, screen)
    replay_mid.close()

    # Handoff 2: the LaunchAgent's form finds the lock held and asks itself.
    third = start(dirs, "daemon", "--foreground", "--adopt-existing", "--persist-history")
    check(wait_until(lambda: second and not alive(second[0]), 30), "the second daemon hands over and ends")
    check(wait_until(lambda: daemon_pids(dirs.run) == [third.pid]), "the adopting start now serves")
    check_adopted(dirs, "after --adopt-existing", ids, pids)
    again = Attached(dirs, screen)
    again.close()
    check_eq(again.replay, replay_mid.replay, "the second handoff replays the same screen too")
    _, whole = ticks_whole(dirs, ticker, top + 200)
    check(whole, "the ticker's output through both handoffs is whole")

    # A program that ends under the new daemon: not our child, so code -1.
    last = Attached(dirs, ending)
    last.type("bye\r")
    exited = {"Event": {"Exited": {"id": ending, "code": -1}}}
    check(last.read_until(lambda: exited in last.events), "the ending program's exit reaches its client")
    last.close()
    check(wait_until(lambda: ending not in (ls_json(dirs) or {ending: 1})), "the ended session is no longer listed")
    check(wait_until(lambda: ledger(dirs).get(ending, {}).get("state") == {"Exited": {"code": -1}}),
          "its ledger record is Exited with -1")

    for id in (screen, ticker):
        run(dirs, "kill", id)
    check(wait_until(lambda: not any(alive(pids[id]) for id in ids)), "killing the adopted sessions ends them")
    third.send_signal(signal.SIGKILL)
    third.wait(timeout=30)


def input_waiting_through_handoff(scratch):
    """A paste the program has not read yet when the handoff comes reaches it
    whole from the new daemon."""
    dirs = Dirs(os.path.join(scratch, "w"))
    first = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check(wait_until(lambda: ls_json(dirs) is not None), "input: the first daemon serves")
    marks = os.path.join(scratch, "w-marks")
    os.makedirs(marks)
    got = os.path.join(marks, "got")
    id = new_session(dirs, "paste", f"trap 'echo > {marks}/resized' WINCH;"
                                    f" while [ ! -e {marks}/go ]; do sleep 0.02; done; exec cat > {got}")
    paste = b"".join(b"%099d\n" % i for i in range(3000))
    client = Attached(dirs, id)
    for at in range(0, len(paste), 4096):
        client.client.send(INPUT, paste[at:at + 4096])
    # Read in order after the input: once the program has its size, every
    # input frame before it waits in the daemon.
    client.client.control({"Resize": {"cols": 100, "rows": 30}})
    check(wait_until(lambda: os.path.exists(os.path.join(marks, "resized"))), "input: the paste is in the daemon")

    second = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check_eq(first.wait(timeout=30), 0, "input: the first daemon hands over and ends")
    check(wait_until(lambda: daemon_pids(dirs.run) == [second.pid]), "input: the adopting start serves")
    client.close()
    with open(os.path.join(marks, "go"), "w"):
        pass
    check(wait_until(lambda: len(read(got) or b"") >= len(paste), 60), "input: the program reads the whole paste")
    taken = read(got) or b""
    check(taken == paste, f"input: what the program read is the paste, in order, once ({len(taken)} of {len(paste)} bytes)")
    run(dirs, "kill", id)
    second.send_signal(signal.SIGKILL)
    second.wait(timeout=30)


def programs_running(argv):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and (read(f"/proc/{name}/cmdline") or b"").split(b"\0")[:-1] == argv and alive(int(name)):
            found.append(int(name))
    return found


def creations_racing_handoffs(scratch):
    """Sessions created while handoffs begin: every session `new` reports is
    handed over. One that came up after the host had taken its list of
    sessions would stay with the old daemon and end with it."""
    dirs = Dirs(os.path.join(scratch, "c"))
    marker = str(7_000_000 + os.getpid())
    program = [b"sleep", marker.encode()]
    daemon = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check(wait_until(lambda: ls_json(dirs) is not None), "racing: the first daemon serves")
    made, lock = [], threading.Lock()
    for round in range(3):
        stop = threading.Event()

        def creator():
            while not stop.is_set():
                # Not ended by the old daemon's hang-up: a session left behind stays visible.
                proc = run(dirs, "new", "--argv", "/bin/sh", "--argv", "-c",
                           "--argv", f"trap '' HUP; exec sleep {marker}")
                if proc.returncode == 0:
                    with lock:
                        made.append(proc.stdout.decode().strip())

        workers = [threading.Thread(target=creator) for _ in range(8)]
        for w in workers:
            w.start()
        goal = len(made) + 4
        check(wait_until(lambda: len(made) >= goal), f"racing {round}: sessions are being created")
        old, daemon = daemon, start(dirs, "daemon", "--foreground", "--adopt-existing")
        check_eq(old.wait(timeout=60), 0, f"racing {round}: the old daemon hands over and ends")
        stop.set()
        for w in workers:
            w.join()
    listed = ls_json(dirs) or {}
    check_eq([id for id in made if id not in listed], [], "racing: every session `new` reported is served")
    # `new` replies once the program is spawned; its shell execs `sleep` later.
    check(wait_until(lambda: len(programs_running(program)) == len(listed)),
          f"racing: every program belongs to a listed session ({len(programs_running(program))} of {len(listed)})")
    for id in listed:
        run(dirs, "kill", id)
    for pid in programs_running(program):
        os.kill(pid, signal.SIGKILL)
    daemon.send_signal(signal.SIGKILL)
    daemon.wait(timeout=30)


# --- failures: no session may be lost ----------------------------------------

def receive_handoff(path):
    """Connects to handoff.sock as a receiver would and takes what the host
    sends: (stream, manifest, descriptors)."""
    stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stream.settimeout(30)
    stream.connect(path)
    head = b""
    while len(head) < 4:
        head += stream.recv(4 - len(head))
    length = struct.unpack(">I", head)[0]
    sidecar = b""
    while len(sidecar) < length:
        sidecar += stream.recv(length - len(sidecar))
    _, fds, _, _ = socket.recv_fds(stream, 1, 253)
    return stream, uncbor(sidecar)[0], fds


def receiver_closes_early(scratch):
    dirs = Dirs(os.path.join(scratch, "early"))
    first = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check(wait_until(lambda: ls_json(dirs) is not None), "early close: the daemon serves")
    ids = [new_session(dirs, f"kept-{n}", f"echo ready-{n}; exec cat") for n in (1, 2)]
    # Changes just before the handoff, within the ledger writer's spacing.
    for id in ids:
        check_eq(run(dirs, "meta", "set", id, "note=before-handoff").returncode, 0, "early close: meta set")
    pids = {id: s["pid"] for id, s in ls_json(dirs).items()}

    asker = Client(dirs.socket)
    path = asker.request("PrepareHandoff")["PrepareHandoffOk"]["path"]
    stream, manifest, fds = receive_handoff(path)
    check_eq(sorted(e["id"] for e in manifest["sessions"]), sorted(ids), "early close: the manifest names both")
    check_ledger_is_listing(dirs, "early close: sent only once written")
    for fd in fds:
        os.close(fd)
    stream.close()
    frame = asker.frame()
    failed = uncbor(frame[1])[0] if frame else None
    check_eq(failed, {"Err": {"code": "handoff-failed", "msg": "no handoff ack within 10s: failed to fill whole buffer"}},
             "early close: the asking client hears of the failure")
    asker.close()
    check_eq(sorted(ls_json(dirs) or {}), sorted(ids), "early close: the old daemon lists every session again")
    check(all(alive(pids[id]) for id in ids), "early close: every program lives on")
    check_eq({id: r["meta"] for id, r in ledger(dirs).items()}, {id: {"note": "before-handoff"} for id in ids},
             "early close: the ledger keeps the last changes")
    check_ledger_is_listing(dirs, "early close: written again before the failure was told")
    for id in ids:
        run(dirs, "kill", id)
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=30)


def receiver_stalls_past_refusal(scratch):
    """A receiver that stalls with the sessions' masters (stopped here) past
    the old daemon's refusal is ended before the sessions come back: woken
    after the old daemon had gone, by a later handoff, it would take that for
    a crash and serve them beside their new daemon."""
    dirs = Dirs(os.path.join(scratch, "stalled"))
    first = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check(wait_until(lambda: ls_json(dirs) is not None), "stalled: the daemon serves")
    ids = [new_session(dirs, f"held-{n}", f"echo ready-{n}; exec cat") for n in (1, 2)]
    pids = {id: s["pid"] for id, s in ls_json(dirs).items()}
    asker = Client(dirs.socket)
    asker.sock.settimeout(60)
    path = asker.request("PrepareHandoff")["PrepareHandoffOk"]["path"]
    receiver = os.fork()
    if receiver == 0:
        try:
            stream, _, fds = receive_handoff(path)
            os.kill(os.getpid(), signal.SIGSTOP)
        finally:
            os._exit(0)
    frame = asker.frame()
    failed = (uncbor(frame[1])[0] if frame else {}).get("Err", {})
    check(failed.get("code") == "handoff-failed" and failed.get("msg", "").startswith("no handoff ack within 10s"),
          f"stalled: the asking client hears of the failure ({failed})")
    asker.close()
    ended = wait_until(lambda: not alive(receiver), 10)
    check(ended, "stalled: the old daemon ends the receiver it refused")
    if not ended:
        os.kill(receiver, signal.SIGKILL)
    os.waitpid(receiver, 0)
    check_eq(sorted(ls_json(dirs) or {}), sorted(ids), "stalled: the old daemon lists every session again")
    check(all(alive(pids[id]) for id in ids), "stalled: every program lives on")
    for id in ids:
        run(dirs, "kill", id)
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=30)


def receiver_under_low_descriptor_limit(scratch):
    """A receiver started with a soft descriptor limit below what the sessions
    bring (a shell's `ulimit -n` reaches it through `upgrade`) raises it before
    it takes them, as a daemon starting afresh does."""
    dirs = Dirs(os.path.join(scratch, "nofile"))
    first = start(dirs, "daemon", "--foreground", "--adopt-existing")
    check(wait_until(lambda: ls_json(dirs) is not None), "low limit: the daemon serves")
    ids = [new_session(dirs, f"many-{n}", "exec sleep 1000") for n in range(40)]
    pids = {id: s["pid"] for id, s in ls_json(dirs).items()}
    asker = Client(dirs.socket)
    path = asker.request("PrepareHandoff")["PrepareHandoffOk"]["path"]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    receiver = subprocess.run(dirs.args("daemon", "--handoff-connect", path), stdin=subprocess.DEVNULL,
                              capture_output=True, env=ENV, timeout=60,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, hard)))
    check_eq((receiver.returncode, receiver.stderr), (0, b""), "low limit: the receiver takes the sessions")
    check(wait_until(lambda: first.poll() == 0, 30), "low limit: the old daemon hands over and ends")
    asker.close()
    check_adopted(dirs, "low limit", ids, pids)
    for id in ids:
        run(dirs, "kill", id)
    for pid in daemon_pids(dirs.run) or []:
        os.kill(pid, signal.SIGKILL)
    if first.poll() is None:
        first.kill()
        first.wait(timeout=30)


class PtyProgram:
    """A shell on a fresh pty, leader of its session with the pty as its
    terminal, as a daemon starts one; a child of this test."""

    def __init__(self, script):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execv("/bin/sh", ["sh", "-c", script])

    def type(self, text):
        os.write(self.master, text.encode())

    def read_until(self, needle, deadline=30):
        seen = b""
        end = time.monotonic() + deadline
        while needle not in seen and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], max(0.0, end - time.monotonic()))
            if ready:
                try:
                    seen += os.read(self.master, 4096)
                except BlockingIOError:
                    pass
                except OSError:
                    break
        return needle in seen

    def end(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)


def holds_pidfd_of(pid, target):
    """Whether process `pid` has a process descriptor open on `target`."""
    try:
        names = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return False
    return any(f"Pid:\t{target}\n".encode() in (read(f"/proc/{pid}/fdinfo/{n}") or b"") for n in names)


def wait_hangup(sock):
    """Until the peer has closed its end (events 0: only the hang-up wakes)."""
    poller = select.poll()
    poller.register(sock.fileno(), 0)
    poller.poll(60_000)


def stand_in_host(dirs, programs, gone):
    """Serves one handoff of `programs` as a host would, from a child process.
    The receiver's acknowledgement can never arrive: the host has shut its
    reading side. With `gone` the host has ended by the time the receiver has
    the descriptors (a child of it sends them once it has seen its parent end);
    else it waits, alive, until the receiver has closed its end. Returns the
    host's pid once it listens on handoff.sock."""
    os.makedirs(dirs.run, mode=0o700, exist_ok=True)
    path = os.path.join(dirs.run, "handoff.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(dirs.socket)
    listener.listen(16)
    lock = os.open(os.path.join(dirs.run, "sessiond.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    manifest = {"sessions": [{"id": f"adopted-{n}", "name": None, "cwd": "/", "created_at_ms": 1, "pid": p.pid,
                              "meta": {}, "cols": 80, "rows": 24, "replay": []} for n, p in enumerate(programs)]}
    sidecar = cbor(manifest)
    fds = [p.master for p in programs] + [listener.fileno(), lock]
    ready_r, ready_w = os.pipe()
    host = os.fork()
    if host == 0:
        status = 1
        try:
            os.close(ready_r)
            rendezvous = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            rendezvous.bind(path)
            rendezvous.listen(1)  # the receiver names this process as its host
            os.write(ready_w, b"x")
            stream, _ = rendezvous.accept()
            receiver = struct.unpack("3i", stream.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
            # The receiver takes its handle on us while we are alive.
            end = time.monotonic() + 60
            while not holds_pidfd_of(receiver, os.getpid()) and time.monotonic() < end:
                time.sleep(0.01)
            stream.shutdown(socket.SHUT_RD)
            if gone:
                me = os.getpid()
                if os.fork() != 0:
                    os._exit(0)  # the host ends; its child sends once it has seen that
                try:
                    select.select([os.pidfd_open(me)], [], [], 60)
                except ProcessLookupError:
                    pass  # already reaped
            stream.sendall(struct.pack(">I", len(sidecar)) + sidecar)
            socket.send_fds(stream, [b"\x06"], fds)
            if not gone:
                wait_hangup(stream)
            status = 0
        finally:
            os._exit(status)
    os.close(ready_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    # The host's copies are the only ones besides the programs' own terminals.
    listener.close()
    os.close(lock)
    return host


SCRIPT = "echo ready-{n}; read line; echo still:$line; read line"


def host_gone_before_ack(scratch):
    dirs = Dirs(os.path.join(scratch, "gone"))
    programs = [PtyProgram(SCRIPT.format(n=n)) for n in range(2)]
    check(all(p.read_until(b"ready-%d" % n) for n, p in enumerate(programs)), "host gone: the programs run")
    host = stand_in_host(dirs, programs, gone=True)
    for p in programs:
        os.close(p.master)  # the host's masters went with it
    check_eq(run(dirs, "daemon", "--handoff-connect", os.path.join(dirs.run, "handoff.sock")).returncode, 0,
             "host gone: the receiver starts in the background")
    os.waitpid(host, 0)
    line = ("quorl-sessiond: the old daemon ended before it read our handoff acknowledgement "
            "(Broken pipe (os error 32)); serving the 2 adopted session(s)\n")
    check(wait_until(lambda: line.encode() in (read(dirs.log) or b""), 30), "host gone: the receiver says so in its log")
    listed = ls_json(dirs) or {}
    check_eq({id: (s["pid"], s["state"]) for id, s in listed.items()},
             {f"adopted-{n}": (p.pid, "Running") for n, p in enumerate(programs)},
             "host gone: the receiver serves every session")
    check(all(alive(p.pid) for p in programs), "host gone: every program lives on")
    # Written before the acknowledgement and not changed since.
    check_ledger_is_listing(dirs, "host gone")
    a = Attached(dirs, "adopted-1")
    a.type("on\r")
    check(a.read_until(lambda: b"still:on" in a.output), "host gone: input reaches an adopted program")
    a.close()
    for n in range(2):
        run(dirs, "kill", f"adopted-{n}")
    for p in programs:
        p.end()


def host_refuses_ack(scratch):
    dirs = Dirs(os.path.join(scratch, "refused"))
    programs = [PtyProgram(SCRIPT.format(n=0))]
    check(programs[0].read_until(b"ready-0"), "refused: the program runs")
    host = stand_in_host(dirs, programs, gone=False)
    check_eq(run(dirs, "daemon", "--handoff-connect", os.path.join(dirs.run, "handoff.sock")).returncode, 0,
             "refused: the receiver starts in the background")
    os.waitpid(host, 0)  # returns once the receiver has closed its end
    line = b"quorl-session daemon (handoff receiver): daemon: io error: Broken pipe (os error 32)\n"
    check(wait_until(lambda: line in (read(dirs.log) or b""), 30), "refused: the receiver ends with the error")
    check(wait_until(lambda: not daemon_pids(dirs.root), 30), "refused: no receiver is left")
    check(alive(programs[0].pid), "refused: the program lives on")
    programs[0].type("back\r")
    check(programs[0].read_until(b"still:back"), "refused: the host's master drives the program again")
    programs[0].end()


def main():
    global ENV
    scratch = tempfile.mkdtemp(prefix="quorl-handoff-e2e-")
    ENV = dict(os.environ, HOME=os.path.join(scratch, "home"))
    try:
        scenario(scratch)
        input_waiting_through_handoff(scratch)
        creations_racing_handoffs(scratch)
        receiver_closes_early(scratch)
        receiver_stalls_past_refusal(scratch)
        receiver_under_low_descriptor_limit(scratch)
        host_gone_before_ack(scratch)
        host_refuses_ack(scratch)
    finally:
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    raise SystemExit(main())
