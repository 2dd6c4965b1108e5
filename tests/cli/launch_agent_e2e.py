#!/usr/bin/env python3
"""`quorl-session attach` on the default directories, end to end.

With a `launchctl` on PATH the daemon is the per-user launchd job: here the
stand-in of tests/fixtures, first on PATH, which records its calls and starts
the job from its property list as launchd would. Each case has a temporary
HOME of its own. Checked: the property list byte for byte (with "&" in HOME),
the executable copy and its directory, the exact launchctl calls of a first and
a second attach, the failure lines, concurrent first attaches, a newer build,
a job whose daemon has ended, and the daemon the stand-in started serving the
attach. Without a `launchctl` on PATH the default pair takes the background
start, in directories made private first.
Usage: launch_agent_e2e.py path/to/quorl-session path/to/tests/fixtures
"""

import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from e2e_support import BIN, become_subreaper, check, check_eq, daemon_pids, read, remove_scratch, summary, wait_until

FIXTURES = sys.argv[2]
LABEL = "com.quorl.sessiond"
UID = os.getuid()
DOMAIN = f"gui/{UID}"
SERVICE = f"{DOMAIN}/{LABEL}"

# The job's property list, with {home} standing for the escaped HOME.
PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.quorl.sessiond</string>
    <key>ProgramArguments</key>
    <array>
        <string>{home}/.quorl/bin/quorl-session</string>
        <string>--runtime-dir</string>
        <string>{home}/.quorl/run</string>
        <string>--state-dir</string>
        <string>{home}/.quorl/state</string>
        <string>daemon</string>
        <string>--foreground</string>
        <string>--adopt-existing</string>
    </array>
    <key>RunAtLoad</key>
    <false/>
    <key>KeepAlive</key>
    <false/>
    <key>SoftResourceLimits</key>
    <dict>
        <key>NumberOfFiles</key>
        <integer>4096</integer>
    </dict>
    <key>StandardOutPath</key>
    <string>{home}/.quorl/state/daemon.log</string>
    <key>StandardErrorPath</key>
    <string>{home}/.quorl/state/daemon.log</string>
</dict>
</plist>
"""


def base_path():
    """This machine's PATH without any directory that holds a launchctl."""
    dirs = os.environ.get("PATH", "/usr/bin:/bin").split(":")
    return ":".join(d for d in dirs if not os.path.exists(os.path.join(d or ".", "launchctl")))


class Home:
    """A temporary HOME; `launchctl_dir` goes first on PATH (None: no launchctl)."""

    def __init__(self, scratch, name, launchctl_dir=FIXTURES):
        self.path = os.path.join(scratch, name)
        os.makedirs(self.path)
        self.quorl = os.path.join(self.path, ".quorl")
        self.run_dir = os.path.join(self.quorl, "run")
        self.state_dir = os.path.join(self.quorl, "state")
        self.bin_dir = os.path.join(self.quorl, "bin")
        self.copy = os.path.join(self.bin_dir, "quorl-session")
        self.plist = os.path.join(self.path, "Library", "LaunchAgents", LABEL + ".plist")
        self.standin = os.path.join(self.path, ".launchctl-standin")
        path = base_path() if launchctl_dir is None else launchctl_dir + ":" + base_path()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QUORL_", "GHOSTTY_", "LAUNCHCTL_STANDIN_", "TMUX"))}
        self.env.update(HOME=self.path, PATH=path)
        self.gate = os.path.join(self.path, ".gate")
        self.held = []  # our connections on its daemon and our end of the gate

    def attach(self, id, script="echo from-$QUORL_SESSION_ID", *, exe=BIN, options=(), env=None, keep=False):
        """`attach --create` of a short /bin/sh session; stdin is not a terminal.
        With `keep`, the daemon serving it stays until `end_daemons` (see `hold`)."""
        client = self.popen_attach(id, self.gated(script) if keep else script, exe=exe, options=options, env=env)
        if keep:
            self.hold(client)
        out, err = client.communicate(timeout=60)
        return subprocess.CompletedProcess(client.args, client.returncode, out, err)

    def popen_attach(self, id, script="echo from-$QUORL_SESSION_ID", *, exe=BIN, options=(), env=None):
        return subprocess.Popen([exe, *options, "attach", "--create", id, "--argv", "/bin/sh", "--argv", "-c",
                                 "--argv", script],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**self.env, **(env or {})})

    def gated(self, script):
        """`script` once `hold` has let it go on."""
        if not os.path.exists(self.gate):
            os.mkfifo(self.gate)
        return f"read _ < '{self.gate}'; {script}"

    def hold(self, *clients):
        """While the gated sessions of `clients` wait, opens a connection on
        their daemon, which keeps it from its idle exit however long the
        checks that follow take; then lets the sessions go on."""
        sock = os.path.join(self.run_dir, "sessiond.sock")
        conn = wait_until(lambda: connection(sock) or any(c.poll() is not None for c in clients), 60)
        if isinstance(conn, socket.socket):
            self.held.append(conn)
        gate = os.open(self.gate, os.O_RDWR)  # a writer from now on, for sessions that open it later too
        self.held.append(gate)
        os.write(gate, b"go\n" * len(clients))

    def let_go(self):
        for held in self.held:
            if isinstance(held, socket.socket):
                held.close()
            else:
                os.close(held)
        self.held = []

    def ls(self):
        return subprocess.run([BIN, "ls", "--all"], capture_output=True, env=self.env, timeout=30).stdout.decode()

    def calls(self):
        text = read(os.path.join(self.standin, "calls.log")) or b""
        return [json.loads(line) for line in text.decode().splitlines()]

    def job_pid(self):
        text = read(os.path.join(self.standin, "pids", LABEL))
        return int(text) if text else None

    def daemons(self):
        return daemon_pids(self.path + "/")


