"""The leak detector's cost inside a JVM: one java process under libheaphook
with the agent runs rounds of native allocation (DeflaterRounds.java) with
tracking off and on in turn (off, on, off, on, ...), so both see the same
machine load; prints min/median/max per state and the ratio of medians.
It then shows how deep the stacks of one Java-called allocation go with and
without -XX:+PreserveFramePointer.
Usage: tracking_cost.py BUILD_DIR [rounds]"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.request

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
HERE = os.path.dirname(os.path.abspath(__file__))


def start(classes, java_options=()):
    env = {**os.environ, "LD_PRELOAD": os.path.join(BUILD, "lib", "libheaphook.so")}
    process = subprocess.Popen(
        ["java", *java_options, "-agentpath:%s=port=0,frames=20" % os.path.join(BUILD, "lib", "libqvagent.so"), "-cp", classes,
         "DeflaterRounds"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    for line in process.stderr:
        match = re.match(r"console: (http://\S+/)", line)
        if match:
            url = match.group(1)
            break
    assert process.stdout.readline().strip() == "ready"
    return process, url


def get(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.read().decode()


def run_round(process):
    process.stdin.write("go\n")
    process.stdin.flush()
    return int(process.stdout.readline())


def tracking_cost(classes):
    process, url = start(classes)
    times = {"off": [], "on": []}
    run_round(process)  # warm-up: the JIT compiles the loop
    for _ in range(ROUNDS):
        for state in ("off", "on"):
            get(url + "leak/enable?value=%s&referer=/jvm" % ("true" if state == "on" else "false"))
            times[state].append(run_round(process))
    process.stdin.close()
    process.wait()
    for state, values in times.items():
        print("tracking %-3s  min %7.1f ms  median %7.1f ms  max %7.1f ms  (%d rounds of 20,000 Deflaters)" %
              (state, min(values) / 1e3, statistics.median(values) / 1e3, max(values) / 1e3, len(values)))
    print("ratio on/off of the medians: %.2fx" % (statistics.median(times["on"]) / statistics.median(times["off"])))


def deflater_init_stacks(classes, java_options):
    """Frames of the sites whose first frame is the JDK's Deflater init."""
    process, url = start(classes, java_options)
    get(url + "leak/enable?value=true&referer=/jvm")
    run_round(process)
    text = get(url + "leak/sites.txt?stride=-1&sort=2")
    process.stdin.close()
    process.wait()
    stacks = []
    for site in text.split("\n\n"):
        frames = re.findall(r"\* (\S+) \(", site)
        if frames and frames[0] == "Java_java_util_zip_Deflater_init":
            stacks.append(frames)
    return stacks


def main():
    classes = tempfile.mkdtemp(prefix="qvagent-bench-")
    subprocess.run(["javac", "-d", classes, os.path.join(HERE, "DeflaterRounds.java")], check=True)
    tracking_cost(classes)
    for options in ([], ["-XX:+PreserveFramePointer"]):
        stacks = deflater_init_stacks(classes, options)
        depths = [len(s) for s in stacks]
        print("%s: %d sites at Java_java_util_zip_Deflater_init, frames per site %s; first site:" %
              (" ".join(options) or "default", len(stacks), depths))
        for frame in stacks[0] if stacks else []:
            print("    " + frame)


if __name__ == "__main__":
    main()
