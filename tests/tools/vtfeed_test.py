#!/usr/bin/env python3
"""Drives the built vtfeed from outside: exact replay bytes, chunked feeding,
resizes, usage errors; with --valgrind, the same runs under valgrind."""
import os
import random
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


def run(argv, data):
    return subprocess.run(prefix + [vtfeed] + argv, input=data, capture_output=True, timeout=240)


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


# The 35-byte replay of "hi" CR LF on 10x3, whole and byte by byte.
want = b"\x1bc\x1b[3J\x1b[Hhi\r\n\r\n\x1b[3g\x1b[9G\x1bH\x1b[0m\x1b[2;1H"
for chunk in ([], ["--chunk", "1"]):
    r = run(["--cols", "10", "--rows", "3"] + chunk, b"hi\r\n")
    check(f"replay {chunk}", r.returncode == 0 and r.stdout == want, repr((r.returncode, r.stdout, r.stderr)))

# A UTF-8 character split across feeds prints once.
r = run(["--cols", "10", "--rows", "2", "--chunk", "1"], "é".encode())
check("split utf-8", b"\x1b[H\xc3\xa9\r\n" in r.stdout, repr(r.stdout))

# Never fed: no bytes at all, even after resizes.
r = run(["--cols", "10", "--rows", "3", "--resize", "20x5", "30x6"], b"")
check("never fed", r.returncode == 0 and r.stdout == b"", repr(r))

# Resize: rows shrink into history, which the budget then trims.
r = run(["--cols", "10", "--rows", "4", "--budget", "0", "--resize", "10x2"], b"a\r\nb\r\nc\r\nd")
check("resize", r.returncode == 0 and r.stdout.startswith(b"\x1bc\x1b[3J\x1b[Hc\r\nd\x1b[3g"), repr(r.stdout))

# Replies file exists (one line per responder call) and warnings reach stderr.
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "replies")
    r = run(["--cols", "10", "--rows", "3", "--replies", path], b"\x03x")
    check("replies file", r.returncode == 0 and os.path.exists(path), repr(r))
    check("warning line", b"warning(stream): invalid C0 character, ignoring: 0x3\n" in r.stderr, repr(r.stderr))
    # One line of hex per responder call, in input order, split across feeds too.
    r = run(["--cols", "80", "--rows", "24", "--chunk", "3", "--replies", path],
            b"\x1b[c\x1b[5n\x1b]4;1;?\x1b\\\x1b[4;7H\x1b[6n")
    with open(path) as f:
        lines = f.read().splitlines()
    want_lines = [b.hex() for b in (b"\x1b[?62;22c", b"\x1b[0n", b"\x1b]4;1;rgb:cccc/6666/6666\x1b\\",
                                    b"\x1b[4;7R")]
    check("one line per reply", r.returncode == 0 and lines == want_lines, repr((r, lines)))

# Usage errors.
for argv in (["--rows", "3"], ["--cols", "x", "--rows", "3"], ["--cols", "10", "--rows", "3", "--resize"],
             ["--cols", "10", "--rows", "3", "--bogus"]):
    r = run(argv, b"")
    check(f"usage {argv}", r.returncode == 2 and r.stderr.startswith(b"usage: vtfeed"), repr(r))
r = run(["--cols", "0", "--rows", "3"], b"x")
check("zero columns", r.returncode == 1 and r.stderr == b"vtfeed: Terminal::new: zidodu returned NULL\n", repr(r))

# A mixed stream: text, wide and combining characters, controls, escape
# sequences, invalid UTF-8 and random bytes, fed in odd chunks with resizes.
rng = random.Random(7)
parts = [b"plain text\r\n", "wide 界界 e\u0301\r\n".encode(), b"\x1b[31mred\x1b[0m\x1b]8;;http://x\x1b\\link\x1b]8;;\x07",
         b"\t\x08\x0e#\x0f\x0b\x0c", b"\xc3\x28\xe0\x80\xff", bytes(rng.randrange(256) for _ in range(4000))]
data = b"".join(parts[rng.randrange(len(parts))] for _ in range(400))
r = run(["--cols", "23", "--rows", "7", "--budget", "5000", "--chunk", "37", "--resize", "11x3", "40x9"], data)
check("mixed stream", r.returncode == 0 and r.stdout.startswith(b"\x1bc\x1b[3J"),
      repr((r.returncode, r.stderr[-2000:])))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("vtfeed: all checks passed")
