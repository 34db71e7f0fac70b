"""vmhost serve as a person and a script use it: it prints its URL line as
soon as the console listens (with the address it bound), serves pages, stops
by itself or on SIGTERM with status 0, a second instance on a busy port fails
at once with the console's message, an interface name too long to keep is
refused, and user or rule files it cannot apply are reported.
Usage: serve_test.py VMHOST"""
import os
import tempfile
import select
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

VMHOST = sys.argv.pop(1)
LINE_TIMEOUT = 30
EXIT_TIMEOUT = 30


class Host:
    def __init__(self, *options):
        self.process = subprocess.Popen([VMHOST, "serve", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def url(self):
        """The URL of the first line, read within LINE_TIMEOUT seconds."""
        ready, _, _ = select.select([self.process.stdout], [], [], LINE_TIMEOUT)
        if not ready:
            raise AssertionError("no console line within %d s" % LINE_TIMEOUT)
        line = self.process.stdout.readline()
        prefix = "console: http://127.0.0.1:"
        if not line.startswith(prefix) or not line.rstrip().endswith("/"):
            raise AssertionError("unexpected first line %r; stderr: %s" % (line, self.stderr()))
        return line.split(" ", 1)[1].strip()

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def wait(self):
        return self.process.wait(EXIT_TIMEOUT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.status, response.headers.get("Content-Type"), response.read().decode()


class ServeTest(unittest.TestCase):
    def host(self, *options):
        host = Host(*options)
        self.addCleanup(host.kill)
        return host

    def test_serves_pages_then_stops_on_sigterm(self):
        host = self.host("--port", "0", "--seconds", "120")
        url = host.url()
        cases = [  # path, content type, text the body holds
            ("memory", "text/xml", "<memory-module>"),
            ("memory/history", "text/xml", "<memory-history>"),
            ("scryvo/sections", "text/xml", "<section-types>"),
            ("config/process", "text/xml", "<process-config>"),
            ("shared.xsl", "text/xsl", "<xsl:stylesheet"),
            ("", "text/html", "/shell.js"),
            ("shell.js", "text/javascript", "xsltProcess"),
            ("xslt-processor.js", "text/javascript", "XsltProcessor"),
        ]
        for path, content_type, text in cases:
            with self.subTest(path=path):
                status, got_type, body = fetch(url + path)
                self.assertEqual(status, 200)
                self.assertTrue(got_type.startswith(content_type), got_type)
                self.assertIn(text, body)
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0, host.stderr())

    def test_stops_by_itself_after_the_given_seconds(self):
        host = self.host("--port", "0", "--seconds", "2", "--no-workload")
        host.url()
        self.assertEqual(host.wait(), 0, host.stderr())

    def test_second_instance_on_a_busy_port_fails_at_once(self):
        first = self.host("--port", "0", "--seconds", "120", "--no-workload")
        port = first.url().rsplit(":", 1)[1].strip("/")
        second = self.host("--port", port, "--seconds", "120", "--no-workload")
        status = second.wait()
        self.assertEqual(status, 1)
        message = second.stderr()
        self.assertIn("the console did not start: ", message)
        self.assertEqual(second.process.stdout.read(), "")
        # The first one still serves.
        self.assertEqual(fetch("http://127.0.0.1:%s/config/process" % port)[0], 200)

    def test_a_silent_connection_is_closed_without_an_answer(self):
        # Browsers open spare connections and send their next request on one
        # later: an answer written there unasked would be taken as its answer.
        host = self.host("--port", "0", "--seconds", "120", "--no-workload")
        port = int(host.url().rsplit(":", 1)[1].strip("/"))
        with socket.create_connection(("127.0.0.1", port)) as silent:
            silent.settimeout(30)
            self.assertEqual(silent.recv(100), b"")

    def test_bad_options_are_refused(self):
        for options in (["--port", "70000"], ["--port"], ["--seconds", "x"], ["--colour", "red"]):
            with self.subTest(options=options):
                host = self.host(*options)
                self.assertEqual(host.wait(), 2)
                self.assertIn("vmhost serve:", host.stderr())

    def test_an_interface_name_longer_than_the_listener_keeps_is_refused(self):
        # Longer than any name the listener keeps; it would resolve to
        # 127.0.0.1 once cut.
        name = "localhost" + "." * 130
        host = self.host("--port", "0", "--interface", name, "--seconds", "5", "--no-workload")
        self.assertEqual(host.wait(), 2)
        self.assertIn("--interface takes at most 127 characters", host.stderr())

    def test_the_printed_url_is_the_bound_address(self):
        host = self.host("--port", "0", "--interface", "localhost", "--seconds", "120", "--no-workload")
        url = host.url()  # checks that it names 127.0.0.1
        self.assertEqual(fetch(url + "config/process")[0], 200)

    def test_user_and_rule_files_are_reported_as_unused(self):
        with tempfile.TemporaryDirectory() as folder:
            quiet = self.host("--port", "0", "--config-dir", folder, "--seconds", "1", "--no-workload")
            quiet.url()
            self.assertEqual(quiet.wait(), 0)
            self.assertNotIn("authentication is off", quiet.stderr())
            for name, text in (("security.conf", "deny all\n"), ("passwd", "ann:abcdefghijklm:\n")):
                with open(os.path.join(folder, name), "w") as file:
                    file.write(text)
            host = self.host("--port", "0", "--config-dir", folder, "--seconds", "1", "--no-workload")
            host.url()
            self.assertEqual(host.wait(), 0)
            message = host.stderr()
            for name in ("security.conf", "passwd"):
                self.assertIn("authentication is off in this build: %s/%s restricts nothing" % (folder, name),
                              message)

    def test_an_unknown_option_is_named_with_the_usage(self):
        for options in (["--bogus"], ["--colour", "red"]):
            with self.subTest(options=options):
                host = self.host(*options)
                self.assertEqual(host.wait(), 2)
                err = host.stderr()
                self.assertIn("vmhost serve: unknown option %s\n" % options[0], err)
                self.assertIn("--port N", err)

    def test_help_lists_the_options(self):
        out = subprocess.run([VMHOST, "--help"], capture_output=True, text=True, timeout=EXIT_TIMEOUT)
        self.assertEqual(out.returncode, 0)
        for option in ("--port", "--interface", "--config-dir", "--authorization", "--seconds", "--no-workload",
                       "demo"):
            self.assertIn(option, out.stdout)


if __name__ == "__main__":
    unittest.main()