def bootstrap_call(home):
    return ["bootstrap", DOMAIN, home.plist]


BOOTOUT = ["bootout", SERVICE]
KICKSTART = ["kickstart", "-p", SERVICE]


def mode(path):
    return os.stat(path).st_mode & 0o7777


def cmdline(pid):
    return [a.decode() for a in (read(f"/proc/{pid}/cmdline") or b"").split(b"\0")[:-1]]


def end_daemons(home):
    """Ends the daemons of a case (their sessions are over) and reaps them: a
    subreaper inherits what the stand-in and the background start detached."""
    home.let_go()
    for pid in home.daemons():
        os.kill(pid, signal.SIGKILL)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    check(wait_until(lambda: not home.daemons()), f"{os.path.basename(home.path)}: daemons ended")


def connection(path):
    """A connection to the socket at `path`, or None while nothing listens."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return sock
    except OSError:
        sock.close()
        return None


def accepts(path):
    conn = connection(path)
    if conn:
        conn.close()
    return conn is not None


def check_attached(result, id, what):
    ok = check_eq(result.returncode, 0, f"{what}: attach ends with the session, status 0")
    check(f"from-{id}".encode() in result.stdout, f"{what}: the session's output reached the client")
    check_eq(result.stderr, b"", f"{what}: nothing on standard error")
    return ok


def first_and_second_attach(scratch):
    home = Home(scratch, "Tom & Jerry")
    first = home.attach("s1", "echo from-s1; exit 3", keep=True)
    check_attached(first, "s1", "first attach")
    check_eq(home.calls(), [bootstrap_call(home), BOOTOUT, bootstrap_call(home), KICKSTART],
             "first attach: bootstrap, bootout, bootstrap, kickstart")

    plist = read(home.plist)
    check_eq(plist, PLIST.replace("{home}", home.path.replace("&", "&amp;")).encode(),
             "the property list byte for byte, & in HOME escaped")
    check_eq(plistlib.loads(plist)["ProgramArguments"][2], home.run_dir, "the property list parses as one")
    built, copy = os.stat(BIN), os.stat(home.copy)
    check_eq((copy.st_size, copy.st_mtime_ns), (built.st_size, built.st_mtime_ns),
             "the copy has the executable's size and modification time to the nanosecond")
    check_eq(read(home.copy) == read(BIN), True, "the copy has the executable's bytes")
    check_eq(mode(home.copy), 0o755, "the copy has mode 0755")
    check_eq(mode(home.bin_dir), 0o700, "~/.quorl/bin is 0700")
    check_eq((mode(home.run_dir), mode(home.state_dir)), (0o700, 0o700), "~/.quorl/run and ~/.quorl/state are 0700")
    check(os.path.isfile(os.path.join(home.bin_dir, ".install.lock")), "the install lock file is there")
    check_eq([n for n in os.listdir(home.bin_dir) if n.endswith(".tmp")], [], "no temporary file is left")

    daemons = home.daemons()
    check_eq(daemons, [home.job_pid()], "the one daemon is the job the stand-in started")
    if daemons:
        check_eq(cmdline(daemons[0]), [home.copy, "--runtime-dir", home.run_dir, "--state-dir", home.state_dir,
                                       "daemon", "--foreground", "--adopt-existing"],
                 "it runs the copy with the job's arguments")
        check_eq(os.readlink(f"/proc/{daemons[0]}/fd/2"), os.path.join(home.state_dir, "daemon.log"),
                 "its standard error is the daemon log")
    check("s1\texited(3)" in home.ls(), "the job's daemon served the session (ls --all shows exited(3))")

    plist_stat = os.stat(home.plist)
    second = home.attach("s2")
    check_attached(second, "s2", "second attach")
    check_eq(home.calls()[4:], [bootstrap_call(home)], "second attach: only the ensure-loaded bootstrap")
    after = os.stat(home.plist)
    check_eq((after.st_ino, after.st_mtime_ns), (plist_stat.st_ino, plist_stat.st_mtime_ns),
             "second attach: the property list is not rewritten")
    check_eq(home.daemons(), daemons, "second attach: the same daemon serves it")

    # The job's daemon has ended (as after its idle time): the job is started
    # again, without a reload, for the property list did not change.
    end_daemons(home)
    third = home.attach("s3", keep=True)
    check_attached(third, "s3", "attach after the daemon ended")
    check_eq(home.calls()[5:], [bootstrap_call(home), KICKSTART], "attach after the daemon ended: bootstrap, kickstart")
    check_eq(home.daemons(), [home.job_pid()], "attach after the daemon ended: a new job serves it")
    end_daemons(home)


START_FAILED = (f'quorl-session: failed to start the launchd session daemon: launchctl ["kickstart", "-p", "{SERVICE}"] '
                "exited with exit status: 5: kickstart failed: 5: Input/output error (injected)\n")


def failures_are_reported(scratch):
    # A failed start is reported, then waited out: nothing answers, status 2.
    home = Home(scratch, "kickstart-fails")
    result = home.attach("s1", env={"LAUNCHCTL_STANDIN_FAIL": "kickstart"})
    check_eq(result.returncode, 2, "kickstart fails: status 2")
    check_eq(result.stderr.decode(), START_FAILED,
             "kickstart fails: the start-failure line with the first attempt's error")
    check_eq(home.calls(), [bootstrap_call(home), BOOTOUT, bootstrap_call(home), KICKSTART, bootstrap_call(home),
                            KICKSTART],
             "kickstart fails: loaded once more and tried again")
    check_eq(home.daemons(), [], "kickstart fails: no daemon")

    # A daemon that comes up while the failing kickstart is answered is still
    # reached: the kickstart fails only once the daemon listens, however long
    # that takes, so the client's wait is what is tested, not the machine's pace.
    home = Home(scratch, "kickstart-fails-then-a-daemon")
    release = os.path.join(home.path, "kickstart-may-fail")
    client = home.popen_attach("s1", env={"LAUNCHCTL_STANDIN_FAIL": "kickstart", "LAUNCHCTL_STANDIN_HOLD": release})
    check(wait_until(lambda: KICKSTART in home.calls(), 60), "kickstart fails, a daemon follows: kickstart called")
    daemon = subprocess.Popen([BIN, "--runtime-dir", home.run_dir, "--state-dir", home.state_dir, "daemon",
                               "--foreground"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=home.env)
    check(wait_until(lambda: accepts(os.path.join(home.run_dir, "sessiond.sock")), 60),
          "kickstart fails, a daemon follows: the daemon listens")
    with open(release, "w"):
        pass
    check_eq(client.stderr.readline().decode(), START_FAILED, "kickstart fails, a daemon follows: the line first")
    out, err = client.communicate(timeout=60)
    check_attached(subprocess.CompletedProcess(client.args, client.returncode, out, err), "s1",
                   "kickstart fails, a daemon follows: attached to it")
    check_eq(home.calls(), [bootstrap_call(home), BOOTOUT, bootstrap_call(home), KICKSTART, bootstrap_call(home),
                            KICKSTART],
             "kickstart fails, a daemon follows: no further launchctl call")
    daemon.kill()
    daemon.wait()

    home = Home(scratch, "bootstrap-fails")
    result = home.attach("s1", env={"LAUNCHCTL_STANDIN_FAIL": "bootstrap"})
    check_eq(result.returncode, 2, "bootstrap fails: status 2")
    check_eq(result.stderr.decode(),
             f'quorl-session: failed to reload the launchd session daemon: launchctl ["bootstrap", "{DOMAIN}", '
             f'"{home.plist}"] exited with exit status: 5: bootstrap failed: 5: Input/output error (injected)\n',
             "bootstrap fails: the reload-failure line (the failed ensure-loaded is silent)")
    check_eq(home.calls(), [bootstrap_call(home), BOOTOUT, bootstrap_call(home)],
             "bootstrap fails: no kickstart after the failed reload")

    # A launchctl that never answers is stopped after its time limit: the
    # attach ends with status 2 and gives the install lock up, where it used to
    # wait for ever and every later attach behind it.
    home = Home(scratch, "launchctl-hangs")
    never = os.path.join(home.path, "never-created")
    first = home.popen_attach("s1", env={"LAUNCHCTL_STANDIN_FAIL": "bootstrap", "LAUNCHCTL_STANDIN_HOLD": never})
    check(wait_until(lambda: home.calls(), 60), "launchctl hangs: called")
    second = home.popen_attach("s2", env={"LAUNCHCTL_STANDIN_FAIL": "bootstrap", "LAUNCHCTL_STANDIN_HOLD": never})
    out, err = first.communicate(timeout=120)
    check_eq(first.returncode, 2, "launchctl hangs: the first attach ends with status 2")
    check_eq(err.decode(),
             f'quorl-session: failed to reload the launchd session daemon: launchctl ["bootstrap", "{DOMAIN}", '
             f'"{home.plist}"] did not finish within 10 seconds and was stopped\n',
             "launchctl hangs: the first attach's reload-failure line")
    check_eq(home.calls()[:3], [bootstrap_call(home), BOOTOUT, bootstrap_call(home)],
             "launchctl hangs: the first attach's calls")
    # The second finds the files current, so it starts the job rather than
    # reloading it; that fails too, since nothing got loaded.
    out, err = second.communicate(timeout=120)
    check_eq(second.returncode, 2, "launchctl hangs: the second attach, behind the lock, ends with status 2")
    check(err.decode().startswith("quorl-session: failed to start the launchd session daemon: "),
          f"launchctl hangs: the second attach's start-failure line ({err!r})")

    home = Home(scratch, "install-fails")
    with open(os.path.join(home.path, "Library"), "w"):
        pass  # a file where the agents directory should be
    result = home.attach("s1")
    check_eq(result.returncode, 2, "install fails: status 2")
    check_eq(result.stderr.decode(),
             "quorl-session: failed to install the launchd session daemon: Not a directory (os error 20)\n",
             "install fails: the install-failure line")
    check_eq(home.calls(), [], "install fails: launchctl is not run")


def concurrent_first_attaches(scratch):
    home = Home(scratch, "panes")
    clients = [home.popen_attach(f"p{i}", home.gated("echo from-$QUORL_SESSION_ID")) for i in range(3)]
    home.hold(*clients)
    for i, client in enumerate(clients):
        out, err = client.communicate(timeout=60)
        check_attached(subprocess.CompletedProcess(client.args, client.returncode, out, err), f"p{i}",
                       f"concurrent attach {i}")
    calls = home.calls()
    check_eq(calls.count(KICKSTART), 1, "concurrent first attaches: the job is started once")
    check_eq(calls.count(BOOTOUT), 1, "concurrent first attaches: reloaded once")
    check_eq(len(home.daemons()), 1, "concurrent first attaches: one daemon")
    end_daemons(home)


def newer_build(scratch):
    home = Home(scratch, "upgrade")
    exe = os.path.join(scratch, "build", "quorl-session")
    os.makedirs(os.path.dirname(exe))
    shutil.copy2(BIN, exe)
    check_attached(home.attach("s1", exe=exe, keep=True), "s1", "newer build: first attach")
    plist_ino = os.stat(home.plist).st_ino
    built = os.stat(exe)
    os.utime(exe, ns=(built.st_atime_ns, built.st_mtime_ns + 1))
    calls_before = len(home.calls())
    check_attached(home.attach("s2", exe=exe), "s2", "newer build: second attach")
    check_eq(os.stat(home.copy).st_mtime_ns, built.st_mtime_ns + 1, "newer build: the copy is replaced")
    check_eq(os.stat(home.plist).st_ino, plist_ino, "newer build: the property list stays")
    check_eq(home.calls()[calls_before:], [bootstrap_call(home)], "newer build: a running daemon is left alone")
    end_daemons(home)


def a_serving_daemon_without_its_socket(scratch):
    """A changed property list is loaded only when no daemon serves: one that
    still holds its locks while its socket is gone (it binds it again within a
    second) keeps running, with its sessions, and the attach waits for it."""
    for gone in ["the socket", "the runtime directory"]:
        home = Home(scratch, "rebinding " + gone.split()[-1])
        check_attached(home.attach("s1", keep=True), "s1", f"{gone} removed: first attach")
        job = home.job_pid()
        sleeper = subprocess.run([BIN, "new", "--argv", "/bin/sleep", "--argv", "1000"], capture_output=True,
                                 env=home.env, timeout=30).stdout.decode().strip()
        check(f"{sleeper}\trunning" in home.ls(), f"{gone} removed: a long session runs")
        # Stopped, the daemon cannot bind the socket again before the attach has decided.
        os.kill(job, signal.SIGSTOP)
        if gone == "the socket":
            os.unlink(os.path.join(home.run_dir, "sessiond.sock"))
        else:
            shutil.rmtree(home.run_dir)
        with open(home.plist, "a") as f:
            f.write("\n")  # as a build whose property list differs
        calls_before = len(home.calls())
        client = home.popen_attach("s2")
        check(wait_until(lambda: KICKSTART in home.calls()[calls_before:], 60), f"{gone} removed: the job is kickstarted")
        os.kill(job, signal.SIGCONT)
        out, err = client.communicate(timeout=60)
        check_attached(subprocess.CompletedProcess(client.args, client.returncode, out, err), "s2",
                       f"{gone} removed: attached once the daemon serves again")
        check_eq(home.calls()[calls_before:], [bootstrap_call(home), KICKSTART],
                 f"{gone} removed: the job is not unloaded")
        check_eq(home.daemons(), [job], f"{gone} removed: the same daemon serves")
        check(f"{sleeper}\trunning" in home.ls(), f"{gone} removed: the long session still runs")
        end_daemons(home)


def options_naming_the_defaults(scratch):
    home = Home(scratch, "named")
    result = home.attach("s1", options=("--runtime-dir", home.run_dir + "/", "--state-dir", home.quorl + "//state"))
    check_attached(result, "s1", "options naming the defaults")
    check_eq(home.calls()[-1:], [KICKSTART], "options naming the defaults: started through the job")
    end_daemons(home)

    home = Home(scratch, "other-state")
    other_state = os.path.join(scratch, "other-state-dir")
    check_attached(home.attach("s1", options=("--state-dir", other_state)), "s1", "another state directory")
    check_eq(home.calls(), [], "another state directory: launchctl is not run")
    check(not os.path.exists(home.bin_dir), "another state directory: nothing is installed")
    end_daemons(home)


def without_launchctl(scratch):
    # A `launchctl` that cannot be run counts as none.
    unusable = os.path.join(scratch, "unusable-bin")
    os.makedirs(unusable)
    with open(os.path.join(unusable, "launchctl"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(unusable, "launchctl"), 0o644)
    for name, launchctl_dir in (("no-launchctl", None), ("unusable-launchctl", unusable)):
        home = Home(scratch, name, launchctl_dir)
        result = home.attach("s1", keep=True)
        check_attached(result, "s1", f"{name}: the background start")
        check_eq((mode(home.run_dir), mode(home.state_dir)), (0o700, 0o700),
                 f"{name}: ~/.quorl/run and ~/.quorl/state are 0700")
        daemons = home.daemons()
        check_eq(len(daemons), 1, f"{name}: one daemon")
        if daemons:
            check_eq(cmdline(daemons[0]), [os.path.realpath(BIN), "--runtime-dir", home.run_dir, "--state-dir", home.state_dir, "daemon"],
                     f"{name}: it is a background start of this executable")
        check(not os.path.exists(home.bin_dir) and not os.path.exists(os.path.join(home.path, "Library")),
              f"{name}: nothing of the job is installed")
        check(os.path.isfile(os.path.join(home.state_dir, "daemon.log")), f"{name}: the daemon log is in ~/.quorl/state")
        end_daemons(home)


def main():
    become_subreaper()
    # With the usual mask a background start would make the runtime directory 0755.
    os.umask(0o022)
    scratch = tempfile.mkdtemp(prefix="qs-launch-agent-")
    try:
        first_and_second_attach(scratch)
        failures_are_reported(scratch)
        concurrent_first_attaches(scratch)
        newer_build(scratch)
        a_serving_daemon_without_its_socket(scratch)
        options_naming_the_defaults(scratch)
        without_launchctl(scratch)
    finally:
        remove_scratch(scratch)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
