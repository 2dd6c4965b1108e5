#!/usr/bin/env python3
"""Drives the built vtfeed from outside: exact replay bytes, chunked feeding,
resizes and the rewrapping of lines, usage errors; with --valgrind, the same
runs under valgrind. The runs are independent and go side by side: under
valgrind each costs a second of processor time or more."""
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile

args = sys.argv[1:]
prefix = []
if args and args[0] == "--valgrind":
    prefix = [args[1], "--quiet", "--error-exitcode=99", "--leak-check=full",
              "--errors-for-leak-kinds=definite,indirect"]
    args = args[2:]
vtfeed = args[0]
failures = []


pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2)
checks = []  # (name, future run, verdict taking the result: (ok, detail))


def run(argv, data):
    return pool.submit(subprocess.run, prefix + [vtfeed] + argv, input=data, capture_output=True, timeout=240)


def check(name, future, verdict):
    """Judges the run once every run has been started."""
    checks.append((name, future, verdict))


# The 35-byte replay of "hi" CR LF on 10x3, whole and byte by byte.
want = b"\x1bc\x1b[3J\x1b[Hhi\r\n\r\n\x1b[3g\x1b[9G\x1bH\x1b[0m\x1b[2;1H"
for chunk in ([], ["--chunk", "1"]):
    check(f"replay {chunk}", run(["--cols", "10", "--rows", "3"] + chunk, b"hi\r\n"),
          lambda r: (r.returncode == 0 and r.stdout == want, repr((r.returncode, r.stdout, r.stderr))))

# A UTF-8 character split across feeds prints once.
check("split utf-8", run(["--cols", "10", "--rows", "2", "--chunk", "1"], "é".encode()),
      lambda r: (b"\x1b[H\xc3\xa9\r\n" in r.stdout, repr(r.stdout)))

# Never fed: no bytes at all, even after resizes.
check("never fed", run(["--cols", "10", "--rows", "3", "--resize", "20x5", "30x6"], b""),
      lambda r: (r.returncode == 0 and r.stdout == b"", repr(r)))

# Resize: rows shrink into history, which the budget then trims.
check("resize", run(["--cols", "10", "--rows", "4", "--budget", "0", "--resize", "10x2"], b"a\r\nb\r\nc\r\nd"),
      lambda r: (r.returncode == 0 and r.stdout.startswith(b"\x1bc\x1b[3J\x1b[Hc\r\nd\x1b[3g"), repr(r.stdout)))

# Lines rewrap on a change of width: each --resize (given several times) in
# order, then the replay's rows, history first, and its final cursor.
def rows_and_cursor(replay):
    start = replay.index(b"\x1b[H") + 3
    rows = replay[start:replay.index(b"\x1b[3g", start)].split(b"\r\n")
    while rows and not rows[-1]:
        rows.pop()
    m = re.search(rb"\x1b\[(\d+);(\d+)H$", replay)
    return [r.decode() for r in rows], (int(m[1]), int(m[2]))


lines = [f"{i:03d} " + "abcdefghijklmnopqrstuvwxyz"[i % 26] * 56 for i in range(100)]
printed = ("\r\n".join(lines) + "\r\n").encode()


def rewrapped(r):
    rows, cursor = rows_and_cursor(r.stdout)
    return r.returncode == 0 and rows == lines and cursor == (24, 1), repr((r.stderr, rows[:3], cursor))


def two_rows_a_line(r):
    rows, _ = rows_and_cursor(r.stdout)
    return len(rows) == 200 and [rows[i] + rows[i + 1] for i in range(0, 200, 2)] == lines, repr(rows[:4])


def cursor_at(want):
    def verdict(r):
        rows, cursor = rows_and_cursor(r.stdout)
        return cursor == want, repr((rows, cursor))
    return verdict


for sizes in (["40x24", "80x24"], ["1x24", "80x24"], ["59x24", "80x24"], ["40x24", "120x24", "80x24"]):
    argv = ["--cols", "80", "--rows", "24"] + [a for s in sizes for a in ("--resize", s)]
    check(f"rewrap {sizes}", run(argv, printed), rewrapped)
check("two rows a line at 40", run(["--cols", "80", "--rows", "24", "--resize", "40x24"], printed), two_rows_a_line)
for sizes, want_cursor in ((["40x24"], (2, 31)), (["40x24", "80x24"], (1, 71))):
    check(f"cursor after typed text {sizes}",
          run(["--cols", "80", "--rows", "24"] + [a for s in sizes for a in ("--resize", s)], b"x" * 70),
          cursor_at(want_cursor))

# Replies file exists (one line per responder call) and warnings reach stderr.
replies_dir = tempfile.TemporaryDirectory()
empty_replies = os.path.join(replies_dir.name, "none")
warned = run(["--cols", "10", "--rows", "3", "--replies", empty_replies], b"\x03x")
check("replies file", warned, lambda r: (r.returncode == 0 and os.path.exists(empty_replies), repr(r)))
check("warning line", warned,
      lambda r: (b"warning(stream): invalid C0 character, ignoring: 0x3\n" in r.stderr, repr(r.stderr)))
# One line of hex per responder call, in input order, split across feeds too.
replies = os.path.join(replies_dir.name, "replies")
want_lines = [b.hex() for b in (b"\x1b[?62;22c", b"\x1b[0n", b"\x1b]4;1;rgb:cccc/6666/6666\x1b\\",
                                b"\x1b[4;7R")]


def one_line_per_reply(r):
    with open(replies) as f:
        got = f.read().splitlines()
    return r.returncode == 0 and got == want_lines, repr((r, got))


check("one line per reply", run(["--cols", "80", "--rows", "24", "--chunk", "3", "--replies", replies],
                                b"\x1b[c\x1b[5n\x1b]4;1;?\x1b\\\x1b[4;7H\x1b[6n"), one_line_per_reply)

# Usage errors.
for argv in (["--rows", "3"], ["--cols", "x", "--rows", "3"], ["--cols", "10", "--rows", "3", "--resize"],
             ["--cols", "10", "--rows", "3", "--bogus"]):
    check(f"usage {argv}", run(argv, b""),
          lambda r: (r.returncode == 2 and r.stderr.startswith(b"usage: vtfeed"), repr(r)))
check("zero columns", run(["--cols", "0", "--rows", "3"], b"x"),
      lambda r: (r.returncode == 1 and r.stderr == b"vtfeed: Terminal::new: zidodu returned NULL\n", repr(r)))

# A mixed stream: text, wide and combining characters, controls, escape
# sequences, invalid UTF-8 and random bytes, fed in odd chunks with resizes.
rng = random.Random(7)
parts = [b"plain text\r\n", "wide 界界 e\u0301\r\n".encode(), b"\x1b[31mred\x1b[0m\x1b]8;;http://x\x1b\\link\x1b]8;;\x07",
         b"\t\x08\x0e#\x0f\x0b\x0c", b"\xc3\x28\xe0\x80\xff", bytes(rng.randrange(256) for _ in range(4000))]
data = b"".join(parts[rng.randrange(len(parts))] for _ in range(400))
check("mixed stream", run(["--cols", "23", "--rows", "7", "--budget", "5000", "--chunk", "37", "--resize", "11x3",
                           "40x9"], data),
      lambda r: (r.returncode == 0 and r.stdout.startswith(b"\x1bc\x1b[3J"), repr((r.returncode, r.stderr[-2000:]))))

for name, future, verdict in checks:
    ok, detail = verdict(future.result())
    if not ok:
        failures.append(f"{name}: {detail}")
pool.shutdown()
replies_dir.cleanup()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("vtfeed: all checks passed")
