#!/usr/bin/env python3
"""End-to-end tests of the built `quorl` program.

Each test runs the real binary (and through it the real /usr/bin/curl) under a
temporary HOME against a small HTTP endpoint on 127.0.0.1 that records every
request and answers with whatever the test set up.

Usage: browser_e2e.py <path to quorl>
"""

import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

QUORL = None  # set from the command line

RUN_TIMEOUT_S = 60
STATE_INVALID = "Error: Invalid state file at ~/.config/quorl/browser.json\n"
NOT_RUNNING = "Error: Quorl is not running. Start Quorl first.\n"


class Endpoint:
    """A loopback HTTP server that records requests and sends a set answer."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.body = b'{"ok":true,"result":"done"}'
        self.lock = threading.Lock()
        self.release = None  # an Event the answer waits for, when set
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record_and_answer(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with endpoint.lock:
                    endpoint.requests.append({
                        "method": self.command,
                        "path": self.path,
                        "content_type": self.headers.get("Content-Type"),
                        "body": body,
                    })
                    status, answer, release = endpoint.status, endpoint.body, endpoint.release
                if release is not None:
                    release.wait(RUN_TIMEOUT_S)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(answer)
                self.close_connection = True

            do_POST = do_GET = do_PUT = do_CONNECT = _record_and_answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, body, status=200):
        with self.lock:
            self.body = body if isinstance(body, bytes) else body.encode()
            self.status = status

    def take_requests(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuorlTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.endpoint = Endpoint()

    @classmethod
    def tearDownClass(cls):
        cls.endpoint.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quorl-e2e-")
        self.endpoint.answer('{"ok":true,"result":"done"}')
        self.endpoint.take_requests()
        self.write_state({"port": self.endpoint.port})

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    @property
    def state_path(self):
        return os.path.join(self.home, ".config", "quorl", "browser.json")

    def write_state(self, content):
        os.makedirs(os.path.dirname(self.state_path), exist_ok=True)
        if os.path.isdir(self.state_path):
            os.rmdir(self.state_path)
        if not isinstance(content, (str, bytes)):
            content = json.dumps(content)
        with open(self.state_path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

    def remove_state(self):
        os.remove(self.state_path)

    def quorl(self, *args, extra_env=None, stdout=subprocess.PIPE):
        # A clean environment: no proxy or curl configuration from the machine.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        env.update(extra_env or {})
        return subprocess.run([QUORL, *args], env=env, stdout=stdout, stderr=subprocess.PIPE,
                              timeout=RUN_TIMEOUT_S)

    def assert_failure(self, proc, stderr, status=1):
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode(), stderr)
        self.assertEqual(proc.returncode, status)


def canonical(value):
    """Equal only for the same JSON types: 300 and 300.0 and "300" all differ."""
    return json.dumps(value, sort_keys=True)


class CommandTable(QuorlTestCase):
    # command line after `browser` -> (wire command, args the endpoint must receive)
    CASES = [
        (["list"], "list", {}),
        (["open", "https://example.com/a?b=c&d=e"], "open",
         {"url": "https://example.com/a?b=c&d=e"}),
        (["navigate", "https://example.com/", "--tab-id", "12"], "navigate",
         {"url": "https://example.com/", "tab_id": "12"}),
        (["snapshot"], "snapshot", {}),
        (["screenshot", "--tab-id", "T-1"], "screenshot", {"tab_id": "T-1"}),
        (["click", "#go"], "click", {"selector": "#go"}),
        (["fill", 'input[name="q"]', "--value", 'h\u00e9llo "w"\n\\/\t'], "fill",
         {"selector": 'input[name="q"]', "value": 'h\u00e9llo "w"\n\\/\t'}),
        (["type", "Hello, world"], "type", {"text": "Hello, world"}),
        (["press", "Enter"], "press", {"key": "Enter"}),
        (["select", "#country", "--value", "DE", "--tab-id", "3"], "select",
         {"selector": "#country", "value": "DE", "tab_id": "3"}),
        (["check", "#agree"], "check", {"selector": "#agree"}),
        (["uncheck", "#agree"], "uncheck", {"selector": "#agree"}),
        (["get-text", "h1"], "get_text", {"selector": "h1"}),
        (["get-html", "main"], "get_html", {"selector": "main"}),
        (["eval", "document.title + '\u2603'"], "eval", {"code": "document.title + '\u2603'"}),
        (["wait", "--selector", ".ready", "--text", "Done", "--url", "https://x/done",
          "--timeout", "60000", "--tab-id", "2"], "wait",
         {"selector": ".ready", "text": "Done", "url": "https://x/done", "timeout": 60000,
          "tab_id": "2"}),
        (["back"], "back", {}),
        (["forward", "--tab-id", "9"], "forward", {"tab_id": "9"}),
        (["reload"], "reload", {}),
        (["get-attribute", "a", "href"], "get_attribute", {"selector": "a", "attribute": "href"}),
        (["get-links", "--max-items", "0"], "get_links", {"max_items": 0}),
        (["get-inputs", "--max-items", "25"], "get_inputs", {"max_items": 25}),
        (["is-visible", ".modal"], "is_visible", {"selector": ".modal"}),
        (["hover", "nav > li"], "hover", {"selector": "nav > li"}),
        (["scroll", "down", "--amount", "300", "--selector", "#feed"], "scroll",
         {"direction": "down", "amount": 300, "selector": "#feed"}),
        # Options not given leave no member; texts go as typed.
        (["wait"], "wait", {}),
        (["get-links"], "get_links", {}),
        (["scroll", "sideways"], "scroll", {"direction": "sideways"}),
        (["click", "", "--tab-id", ""], "click", {"selector": "", "tab_id": ""}),
        (["scroll", "up", "--amount=-40"], "scroll", {"direction": "up", "amount": -40}),
    ]

    def test_every_command_sends_its_body_and_prints_the_result(self):
        covered = set()
        for number, (argv, command, args) in enumerate(self.CASES):
            with self.subTest(argv=argv):
                result = f"result {number}: \u00fcnicode"
                self.endpoint.answer(json.dumps({"ok": True, "result": result}))
                proc = self.quorl("browser", *argv)
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout.decode(), result + "\n")
                [request] = self.endpoint.take_requests()
                self.assertEqual(request["method"], "POST")
                self.assertEqual(request["path"], "/browser")
                self.assertEqual(request["content_type"], "application/json")
                body = json.loads(request["body"])
                self.assertEqual(canonical(body), canonical({"command": command, "args": args}))
                # Compact: no space or line break between tokens.
                compact = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
                self.assertEqual(request["body"], compact)
                covered.add(argv[0])
        self.assertEqual(len(covered), 25)

    def test_invalid_utf8_in_an_argument_is_a_usage_error(self):
        # The request could only carry it altered, and the command would succeed.
        proc = subprocess.run([QUORL.encode(), b"browser", b"type", b"a\xffb\xc3"],
                              env={"HOME": self.home}, capture_output=True,
                              timeout=RUN_TIMEOUT_S)
        self.assertEqual(proc.returncode, 64, proc.stderr)
        self.assertTrue(proc.stderr.startswith("Error: Invalid UTF-8 in argument 'a\ufffdb\ufffd'\n".encode()),
                        proc.stderr)
        self.assertEqual(self.endpoint.take_requests(), [])

    def test_a_result_ending_in_a_newline_gets_one_more(self):
        self.endpoint.answer(json.dumps({"ok": True, "result": "line\n"}))
        proc = self.quorl("browser", "snapshot")
        self.assertEqual((proc.returncode, proc.stdout), (0, b"line\n\n"))

    def test_a_result_that_cannot_be_written_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            proc = self.quorl("browser", "reload", stdout=full)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(),
                         "Error: Cannot write to standard output: "
                         "No space left on device (os error 28)\n")

    def test_a_result_of_one_mebibyte_is_printed_whole(self):
        result = "".join(chr(0x41 + i % 26) for i in range(1 << 20))
        self.endpoint.answer(json.dumps({"ok": True, "result": result}))
        proc = self.quorl("browser", "screenshot")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout.decode(), result + "\n")


class RequestBody(QuorlTestCase):
    """The body went to curl as an argument: every user of the machine could
    read a `fill --value` password in /proc while the request ran, and a body
    over 128 KiB could not be sent at all."""

    def test_the_body_is_not_in_curls_arguments(self):
        secret = "hunter2-SECRET"
        self.endpoint.release = threading.Event()
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
            proc = subprocess.Popen([QUORL, "browser", "fill", "#password", "--value", secret], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + RUN_TIMEOUT_S
            while not self.endpoint.requests and time.monotonic() < deadline:
                time.sleep(0.01)
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                [curl] = f.read().split()
            with open(f"/proc/{curl}/cmdline", "rb") as f:
                cmdline = f.read()
            self.assertTrue(cmdline.startswith(b"/usr/bin/curl\0"), cmdline)
            self.assertNotIn(secret.encode(), cmdline)
        finally:
            self.endpoint.release.set()
            self.endpoint.release = None
        out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
        self.assertEqual((proc.returncode, out, err), (0, b"done\n", b""))
        [request] = self.endpoint.take_requests()
        self.assertEqual(json.loads(request["body"]),
                         {"command": "fill", "args": {"selector": "#password", "value": secret}})

    def test_a_body_larger_than_one_argument_can_be_is_sent_whole(self):
        # Within what one argument to quorl may be, and past it once escaped; with
        # line breaks curl must not strip.
        text = '"' * 66_000 + "\r\n" + "\u00fc" * 1000
        proc = self.quorl("browser", "type", text)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"done\n", b""))
        [request] = self.endpoint.take_requests()
        self.assertEqual(json.loads(request["body"]), {"command": "type", "args": {"text": text}})


class Answers(QuorlTestCase):
    def test_the_body_alone_decides(self):
        # (HTTP status, answer body) -> stdout, or the whole stderr with status 1
        cases = [
            (200, {"ok": True, "result": "fine"}, "fine\n", None),
            (500, {"ok": True, "result": "fine"}, "fine\n", None),
            (200, {"ok": False, "error": "Element not found: #x"}, None,
             "Error: Element not found: #x\n"),
            (500, {"error": "boom"}, None, "Error: boom\n"),
            (200, {"ok": True, "result": 5}, None, "Error: Invalid response from server\n"),
            (200, {"ok": True, "error": "only error"}, None, "Error: only error\n"),
            (200, {"ok": False, "result": "ignored"}, None,
             "Error: Invalid response from server\n"),
            (200, {"ok": "true", "result": "x"}, None, "Error: Invalid response from server\n"),
            (200, {"ok": True, "result": None, "error": "why"}, None, "Error: why\n"),
            (200, {"error": 7}, None, "Error: Invalid response from server\n"),
            (200, {}, None, "Error: Invalid response from server\n"),
        ]
        for status, body, stdout, stderr in cases:
            with self.subTest(status=status, body=body):
                self.endpoint.answer(json.dumps(body), status=status)
                proc = self.quorl("browser", "reload")
                if stdout is not None:
                    self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr),
                                     (0, stdout, b""))
                else:
                    self.assert_failure(proc, stderr)

    def test_answers_that_are_not_an_object(self):
        cases = [
            (b"", "Error: Connection failed: Invalid response: \n"),
            (b"[1, 2]", "Error: Connection failed: Invalid response: [1, 2]\n"),
            (b'"text"', 'Error: Connection failed: Invalid response: "text"\n'),
            (b"<html>oops</html>", "Error: Connection failed: Invalid response: <html>oops</html>\n"),
            (b'{"ok":true,"result":"x"} trailing',
             'Error: Connection failed: Invalid response: {"ok":true,"result":"x"} trailing\n'),
            (b"\xff\xfe{}", "Error: Connection failed: Invalid response: (binary)\n"),
            (b"abc" * 400 + b"\xc3", "Error: Connection failed: Invalid response: (binary)\n"),
        ]
        for body, stderr in cases:
            with self.subTest(body=body[:40]):
                self.endpoint.answer(body)
                self.assert_failure(self.quorl("browser", "back"), stderr)

    def test_a_long_answer_is_cut_at_500_grapheme_clusters(self):
        # Clusters of one to eight code points: accent, CR LF, flag, ZWJ family, CJK.
        units = ["e\u0301", "\r\n", "\U0001F1EB\U0001F1F7",
                 "\U0001F468\u200d\U0001F469\u200d\U0001F467", "\u6f22", "z"]
        clusters = [units[i % len(units)] for i in range(2000)]
        self.endpoint.answer("".join(clusters).encode())
        proc = self.quorl("browser", "snapshot")
        self.assert_failure(
            proc, "Error: Connection failed: Invalid response: " + "".join(clusters[:500]) + "\n")


class StateFile(QuorlTestCase):
    def assert_reached(self, proc):
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"done\n", b""))
        self.assertEqual(len(self.endpoint.take_requests()), 1)

    def test_no_state_file(self):
        self.remove_state()
        self.assert_failure(self.quorl("browser", "list"), NOT_RUNNING)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to become another user")
    def test_without_home_the_user_database_names_the_home(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        self.assertFalse(os.path.exists(os.path.join(nobody.pw_dir, ".config/quorl/browser.json")))
        proc = subprocess.run([QUORL, "browser", "list"], env={}, capture_output=True,
                              timeout=RUN_TIMEOUT_S, user=nobody.pw_uid, group=nobody.pw_gid,
                              extra_groups=[])
        self.assert_failure(proc, NOT_RUNNING)

    def test_ports_that_are_not_whole_numbers(self):
        p = self.endpoint.port
        for text in [f'{{"port": "{p}"}}', f'{{"port": {p}.5}}',
                     f'{{"port": {p}.0000000000000001}}', '{"other": 1}', f'[{{"port": {p}}}]',
                     '{"port": null}', f'{{"port": [{p}]}}', '{"port": true}',
                     '{"port": -9223372036854775809}', '{"port": 9223372036854775808}',
                     f'{{"nested": {{"port": {p}}}}}']:
            with self.subTest(state=text):
                self.write_state(text)
                self.assert_failure(self.quorl("browser", "list"), STATE_INVALID)
                self.assertEqual(self.endpoint.take_requests(), [])

    def test_whole_numbers_in_any_spelling_and_extra_members_are_accepted(self):
        p = str(self.endpoint.port)
        exponent_form = f"{p[0]}.{p[1:]}e{len(p) - 1}"
        for text in [f'{{"port": {p}, "pid": 4, "token": "x"}}', f'{{"port": {p}.0}}',
                     f'{{"port": {exponent_form}}}', f'{{"port": 1, "port": {p}}}']:
            with self.subTest(state=text):
                self.write_state(text)
                self.assert_reached(self.quorl("browser", "list"))

    def test_unreadable_or_malformed_files_give_the_readers_message(self):
        for text in ["", "{", '{"port": 1} x', "5", '"port"']:
            with self.subTest(state=text):
                self.write_state(text)
                proc = self.quorl("browser", "list")
                self.assertEqual((proc.returncode, proc.stdout), (1, b""))
                stderr = proc.stderr.decode()
                self.assertTrue(stderr.startswith(f"Error: Cannot parse {self.state_path}: "), stderr)
                self.assertEqual(stderr.count("\n"), 1)
        os.remove(self.state_path)
        os.mkdir(self.state_path)
        self.assert_failure(self.quorl("browser", "list"),
                            f"Error: Cannot read {self.state_path}: Is a directory (os error 21)\n")

    def test_ports_curl_cannot_use_end_in_its_exit_code(self):
        for port, code in [(closed_port(), 7), (0, 7), (-5, 3), (70000, 3)]:
            with self.subTest(port=port):
                self.write_state({"port": port})
                self.assert_failure(self.quorl("browser", "list"),
                                    f"Error: Connection failed: curl exit code {code}\n")


    @staticmethod
    def listen_as_nobody(family, address, port=0, v6only=False):
        """A listener of uid 65534 in a child process: (pid, port, a pipe that
        ends it, the child's answer whether anything connected)."""
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.setgid(65534)
                os.setuid(65534)
                listener = socket.socket(family, socket.SOCK_STREAM)
                if family == socket.AF_INET6:
                    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
                listener.bind((address, port))
                listener.listen(8)
                os.write(from_child_w, b"%d\n" % listener.getsockname()[1])
                os.read(to_child_r, 1)  # the parent is done
                listener.setblocking(False)
                try:
                    listener.accept()
                    os.write(from_child_w, b"reached\n")
                except BlockingIOError:
                    os.write(from_child_w, b"untouched\n")
            finally:
                os._exit(0)
        os.close(to_child_r)
        os.close(from_child_w)
        answers = os.fdopen(from_child_r, "rb")
        return pid, int(answers.readline()), to_child_w, answers

    def test_a_port_another_user_took_is_sent_nothing(self):
        # The application quit and left its state file; another user (uid 65534)
        # listens on its port, in every way that takes a connection to 127.0.0.1.
        for family, address in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "0.0.0.0"),
                                (socket.AF_INET6, "::"), (socket.AF_INET6, "::ffff:0.0.0.0"),
                                (socket.AF_INET6, "::ffff:127.0.0.1")]:
            with self.subTest(address=address):
                pid, port, done, answers = self.listen_as_nobody(family, address)
                self.write_state({"port": port})
                proc = self.quorl("browser", "fill", "#password", "--value", "hunter2")
                os.write(done, b"x")
                os.close(done)
                self.assertEqual(answers.readline(), b"untouched\n")
                answers.close()
                os.waitpid(pid, 0)
                self.assert_failure(proc, f"Error: Connection failed: 127.0.0.1:{port} is served by uid 65534, "
                                          f"not by you (uid {os.geteuid()})\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to become another user")
    def test_a_port_another_user_takes_meanwhile_is_sent_nothing(self):
        # The application quit; another user binds and closes its port over and
        # over, to be there in the moment between the owner check and curl's
        # connection. Only a port this user listens on when looked at is tried.
        port = closed_port()
        self.write_state({"port": port})
        reached_r, reached_w = os.pipe()
        stop_r, stop_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(stop_w)
                os.setgid(65534)
                os.setuid(65534)
                os.set_blocking(stop_r, False)
                while True:
                    try:
                        if os.read(stop_r, 1) == b"":
                            break
                    except BlockingIOError:
                        pass
                    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        listener.bind(("127.0.0.1", port))
                        listener.listen(8)
                        ready, _, _ = select.select([listener], [], [], 0.005)
                        if ready:
                            listener.accept()
                            os.write(reached_w, b"r")
                    except OSError:
                        pass
                    listener.close()
                    time.sleep(0.003)
            finally:
                os._exit(0)
        os.close(stop_r)
        os.close(reached_w)
        try:
            outcomes = set()
            for _ in range(40):
                proc = self.quorl("browser", "fill", "#password", "--value", "hunter2")
                self.assertEqual((proc.returncode, proc.stdout), (1, b""))
                outcomes.add(proc.stderr.decode())
        finally:
            os.close(stop_w)
            os.waitpid(pid, 0)
        with os.fdopen(reached_r, "rb") as reached:
            self.assertEqual(reached.read(), b"", "a request reached the other user's listener")
        self.assertLessEqual(outcomes, {"Error: Connection failed: curl exit code 7\n",
                                        f"Error: Connection failed: 127.0.0.1:{port} is served by uid 65534, "
                                        f"not by you (uid {os.geteuid()})\n"})

    def test_an_ipv6_only_listener_of_another_user_does_not_stop_the_application(self):
        # It never gets a connection to 127.0.0.1 while the application listens there.
        pid, port, done, answers = self.listen_as_nobody(socket.AF_INET6, "::", self.endpoint.port, v6only=True)
        proc = self.quorl("browser", "list")
        os.write(done, b"x")
        os.close(done)
        self.assertEqual(answers.readline(), b"untouched\n")
        answers.close()
        os.waitpid(pid, 0)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"done\n"))
        self.assertEqual(len(self.endpoint.take_requests()), 1)


