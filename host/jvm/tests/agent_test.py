"""libqvagent.so in a real JVM: the console line, the standard and JVM pages
as well-formed XML, /breakpoint only on request, secrets masked, bad options
and a busy port leaving the program running, the leak pages finding
forgotten Deflaters at deflateInit2_, and a multi-threaded workload with the
same output under every interposer.
Usage: agent_test.py AGENT LIB_DIR JAVA_SOURCE_DIR"""
import os
import re
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

AGENT, LIB_DIR, JAVA_SOURCES = sys.argv[1:4]
del sys.argv[1:4]
SKIP = 77
LINE_TIMEOUT = 60
EXIT_TIMEOUT = 60
CLASSES = None  # the compiled probe, made once


def skip_or_fail(reason):
    """Outside CI a machine without a JDK skips; in CI it is a failure."""
    if os.environ.get("CI") == "true":
        print("FAIL: %s (CI needs it; scripts/setup installs openjdk-17-jdk-headless)" % reason)
        sys.exit(1)
    print("SKIP: %s; install openjdk-17-jdk-headless (scripts/setup) to run these tests" % reason)
    sys.exit(SKIP)


def compile_probe():
    global CLASSES
    CLASSES = tempfile.mkdtemp(prefix="qvagent-test-")
    subprocess.run(["javac", "-d", CLASSES, os.path.join(JAVA_SOURCES, "AgentProbe.java")], check=True)


