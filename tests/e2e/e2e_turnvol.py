"""turnvol as a process: directory, single-slice and interactive mode (request
lines over a pipe), a fault's stderr and status, and the history log.

The expected slices come from numpy: the padded volume transposed to the
(dAxis, vAxis, hAxis) order and flipped along every negative token.
"""
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import tifffile
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

TURNVOL = os.environ["TURNVOL"]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def expected(volume, triple):
    numpy_axis = {"x": 2, "y": 1, "z": 0}
    h, v, d = (numpy_axis[t[1].lower()] for t in triple)
    out = np.transpose(volume, (d, v, h))
    for k, token in enumerate((triple[2], triple[1], triple[0])):
        if token[0] == "-":
            out = np.flip(out, axis=k)
    return out


def read(path):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        check(page.bitspersample == 16, f"{path}: 16 bits per sample")
        check("ImageDescription" not in page.tags, f"{path}: no description")
        return page.asarray()


def run(args, stdin_text=None, cwd=None):
    return subprocess.run([TURNVOL, *args], input=stdin_text, capture_output=True, text=True, cwd=cwd)


with tempfile.TemporaryDirectory() as tmp:
    os.mkdir(os.path.join(tmp, "in"))
    os.mkdir(os.path.join(tmp, "out"))
    rng = np.random.default_rng(7)
    # Three slices of different sizes and depths; the stack is 9 x 7 x 3 at 16 bits.
    slices = [
        rng.integers(0, 256, size=(7, 9), dtype=np.uint8),
        rng.integers(0, 65536, size=(5, 6), dtype=np.uint16),
        rng.integers(0, 256, size=(7, 4), dtype=np.uint8),
    ]
    volume = np.zeros((3, 7, 9), dtype=np.uint16)
    names = []
    for z, s in enumerate(slices):
        name = f"s{z}.tif"
        tifffile.imwrite(os.path.join(tmp, "in", name), s)
        volume[z, : s.shape[0], : s.shape[1]] = s
        names.append(name)
    name_list = "-" + " ".join(names)

    # Directory mode: 9 output slices (one per column), names 0.tif..8.tif.
    triple = ("+y", "-z", "-x")
    r = run(["in", name_list, *triple, "out"], cwd=tmp)
    check(r.returncode == 0 and r.stderr == "" and r.stdout == "", f"directory mode: {r}")
    want = expected(volume, triple)
    check(sorted(os.listdir(os.path.join(tmp, "out"))) == [f"{s}.tif" for s in range(9)], "directory names")
    for s in range(9):
        check(np.array_equal(read(os.path.join(tmp, "out", f"{s}.tif")), want[s]), f"directory slice {s}")

    # Single-slice mode.
    triple = ("-x", "+z", "+y")
    r = run(["in", name_list, *triple, "4", "one.tif"], cwd=tmp)
    check(r.returncode == 0, f"single-slice mode: {r}")
    check(np.array_equal(read(os.path.join(tmp, "one.tif")), expected(volume, triple)[4]), "single slice")

    # Interactive mode over a pipe: two good lines, then end of input.
    requests = "+x +y -z 0 a.tif\n-z -y +x 8 b.tif\n"
    r = run(["in", name_list], stdin_text=requests, cwd=tmp)
    check(r.returncode == 0 and r.stderr == "", f"interactive mode: {r}")
    check(np.array_equal(read(os.path.join(tmp, "a.tif")), volume[2]), "interactive a.tif")
    check(np.array_equal(read(os.path.join(tmp, "b.tif")), expected(volume, ("-z", "-y", "+x"))[8]),
          "interactive b.tif")

    # A fault in interactive mode: the message, the line, status 1, no log line.
    r = run(["in", name_list], stdin_text="+x +y +z 3 c.tif\n", cwd=tmp)
    check(r.returncode == 1, f"fault status {r.returncode}")
    check(r.stderr == "bad slice number :\n+x +y +z 3 c.tif\n", f"fault stderr {r.stderr!r}")

    with open(os.path.join(tmp, "cmd-hst.log")) as log:
        lines = log.read().split("\n")
    check(lines == [f"{TURNVOL} in {name_list} +y -z -x out ",
                    f"{TURNVOL} in {name_list} -x +z +y 4 one.tif ",
                    f"{TURNVOL} in {name_list} ",
                    ""], f"history log {lines!r}")

if failures:
    sys.exit(1)
print("ok")