class CommandLine(QuorlTestCase):
    def test_usage_errors_exit_64_and_send_nothing(self):
        cases = [
            ["frob"],
            ["browser", "frob"],
            ["browser", "fill", "#q"],
            ["browser", "click"],
            ["browser", "click", "a", "b"],
            ["browser", "list", "--tab-id", "1"],
            ["browser", "open", "https://x", "--tab-id", "1"],
            ["browser", "wait", "--timeout", "soon"],
            ["browser", "get-links", "--max-items", "1.5"],
            ["browser", "scroll", "down", "--amount", "99999999999999999999"],
            ["browser", "hover", "a", "--bogus"],
            ["browser", "navigate", "u", "--tab-id"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                proc = self.quorl(*argv)
                self.assertEqual((proc.returncode, proc.stdout), (64, b""))
                stderr = proc.stderr.decode()
                self.assertTrue(stderr.startswith("Error: "), stderr)
                self.assertIn("\nUsage: quorl", stderr)
                self.assertEqual(self.endpoint.take_requests(), [])

    def test_usage_errors_come_before_the_state_file(self):
        self.remove_state()
        proc = self.quorl("browser", "fill", "#q")
        self.assertEqual(proc.returncode, 64)
        self.assertTrue(proc.stderr.startswith(b"Error: Missing expected argument '--value"))

    def test_help_exits_0_on_stdout(self):
        cases = [[], ["browser"], ["-h"], ["--help"], ["help"], ["help", "browser"],
                 ["browser", "--help"], ["help", "browser", "get-text"],
                 ["browser", "fill", "-h"], ["browser", "click", "a", "b", "--help"]]
        for argv in cases:
            with self.subTest(argv=argv):
                proc = self.quorl(*argv)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertTrue(proc.stdout.startswith(b"OVERVIEW: "), proc.stdout)
                self.assertEqual(self.endpoint.take_requests(), [])

    def test_group_help_lists_the_commands_in_order(self):
        out = self.quorl("browser").stdout.decode()
        listed = [line.split()[0] for line in out.split("SUBCOMMANDS:\n")[1].splitlines()
                  if line.startswith("  ") and not line.strip().startswith("See")]
        self.assertEqual(listed, [argv[0] for argv, _, _ in CommandTable.CASES[:25]])
        fill = self.quorl("browser", "fill", "--help").stdout.decode()
        for text in ["Fill an input field", "CSS selector", "Value to fill",
                     "Tab ID (uses active tab if omitted)"]:
            self.assertIn(text, fill)


class Proxy(QuorlTestCase):
    def test_the_users_curl_configuration_is_not_read(self):
        # Lines of a ~/.curlrc that would put headers into the answer, write it
        # to a file instead, or trace the request (a typed password) to a file.
        dump = os.path.join(self.home, "dump")
        trace = os.path.join(self.home, "trace")
        for line in ["include", f"output = \"{dump}\"", f"trace-ascii = \"{trace}\"",
                     "write-out = \"%{http_code}\""]:
            with self.subTest(line=line):
                with open(os.path.join(self.home, ".curlrc"), "w") as f:
                    f.write(line + "\n")
                proc = self.quorl("browser", "fill", "#password", "--value", "hunter2")
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"done\n", b""))
                self.assertFalse(os.path.exists(dump))
                self.assertFalse(os.path.exists(trace))
                self.assertEqual(len(self.endpoint.take_requests()), 1)

    def test_proxy_variables_do_not_divert_the_request(self):
        proxy = Endpoint()
        try:
            proxy_url = f"http://127.0.0.1:{proxy.port}"
            env = {"http_proxy": proxy_url, "HTTPS_PROXY": proxy_url, "all_proxy": proxy_url,
                   "ALL_PROXY": proxy_url, "no_proxy": "example.com", "NO_PROXY": "example.com"}
            # The fixture can see the fault: plain curl with this environment uses the proxy.
            subprocess.run(["/usr/bin/curl", "-s", "-d", "{}",
                            f"http://127.0.0.1:{self.endpoint.port}/browser"],
                           env={**env, "HOME": self.home}, capture_output=True,
                           timeout=RUN_TIMEOUT_S)
            self.assertEqual(len(proxy.take_requests()), 1)
            self.assertEqual(self.endpoint.take_requests(), [])

            proc = self.quorl("browser", "fill", "#password", "--value", "hunter2", extra_env=env)
            self.assertEqual((proc.returncode, proc.stdout), (0, b"done\n"))
            self.assertEqual(proxy.take_requests(), [])
            self.assertEqual(len(self.endpoint.take_requests()), 1)
        finally:
            proxy.close()