class Jvm:
    """java with the agent (options `agent_options`, None for no agent)."""

    def __init__(self, mode, agent_options="port=0", java_options=(), env=None):
        command = ["java", *java_options]
        if agent_options is not None:
            command.append("-agentpath:%s=%s" % (AGENT, agent_options))
        command += ["-cp", CLASSES, "AgentProbe", *mode]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
        self.lines = {"out": queue.Queue(), "err": queue.Queue()}
        self.text = {"out": [], "err": []}
        self.readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                        for stream, name in [(self.process.stdout, "out"), (self.process.stderr, "err")]]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, name):
        for line in stream:
            self.text[name].append(line)
            self.lines[name].put(line)
        self.lines[name].put(None)

    def _line(self, name, what):
        try:
            line = self.lines[name].get(timeout=LINE_TIMEOUT)
        except queue.Empty:
            raise AssertionError("no %s within %d s" % (what, LINE_TIMEOUT))
        if line is None:
            raise AssertionError("no %s before the JVM ended; stderr: %s" % (what, "".join(self.text["err"])))
        return line

    def url(self):
        """The console's URL from its line on standard error."""
        while True:
            match = re.fullmatch(r"console: (http://127\.0\.0\.1:\d+/)\n", self._line("err", "console line"))
            if match:
                return match.group(1)

    def expect(self, text):
        line = self._line("out", repr(text))
        if line.strip() != text:
            raise AssertionError("expected %r, got %r" % (text, line))

    def send(self, line="go"):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self):
        """Ends stdin and waits: (status, stdout, stderr)."""
        self.process.stdin.close()
        status = self.process.wait(timeout=EXIT_TIMEOUT)
        for reader in self.readers:
            reader.join(timeout=EXIT_TIMEOUT)
        return status, "".join(self.text["out"]), "".join(self.text["err"])

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(timeout=EXIT_TIMEOUT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def fetch(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(errors="replace")


def well_formed(text):
    checked = subprocess.run(["xmllint", "--noout", "-"], input=text, text=True, capture_output=True)
    return checked.returncode == 0, checked.stderr


class AgentTest(unittest.TestCase):
    def jvm(self, *args, **kwargs):
        jvm = Jvm(*args, **kwargs)
        self.addCleanup(jvm.kill)
        return jvm

    def test_pages_answer_with_well_formed_xml_and_the_jvm_exits_0(self):
        jvm = self.jvm(["wait"], java_options=["-Dprobe.db.password=hunter2"])
        url = jvm.url()
        jvm.expect("ready")
        pages = ["config/process", "config/environment_variables", "web_server", "leak/sites", "jvm",
                 "jvm/arguments", "jvm/properties"]
        for page in pages:
            with self.subTest(page=page):
                status, body = fetch(url + page)
                self.assertEqual(status, 200, body[:300])
                good, why = well_formed(body)
                self.assertTrue(good, why)
        _, overview = fetch(url + "jvm")
        self.assertRegex(overview, r"<name>OpenJDK[^<]*</name>")
        self.assertRegex(overview, r"<version>17[^<]*</version>")
        self.assertRegex(overview, r"<java-threads>[1-9]\d*</java-threads>")
        self.assertLess(int(re.search(r"<uptime-seconds>(\d+)<", overview).group(1)), LINE_TIMEOUT + 10)
        self.assertIn("<category>\n\t\t\t\t<name>JVM</name>", overview)
        for page in ["jvm/arguments", "jvm/properties"]:
            _, body = fetch(url + page)
            self.assertNotIn("hunter2", body, page)
        _, properties = fetch(url + "jvm/properties")
        self.assertRegex(properties, r"<name>probe\.db\.password</name>\s*<value>\*{6}</value>")
        self.assertRegex(properties, r"<name>java\.vm\.vendor</name>")
        jvm.send("exit")
        status, _, err = jvm.finish()
        self.assertEqual(status, 0, err)

    def test_breakpoint_is_served_only_when_asked_for(self):
        # A cross-site request is refused (403) by a page that exists and
        # changes state; a page left out answers 404. Neither ends the JVM.
        for options, expected in [("port=0", 404), ("port=0,breakpoint=off", 404), ("port=0,breakpoint=on", 403)]:
            with self.subTest(options=options):
                jvm = self.jvm(["wait"], options)
                url = jvm.url()
                status, _ = fetch(url + "breakpoint", {"Sec-Fetch-Site": "cross-site"})
                self.assertEqual(status, expected)
                jvm.send("exit")
                self.assertEqual(jvm.finish()[0], 0)

    def test_an_agent_attached_to_a_running_jvm_serves_the_console(self):
        jvm = self.jvm(["wait"], agent_options=None)
        jvm.expect("ready")
        # jcmd hands the options on only when they are quoted.
        attach = subprocess.run(["jcmd", str(jvm.process.pid), "JVMTI.agent_load", AGENT, '"port=0"'],
                                capture_output=True, text=True, timeout=EXIT_TIMEOUT)
        self.assertEqual(attach.returncode, 0, attach.stdout + attach.stderr)
        url = jvm.url()
        _, overview = fetch(url + "jvm")
        self.assertRegex(overview, r"<name>OpenJDK[^<]*</name>")
        self.assertRegex(overview, r"<java-threads>[1-9]\d*</java-threads>")
        jvm.send("exit")
        self.assertEqual(jvm.finish()[0], 0)

    def test_bad_options_print_a_message_and_the_program_runs_on(self):
        cases = [
            ("port=99999", 'bad value "99999" for port'),
            ("colour=blue", 'unknown option "colour"'),
            ("port", 'option "port" needs the form name=value'),
            ("breakpoint=yes", 'bad value "yes" for breakpoint'),
            ("interface=no.such.host.invalid", "the console did not start"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                jvm = self.jvm(["workload"], options)
                status, out, err = jvm.finish()
                self.assertEqual(status, 0, err)
                self.assertIn("qvagent: ", err)
                self.assertIn(message, err)
                self.assertIn("runs on without", err)
                self.assertNotIn("console: http", err)
                self.assertEqual(len(out.splitlines()), 8)

    def test_a_busy_port_prints_a_message_and_the_program_runs_on(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        jvm = self.jvm(["workload"], "port=%d" % port)
        status, out, err = jvm.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("qvagent: the console did not start", err)
        self.assertIn(str(port), err)
        self.assertEqual(len(out.splitlines()), 8)

    def live_at_deflate_init(self, count, ending):
        """Live blocks of the sites whose first frame is deflateInit2_."""
        jvm = self.jvm(["deflaters", str(count), ending], "port=0",
                       env={"LD_PRELOAD": os.path.join(LIB_DIR, "libheaphook.so")})
        url = jvm.url()
        jvm.expect("ready")
        status, _ = fetch(url + "leak/enable?value=true&referer=/config/process")
        self.assertIn(status, (200, 303))
        jvm.send()
        jvm.expect("done")
        status, text = fetch(url + "leak/sites.txt?show=1&stride=-1")
        self.assertEqual(status, 200, text[:300])
        jvm.send("exit")
        self.assertEqual(jvm.finish()[0], 0)
        live = 0
        for site in text.split("\n\n"):
            used = re.search(r"Used: \d+ \((\d+)\)", site)
            frames = re.findall(r"\* (\S+) \(", site)
            if used and frames and frames[0] == "deflateInit2_":
                live += int(used.group(1))
        return live

    def test_forgotten_deflaters_show_at_deflate_init(self):
        # zlib's deflateInit2_ allocates five blocks per stream: the state,
        # the window, the two hash chains and the pending buffer.
        count = 12
        self.assertEqual(self.live_at_deflate_init(count, "leak"), 5 * count)
        self.assertEqual(self.live_at_deflate_init(count, "end"), 0)

    def test_every_interposer_runs_the_workload_unchanged(self):
        plain = subprocess.run(["java", "-cp", CLASSES, "AgentProbe", "workload"], capture_output=True, text=True,
                               timeout=EXIT_TIMEOUT)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        lib = lambda name: os.path.join(LIB_DIR, name)
        configurations = [
            ("libheaphook", {"LD_PRELOAD": lib("libheaphook.so")}, []),
            ("libheaphook with the sanitizer",
             {"LD_PRELOAD": lib("libheaphook.so"), "QV_CHEAP_MEMORY_SANITIZER": "1"}, []),
            ("libtrackhook with NMT", {"LD_PRELOAD": lib("libtrackhook.so") + ":" + lib("libhostnmt.so")},
             ["-XX:NativeMemoryTracking=summary"]),
            ("libsyshook", {"LD_PRELOAD": lib("libsyshook.so")}, []),
        ]
        for name, env, java_options in configurations:
            with self.subTest(configuration=name):
                jvm = self.jvm(["workload"], "port=0", java_options=java_options, env=env)
                status, out, err = jvm.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(out, plain.stdout)
                self.assertIn("console: http://127.0.0.1:", err)
                self.assertNotIn("ERROR: ld.so", err)


if __name__ == "__main__":
    if any(shutil.which(tool) is None for tool in ("java", "javac", "jcmd")):
        skip_or_fail("java, javac or jcmd is missing")
    if not os.path.exists(AGENT):
        skip_or_fail("%s was not built (no JDK headers at configure time)" % AGENT)
    if shutil.which("xmllint") is None:
        skip_or_fail("xmllint is missing")
    compile_probe()
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(CLASSES, ignore_errors=True)
