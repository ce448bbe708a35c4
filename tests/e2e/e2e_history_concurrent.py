"""Concurrent runs in one working directory share its cmd-hst.log: two
streams of 50 short shrinkvol runs each, started at once, must leave exactly
100 lines, each the whole command line of one run, none torn or merged.

This is what a workflow that runs several steps of one stack side by side
relies on.
"""
import os
import subprocess
import sys
import tempfile
import threading

SHRINKVOL = os.environ.get("SHRINKVOL")
if not SHRINKVOL:
    print("skipped: the build has no shrinkvol")
    sys.exit(77)
BUILD = os.environ["SLICE_BUILD_DIR"]
RUNS = 50
# Long output names make long lines, which a log written piecewise would tear.
PAD = "d" * 200

with tempfile.TemporaryDirectory() as tmp:
    stack = os.path.join(tmp, "stack")
    os.mkdir(stack)
    subprocess.run([os.path.join(BUILD, "make_phantom"), stack, "6", "5", "3", "16"], check=True)
    expected = []
    for stream in "ab":
        for i in range(RUNS):
            out = os.path.join(tmp, f"{stream}{i:02d}{PAD}")
            os.mkdir(out)
            expected.append([SHRINKVOL, stack, "-", "2", out])
    statuses = []

    def run_stream(commands):
        for argv in commands:
            statuses.append(subprocess.run(argv, cwd=tmp, capture_output=True).returncode)

    threads = [threading.Thread(target=run_stream, args=(expected[k * RUNS:(k + 1) * RUNS],)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    with open(os.path.join(tmp, "cmd-hst.log"), "rb") as f:
        log = f.read()
    lines = log.split(b"\n")
    wanted = sorted((" ".join(argv) + " ").encode() for argv in expected)
    failures = []
    if statuses != [0] * (2 * RUNS):
        failures.append(f"statuses {sorted(set(statuses))}, all 0 expected")
    if not log.endswith(b"\n"):
        failures.append("the log does not end with a newline")
    if sorted(lines[:-1]) != wanted:
        failures.append(f"{len(lines) - 1} lines; {len(set(lines[:-1]) - set(wanted))} of them are no run's command line")

if failures:
    print("FAIL:", "; ".join(failures))
    sys.exit(1)
print(f"cmd-hst.log: {2 * RUNS} intact lines from two concurrent streams of runs")