class TerminalOutput(QuorlTestCase):
    """A page's text reached the user's terminal raw: its escape sequences wrote
    the clipboard and cleared the screen. On a terminal they are shown; through
    a pipe the bytes stay exactly as they came."""

    HOSTILE = "page\x1b]52;c;Zm9v\x07\x1b[2J\r\u009b1m\ttab\nnext"
    SHOWN = b"page\\x1b]52;c;Zm9v\\x07\\x1b[2J\\x0d\\xc2\\x9b1m\ttab\nnext"

    def quorl_on_pty(self, *args):
        """Runs quorl with standard output and error on one raw pseudo-terminal;
        (status, everything the terminal received)."""
        master, slave = os.openpty()
        tty.setraw(slave)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        proc = subprocess.Popen([QUORL, *args], env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        received = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last holder of the terminal has gone
                break
            if not chunk:
                break
            received += chunk
        os.close(master)
        return proc.wait(timeout=RUN_TIMEOUT_S), received

    def test_results_and_errors_show_control_characters_only_on_a_terminal(self):
        self.endpoint.answer(json.dumps({"ok": True, "result": self.HOSTILE}))
        self.assertEqual(self.quorl_on_pty("browser", "get-text", "body"), (0, self.SHOWN + b"\n"))
        proc = self.quorl("browser", "get-text", "body")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, self.HOSTILE.encode() + b"\n", b""))

        # A usage error quotes the caller's words, which may come from a page.
        status, shown = self.quorl_on_pty("browser", "open", "u", "\x1b]52;c;Zm9v\x07")
        self.assertEqual(status, 64)
        self.assertTrue(shown.startswith(b"Error: Unexpected argument '\\x1b]52;c;Zm9v\\x07'"), shown)

        self.endpoint.answer(json.dumps({"ok": False, "error": self.HOSTILE}))
        self.assertEqual(self.quorl_on_pty("browser", "get-text", "body"), (1, b"Error: " + self.SHOWN + b"\n"))
        proc = self.quorl("browser", "get-text", "body")
        self.assert_failure(proc, "Error: " + self.HOSTILE + "\n")


if __name__ == "__main__":
    QUORL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
