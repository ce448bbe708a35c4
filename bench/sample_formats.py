#!/usr/bin/env python3
"""Signed and float stacks against unsigned ones, side by side in one run.

    sample_formats.py BUILD_DIR [WIDTH HEIGHT SLICES] [--runs N]

The same scan-like stack (bench/make_stack) in three kinds: unsigned 16-bit
as made, signed 16-bit (the values less 2048, as CT data centred on zero),
and 32-bit floats (the values times 0.01). Every tool runs on each kind in
turn, best of N runs; printed are the times, the signed/unsigned ratio of
each tool, the float runs against the I/O floor (io_floor with the same
input and output bytes) and each run's peak RSS against the tool's memory
model for that kind (2 bytes a sample for integers, 4 for floats).
Needs numpy and tifffile (Debian's python3-numpy, python3-tifffile).
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from python_needs import need  # noqa: E402

np, tifffile = need('numpy', 'tifffile')


def timed(argv, cwd):
    """(seconds, peak RSS in bytes) of one run, which must succeed; through
    bench/timed_run, whose own resident set is tiny (a launch from this
    interpreter would count its 30 MiB in the peak)."""
    err = os.path.join(cwd, "err.txt")
    p = subprocess.run([TIMED_RUN, err, *argv], cwd=cwd, capture_output=True, text=True, check=True)
    seconds, rss_kib, status = p.stdout.split()
    if status != "0":
        sys.exit("%s failed (%s): %s" % (" ".join(argv), status, open(err).read()))
    return float(seconds), int(rss_kib) * 1024


TIMED_RUN = None


def best(argv, cwd, out, runs):
    results = []
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        results.append(timed(argv, cwd))
    return min(r[0] for r in results), max(r[1] for r in results)


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def main(argv):
    runs = 3
    if "--runs" in argv:
        i = argv.index("--runs")
        runs = int(argv[i + 1])
        del argv[i:i + 2]
    build = os.path.abspath(argv[1])
    w, h, n = (int(v) for v in argv[2:5]) if len(argv) >= 5 else (512, 512, 128)
    tool = {t: os.path.join(build, t, t) for t in ("blurvol", "turnvol", "shrinkvol")}
    global TIMED_RUN
    TIMED_RUN = os.path.join(build, "bench", "timed_run")
    make_stack = os.path.join(build, "bench", "make_stack")
    io_floor = os.path.join(build, "bench", "io_floor")
    base = tempfile.mkdtemp(prefix="formats-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        u16 = os.path.join(base, "u16")
        os.mkdir(u16)
        subprocess.run([make_stack, u16, str(w), str(h), str(n)], check=True)
        kinds = {"u16": u16}
        for kind, convert in (("s16", lambda a: (a.astype(np.int32) - 2048).astype(np.int16)),
                              ("f32", lambda a: (a.astype(np.float32) * np.float32(0.01)))):
            folder = os.path.join(base, kind)
            os.mkdir(folder)
            for name in sorted(os.listdir(u16)):
                tifffile.imwrite(os.path.join(folder, name), convert(tifffile.imread(os.path.join(u16, name))),
                                 photometric="minisblack", metadata=None)
            kinds[kind] = folder
        jobs = (("turnvol +y +z +x", "turnvol", ["+y", "+z", "+x"]),
                ("shrinkvol 2", "shrinkvol", ["2"]),
                ("blurvol 2", "blurvol", ["2"]))
        voxels = w * h * n
        print("stack %d x %d x %d, best of %d runs" % (w, h, n, runs))
        print("| job | unsigned 16 s | signed 16 s | signed/unsigned | float32 s | float32 I/O floor s | float/floor "
              "| RSS u16 / s16 / f32 MiB | model u16 / f32 MiB |")
        print("|---|---|---|---|---|---|---|---|---|")
        for label, name, args in jobs:
            times, rss = {}, {}
            for kind, folder in kinds.items():
                out = os.path.join(base, "out")
                times[kind], rss[kind] = best([tool[name], folder, "-", *args, out], base, out, runs)
            out_files = len(os.listdir(out))
            out_bytes = folder_bytes(out)
            inputs = [os.path.join(kinds["f32"], f) for f in sorted(os.listdir(kinds["f32"]))]
            floor_out = os.path.join(base, "floor")
            floor, _ = best([io_floor, floor_out, str(out_files), str(out_bytes), *inputs], base, floor_out, runs)
            if name == "turnvol":
                model = {"u16": 2 * voxels * 33 // 32, "f32": 4 * voxels * 33 // 32}
            elif name == "shrinkvol":
                model = {"u16": 2 * w * h + 8 * w * h, "f32": 4 * w * h + 8 * w * h}
            else:
                pw, ph = (1 << (w - 1).bit_length()), (1 << (h - 1).bit_length())
                model = {"u16": 8 * n * ph * pw, "f32": 8 * n * ph * pw}
            mib = 1 << 20
            print("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.0f / %.0f / %.0f | %.0f / %.0f |" % (
                label, times["u16"], times["s16"], times["s16"] / times["u16"], times["f32"], floor,
                times["f32"] / floor, rss["u16"] / mib, rss["s16"] / mib, rss["f32"] / mib,
                model["u16"] / mib, model["f32"] / mib))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
