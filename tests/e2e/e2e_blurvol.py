"""blurvol as a process on a tiny stack: exit statuses, output files read back
with an independent TIFF reader, the smoothing against a numpy model of the
padded circular Gaussian, and the command history log."""
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import tifffile
except ImportError:
    print("numpy or tifffile missing: skipped")
    sys.exit(77)

BLURVOL = os.environ.get("BLURVOL")
if not BLURVOL:
    print("BLURVOL not set: skipped")
    sys.exit(77)


def run(cwd, *args):
    p = subprocess.run([BLURVOL, *args], cwd=cwd, capture_output=True)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def model(stack, radius, bias, bits):
    """Float64 model: subtract the bias, pad every axis to a power of two
    with zeros, multiply the spectrum by exp(-pi^2 r^2 |f|^2), add the bias
    back, clamp and round half up."""
    n, h, w = stack.shape
    pz, py, px = (1 << (d - 1).bit_length() for d in (n, h, w))
    vol = np.zeros((pz, py, px))
    vol[:n, :h, :w] = stack - bias
    f = [np.minimum(np.arange(m), m - np.arange(m)) / m for m in (pz, py, px)]
    fz, fy, fx = np.meshgrid(*f, indexing="ij")
    gain = np.exp(-(np.pi * radius) ** 2 * (fx**2 + fy**2 + fz**2))
    out = np.fft.ifftn(np.fft.fftn(vol) * gain).real[:n, :h, :w] + bias
    return np.floor(np.clip(out, 0, (1 << bits) - 1) + 0.5).astype(np.uint16)


def main():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    rng = np.random.default_rng(3)
    with tempfile.TemporaryDirectory() as tmp:
        os.mkdir(os.path.join(tmp, "in"))
        os.mkdir(os.path.join(tmp, "out"))
        stack = rng.integers(0, 4096, size=(3, 5, 7), dtype=np.uint16)
        names = ["a.tif", "b.tif", "c.tif"]
        for name, sl in zip(names, stack):
            tifffile.imwrite(os.path.join(tmp, "in", name), sl, description="slice " + name)
        with open(os.path.join(tmp, "names.txt"), "w") as f:
            f.write("\n".join(names) + "\n")

        # Radius 0: the slices come back as they were, under their own names
        # and with their own descriptions.
        status, out, err = run(tmp, "in", "names.txt", "0", "out")
        check(status == 0 and out == "" and err == "", f"radius 0 run: {status} {out!r} {err!r}")
        for name, sl in zip(names, stack):
            with tifffile.TiffFile(os.path.join(tmp, "out", name)) as t:
                page = t.pages[0]
                check(np.array_equal(page.asarray(), sl), f"radius 0 reproduces {name}")
                check(page.description == "slice " + name, f"description of {name}: {page.description!r}")

        # Smoothing with a bias, against the float64 model (the program keeps
        # its spectra in single precision, so a sample may differ by one).
        status, _, err = run(tmp, "in", "names.txt", "1.5", "1000", "out")
        check(status == 0, f"smoothing run: {status} {err!r}")
        got = np.stack([tifffile.imread(os.path.join(tmp, "out", n)) for n in names])
        want = model(stack.astype(np.float64), 1.5, 1000.0, 12)
        diff = np.abs(got.astype(np.int64) - want.astype(np.int64)).max()
        check(diff <= 1, f"smoothing differs from the model by {diff}")

        # Faults: one line on standard error, status 1, nothing logged.
        status, _, err = run(tmp, "in", "names.txt", "-1", "out")
        check(status == 1 and err == "bad Gaussian radius.\n", f"negative radius: {status} {err!r}")
        status, _, err = run(tmp, "in", "names.txt", "1")
        check(status == 1 and err == "usage : blurvol orgDir nameFile radius {bias} newDir\n",
              f"usage: {status} {err!r}")

        with open(os.path.join(tmp, "cmd-hst.log")) as f:
            log = f.read()
        want_log = f"{BLURVOL} in names.txt 0 out \n{BLURVOL} in names.txt 1.5 1000 out \n"
        check(log == want_log, f"log {log!r}")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
