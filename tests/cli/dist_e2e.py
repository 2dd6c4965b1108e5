#!/usr/bin/env python3
"""The release payloads that scripts/dist builds, end to end.

The x86-64 payload runs, is stripped and needs no shared library but glibc's;
the aarch64 payload runs under qemu-aarch64 with the cross sysroot; and
`remote-install` puts the x86-64 payload on a real sshd on 127.0.0.1 (Debian's
openssh-server with a configuration, host key, authorized key and remote HOME
of this test's own), where the installed copy runs.
Usage: dist_e2e.py path/to/quorl-session path/to/source
"""

import os
import pwd
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

from e2e_support import BIN, check, check_eq, read, remove_scratch, summary

DIST = os.path.join(sys.argv[2], "dist")
X86_64 = os.path.join(DIST, "quorl-session-x86_64")
AARCH64 = os.path.join(DIST, "quorl-session-aarch64")
AARCH64_SYSROOT = "/usr/aarch64-linux-gnu"
HELP_START = b"Local PTY session daemon + client\n"
# What glibc itself is made of; anything else would have to be on the host.
GLIBC_LIBRARIES = ("libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=60, **kwargs)


def sections(path):
    out = run(["readelf", "-S", "-W", path]).stdout.decode()
    return re.findall(r"\]\s+(\.\S+)", out)


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", path]).stdout.decode())


def machine(path):
    return re.search(r"Machine:\s+(.+)", run(["readelf", "-h", path]).stdout.decode()).group(1).strip()


def payloads():
    for path in (X86_64, AARCH64):
        if not check(os.access(path, os.X_OK), f"{os.path.basename(path)} is built"):
            return False
    return True


def x86_64_payload():
    help = run([X86_64, "--help"])
    check_eq((help.returncode, help.stdout.startswith(HELP_START)), (0, True), "x86-64: --help runs")
    found = sections(X86_64)
    check(found and ".symtab" not in found and not any(s.startswith(".debug") for s in found),
          "x86-64: stripped (no symbol table, no debug information)")
    ldd = run(["ldd", X86_64]).stdout.decode()
    clean = not re.search(r"libutf8proc|libstdc\+\+|libgcc_s", ldd)
    check(clean, "x86-64: ldd lists neither libutf8proc nor libstdc++ nor libgcc_s" + ("" if clean else ":\n" + ldd))
    check_eq([n for n in needed(X86_64) if n not in GLIBC_LIBRARIES], [], "x86-64: glibc is the only library needed")
    check_eq(machine(X86_64), "Advanced Micro Devices X86-64", "x86-64: built for x86-64")


def aarch64_payload():
    check_eq(machine(AARCH64), "AArch64", "aarch64: built for AArch64")
    help = run(["qemu-aarch64", "-L", AARCH64_SYSROOT, AARCH64, "--help"])
    check_eq((help.returncode, help.stdout.startswith(HELP_START)), (0, True),
             "aarch64: --help runs under qemu-aarch64 with the cross sysroot")
    found = sections(AARCH64)
    check(found and ".symtab" not in found, "aarch64: stripped")
    check_eq([n for n in needed(AARCH64) if n not in GLIBC_LIBRARIES], [], "aarch64: glibc is the only library needed")


class Sshd:
    """Debian's sshd on a free port of 127.0.0.1, configured entirely inside
    `root`: its host key, the one authorized key, and HOME of every session
    set to `remote_home`. `ssh` is a wrapper of the real client that knows the
    host as "quorl-test" and trusts only that host key."""

    def __init__(self, root):
        self.root = root
        self.remote_home = os.path.join(root, "remote-home")
        os.makedirs(self.remote_home)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", self.path(key)],
                           check=True, timeout=60)
        # The privilege-separation directory sshd insists on.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc, self.port = None, None
        for _ in range(5):  # another program may take a port between our look and sshd's bind
            if self.start(free_port()):
                break
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(self.path("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {read(self.path('host_key.pub')).decode()}")
        with open(self.path("ssh_config"), "w") as f:
            f.write(f"Host quorl-test\n  HostName 127.0.0.1\n  Port {self.port}\n  User {user}\n"
                    f"  IdentityFile {self.path('client_key')}\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {self.path('known_hosts')}\n  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n")
        self.ssh = self.path("ssh")
        with open(self.ssh, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {self.path('ssh_config')} \"$@\"\n")
        os.chmod(self.ssh, 0o755)

    def path(self, name):
        return os.path.join(self.root, name)

    def start(self, port):
        """Whether sshd listens on `port`, after its own "Server listening" line."""
        with open(self.path("sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{port}\nHostKey {self.path('host_key')}\nPidFile none\n"
                    f"AuthorizedKeysFile {self.path('client_key.pub')}\nStrictModes no\nUsePAM no\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n"
                    f"SetEnv HOME={self.remote_home}\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self.path("sshd_config")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log, end = b"", time.monotonic() + 30
        while b"Server listening" not in log:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                break
            log += chunk
        if b"Server listening" in log:
            self.port = port
            return True
        self.stop()
        print(f"sshd did not start on port {port}: {log.decode(errors='replace')}", flush=True)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def remote_install_over_sshd(scratch):
    sshd = Sshd(os.path.join(scratch, "sshd"))
    try:
        if not check(sshd.port is not None, "sshd listens on 127.0.0.1"):
            return
        terminfo = os.path.join(scratch, "xterm-ghostty")
        with open(terminfo, "wb") as f:
            f.write(b"compiled terminfo stand-in\n")
        env = {**os.environ, "QUORL_SSH_BIN": sshd.ssh}
        result = run([BIN, "remote-install", "quorl-test", "--payload-x86-64", X86_64, "--payload-aarch64", AARCH64,
                      "--terminfo", terminfo], env=env)
        check_eq((result.returncode, result.stdout.decode(), result.stderr.decode()),
                 (0, "installed quorl-session (Linux x86_64) at $HOME/.quorl/bin/quorl-session on quorl-test\n"
                     "installed the ghostty terminfo entry at $HOME/.terminfo/x/xterm-ghostty\n", ""),
                 "remote-install over sshd: the x86-64 payload and the terminfo entry installed")
        installed = os.path.join(sshd.remote_home, ".quorl", "bin", "quorl-session")
        check_eq(read(installed) == read(X86_64), True, "the remote HOME holds the payload's bytes")
        check_eq(os.stat(installed).st_mode & 0o777, 0o755, "the installed copy has mode 755")
        check_eq(os.listdir(os.path.dirname(installed)), ["quorl-session"], "no temporary file is left")
        check_eq(read(os.path.join(sshd.remote_home, ".terminfo", "x", "xterm-ghostty")), read(terminfo),
                 "the terminfo entry is in the remote HOME")
        help = run([sshd.ssh, "--", "quorl-test", "$HOME/.quorl/bin/quorl-session", "--help"])
        check_eq((help.returncode, help.stdout.startswith(HELP_START)), (0, True),
                 "the installed copy runs over ssh")
    finally:
        sshd.stop()


def main():
    scratch = tempfile.mkdtemp(prefix="qs-dist-")
    try:
        if payloads():
            x86_64_payload()
            aarch64_payload()
            remote_install_over_sshd(scratch)
    finally:
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
