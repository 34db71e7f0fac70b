"""The console read by the tools people use on it: promtool checks /metrics of
a running vmhost serve, go tool pprof reads /leak/profile.pb and names the
leaking function with its exact bytes, xmllint reads the flame graph, and the
baseline shows what grew. Usage: tools_test.py VMHOST PROFILE_HOST HEAPHOOK"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

VMHOST, PROFILE_HOST, HEAPHOOK = sys.argv[1:4]
del sys.argv[1:4]
LINE_TIMEOUT = 30
SVG = "{http://www.w3.org/2000/svg}"


def first_line(process):
    ready, _, _ = select.select([process.stdout], [], [], LINE_TIMEOUT)
    if not ready:
        raise AssertionError("no first line within %d s" % LINE_TIMEOUT)
    return process.stdout.readline()


def fetch(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.status, response.headers.get("Content-Type"), response.read()


def run(command, stdin=None, env=None):
    return subprocess.run(command, input=stdin, capture_output=True, env=env, timeout=120)


class ToolsTest(unittest.TestCase):
    def start(self, command, env=None):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                stream.close()
        self.addCleanup(stop)
        return process

    def vmhost(self):
        """The console URL of a running vmhost serve with leak tracking on."""
        line = first_line(self.start([VMHOST, "serve", "--port", "0", "--seconds", "120"]))
        self.assertTrue(line.startswith("console: http://127.0.0.1:"), line)
        url = line.split(" ", 1)[1].strip()
        fetch(url + "leak/enable?value=true&referer=/leak/sites")
        time.sleep(1.5)  # a few leaked records
        return url

    def profile_host(self):
        """The console URL of the host that leaked exactly 3 x 1000 bytes."""
        env = dict(os.environ, LD_PRELOAD=HEAPHOOK)
        line = first_line(self.start([PROFILE_HOST], env=env))
        self.assertTrue(line.startswith("port "), line)
        return "http://127.0.0.1:%d/" % int(line.split()[1])

    def pprof_top(self, profile, sample_index):
        """go tool pprof -top in a scratch home (it needs no network for a
        file), every figure in base units ("B" also after counts)."""
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        path = os.path.join(scratch, "heap.pb")
        with open(path, "wb") as out:
            out.write(profile)
        env = dict(os.environ, HOME=scratch, GOCACHE=os.path.join(scratch, "cache"), GOFLAGS="",
                   GOPROXY="off", GOTOOLCHAIN="local")
        done = run(["go", "tool", "pprof", "-top", "-sample_index=" + sample_index, "-unit=B",
                    "-nodefraction=0", path], env=env)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done.stdout.decode()

    def test_promtool_accepts_the_metrics_of_vmhost_serve(self):
        url = self.vmhost()
        status, content_type, body = fetch(url + "metrics")
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        checked = run(["promtool", "check", "metrics"], stdin=body)
        self.assertEqual(checked.returncode, 0, checked.stdout.decode() + checked.stderr.decode())
        text = body.decode()
        for series in ["process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                       "process_max_fds ", "process_start_time_seconds ", "qvprof_http_workers ",
                       "qvprof_leak_tracking_enabled 1", 'qvprof_leak_live_bytes{kind="malloc"} ',
                       'vmhost_memory_zone_free_bytes{zone="0"} ',
                       'vmhost_memory_account_committed_bytes{account="heap"} ',
                       'vmhost_memory_account_allocated_bytes{account="metadata"} ',
                       'vmhost_memory_space_cached_bytes{space="java heap"} ']:
            with self.subTest(series=series):
                self.assertIn("\n" + series, text)
        # And the host's own leaking function is in its profile.
        _, _, profile = fetch(url + "leak/profile.pb")
        self.assertIn("vmhost::remember_request_record", self.pprof_top(profile, "inuse_space"))

    def test_pprof_names_the_leaking_function_with_its_exact_bytes(self):
        url = self.profile_host()
        status, content_type, profile = fetch(url + "leak/profile.pb")
        self.assertEqual((status, content_type), (200, "application/octet-stream"))
        for index, flat in [("inuse_space", "3000B"), ("inuse_objects", "3B"), ("alloc_space", "3000B")]:
            with self.subTest(sample_index=index):
                top = self.pprof_top(profile, index)
                line = next((l for l in top.splitlines() if l.rstrip().endswith(" profile_host_leak")), None)
                self.assertIsNotNone(line, top)
                self.assertEqual(line.split()[0], flat, line)

    def test_flame_graph_is_well_formed_with_widths_proportional_to_bytes(self):
        url = self.profile_host()
        # The console's own thread stacks are mappings far larger than the
        # leak: the heap alone keeps the leaking function wide enough to draw.
        status, content_type, svg = fetch(url + "leak/flamegraph.svg?type=malloc")
        self.assertEqual((status, content_type), (200, "image/svg+xml"))
        checked = run(["xmllint", "--noout", "-"], stdin=svg)
        self.assertEqual(checked.returncode, 0, checked.stderr.decode())
        root = ET.fromstring(svg)
        total = int(re.search(r"Live bytes: (\d+) bytes", svg.decode()).group(1))
        boxes = root.findall(SVG + "g")
        self.assertGreater(len(boxes), 3)
        for box in boxes:
            title = box.find(SVG + "title").text
            value = int(re.search(r"\((\d+) bytes, ", title).group(1))
            width = float(box.find(SVG + "a/" + SVG + "rect").get("width"))
            self.assertAlmostEqual(width, value * 1180 / total, delta=0.06, msg=title)
        titles = [box.find(SVG + "title").text for box in boxes]
        self.assertTrue(any(t.startswith("profile_host_leak (3000 bytes, ") for t in titles), titles)
        # A click on a frame draws the graph from it up.
        _, _, zoomed = fetch(url + "leak/flamegraph.svg?type=malloc&root=profile_host_leak")
        self.assertIn(b"Live bytes: 3000 bytes", zoomed)

    def test_baseline_shows_growth_and_refuses_cross_site_requests(self):
        url = self.vmhost()
        with self.assertRaises(urllib.error.HTTPError) as refused:
            fetch(url + "leak/baseline", {"Origin": "http://elsewhere.example"})
        self.assertEqual(refused.exception.code, 403)
        _, _, page = fetch(url + "leak/sites?sort=8")
        self.assertNotIn(b"<leak-growth>", page)
        fetch(url + "leak/baseline?referer=/leak/sites")
        time.sleep(1.5)  # the host leaks a record twice a second
        _, _, page = fetch(url + "leak/sites?sort=8&stride=-1")
        growth = ET.fromstring(page).find("content/leak-growth")
        self.assertIsNotNone(growth, page)
        grown = {}
        for site in growth.findall("leak-site"):
            names = [f.findtext("name") for f in site.findall("frames/frame")]
            grown[names[0]] = int(site.findtext("growth-bytes"))
        self.assertGreater(grown.get("vmhost::remember_request_record(unsigned int)", 0), 0, grown)
        figures = [int(s.findtext("growth-bytes")) for s in growth.findall("leak-site")]
        self.assertEqual(figures, sorted(figures, reverse=True))
        _, _, text = fetch(url + "leak/sites.txt")
        self.assertRegex(text.decode(), r"Baseline: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC; live since then: ")


if __name__ == "__main__":
    unittest.main()
