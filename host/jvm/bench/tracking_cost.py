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


def start(classes, java_options=(), hooked=True):
    """The rounds program; hooked: under libheaphook with the agent."""
    env = dict(os.environ)
    command = ["java", *java_options]
    if hooked:
        env["LD_PRELOAD"] = os.path.join(BUILD, "lib", "libheaphook.so")
        command.append("-agentpath:%s=port=0,frames=20" % os.path.join(BUILD, "lib", "libqvagent.so"))
    process = subprocess.Popen(command + ["-cp", classes, "DeflaterRounds"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    url = None
    for line in process.stderr if hooked else []:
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
    """Rounds in turn: a plain JVM, the hooked one with tracking off, then on."""
    plain, _ = start(classes, hooked=False)
    process, url = start(classes)
    times = {"plain JVM": [], "tracking off": [], "tracking on": []}
    run_round(plain)  # warm-up: the JIT compiles the loop
    run_round(process)
    for _ in range(ROUNDS):
        times["plain JVM"].append(run_round(plain))
        for state in ("off", "on"):
            get(url + "leak/enable?value=%s&referer=/jvm" % ("true" if state == "on" else "false"))
            times["tracking " + state].append(run_round(process))
    for running in (plain, process):
        running.stdin.close()
        running.wait()
    base = statistics.median(times["plain JVM"])
    for name, values in times.items():
        median = statistics.median(values)
        print("%-12s  min %7.1f ms  median %7.1f ms  max %7.1f ms  median/plain %.2fx" %
              (name, min(values) / 1e3, median / 1e3, max(values) / 1e3, median / base))
    print("(%d interleaved rounds of 20,000 Deflaters each)" % ROUNDS)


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
