"""Signed and float stacks through the three stack tools as processes, against
independent oracles: slices written by tifffile (int8, int16, float32, and a
big-endian float32 sequence as ImageJ saves one), numpy references (exact
transposes, exact integer block means, float32 of numpy's float64 block mean,
a numpy FFT model of the smoothing), outputs read back by tifffile and checked
by tiffinfo for their type; threads and bounded runs give the same bytes; the
workflow's sizing counts the bytes a sample of each stack takes."""
import os
import shutil
import subprocess
import sys
import tempfile

from checks import SOURCE, built_programs, check, exit_with_result

try:
    import numpy as np
    import tifffile
except ImportError:
    print("numpy or tifffile missing: skipped")
    sys.exit(77)

TOOLS = built_programs(["blurvol", "turnvol", "shrinkvol"])
sys.path.insert(0, os.path.join(SOURCE, "workflows"))
import sizing  # noqa: E402  (the workflow's memory per sample)
TIFFINFO = shutil.which("tiffinfo")
rng = np.random.default_rng(23)


def run(tool, *args, cwd, env=None):
    full_env = dict(os.environ, **(env or {}))
    p = subprocess.run([TOOLS[tool], *args], cwd=cwd, capture_output=True, env=full_env)
    return p.returncode, p.stderr.decode()


def write_stack(folder, slices, byteorder="<", description=None):
    """Slice z as folder/s<z>.tif; returns the names in stack order."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for z, a in enumerate(slices):
        name = "s%02d.tif" % z
        tifffile.imwrite(os.path.join(folder, name), a, byteorder=byteorder, photometric="minisblack",
                         metadata=None, description=description)
        names.append(name)
    return names


def padded(slices, dtype):
    """The stack at its extents, smaller slices padded with 0."""
    h = max(a.shape[0] for a in slices)
    w = max(a.shape[1] for a in slices)
    v = np.zeros((len(slices), h, w), dtype=dtype)
    for z, a in enumerate(slices):
        v[z, :a.shape[0], :a.shape[1]] = a
    return v


def read_outputs(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tif"))
    return names, [tifffile.imread(os.path.join(folder, n)) for n in names]


def same_bits(a, b):
    """Equal arrays of one type, floats compared by their bit patterns (NaN payloads, signed zeros)."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype == np.float32:
        return np.array_equal(a.view(np.uint32), b.view(np.uint32))
    return np.array_equal(a, b)


def tiffinfo_says(path, sample_format, bits):
    """tiffinfo reads the file without a word on standard error and names its type."""
    if TIFFINFO is None:
        return True
    p = subprocess.run([TIFFINFO, path], capture_output=True, text=True)
    ok = p.returncode == 0 and p.stderr == "" and ("Bits/Sample: %d" % bits) in p.stdout
    if sample_format is None:
        return ok and "Sample Format" not in p.stdout
    return ok and ("Sample Format: " + sample_format) in p.stdout


def files_bytes(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


# --- the stacks ---------------------------------------------------------------

# Large enough for bounded runs within a budget a fraction of the stack's.
SHAPES = [(33, 40), (30, 37), (33, 40), (28, 40), (33, 39), (33, 40), (33, 40), (33, 40), (31, 40), (33, 40)]


def int16_stack():
    slices = [rng.integers(-32768, 32768, size=s, dtype=np.int16) for s in SHAPES]
    slices[0][0, :4] = [-32768, 32767, -1, 0]
    return slices


def int8_stack():
    slices = [rng.integers(-128, 128, size=s, dtype=np.int8) for s in SHAPES[:6]]
    slices[1][0, :3] = [-128, 127, -1]
    return slices


def mixed_signed_stack():
    """Signed 8- and 16-bit slices mix: 8-bit values held at 16 bits."""
    return [rng.integers(-128, 128, size=(24, 30), dtype=np.int8),
            rng.integers(-3000, 3000, size=(24, 30), dtype=np.int16),
            rng.integers(-128, 128, size=(20, 30), dtype=np.int8),
            rng.integers(-128, 128, size=(24, 29), dtype=np.int8)]


def float_stack(specials=True):
    slices = [(rng.standard_normal(s) * 1000).astype(np.float32) for s in SHAPES]
    if specials:
        slices[0][0, :5] = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-42], dtype=np.float32)
        # A NaN with a payload of its own.
        slices[2].view(np.uint32)[1, 1] = 0x7FC0ABCD
    return slices


# --- turnvol ------------------------------------------------------------------

def turnvol_moves_samples(tmp, label, slices, dtype, byteorder="<"):
    base = os.path.join(tmp, "turn_" + label)
    write_stack(os.path.join(base, "in"), slices, byteorder)
    volume = padded(slices, dtype)  # (z, y, x)
    cell = 4 if dtype == np.float32 else 2
    check(sizing.stack_sample_bytes(os.path.join(base, "in")) == cell, "%s: the workflow asks for %d bytes a sample" % (
        label, sizing.stack_sample_bytes(os.path.join(base, "in"))))
    bounded = str(cell * volume.size // 2)
    for triple, expected in ((("+y", "+z", "+x"), volume.transpose(2, 0, 1)),
                             (("-x", "-z", "+y"), volume[::-1, :, ::-1].transpose(1, 0, 2)),
                             (("+x", "+y", "-z"), volume[::-1])):
        for env in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": bounded},
                    {"SLICETOOLS_MEMORY": bounded, "SLICETOOLS_THREADS": "2"}):
            out = os.path.join(base, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            status, err = run("turnvol", "in", "-", *triple, "out", cwd=base, env=env)
            what = "turnvol %s %s %s" % (label, " ".join(triple), env)
            if not check((status, err) == (0, ""), "%s: status %d %r" % (what, status, err)):
                continue
            names, got = read_outputs(out)
            check(len(got) == expected.shape[0], what + ": slice count")
            check(all(same_bits(g, e) for g, e in zip(got, expected)), what + ": samples are the numpy transpose")
    # Single-slice mode, in memory and bounded.
    for env in ({}, {"SLICETOOLS_MEMORY": bounded}):
        status, err = run("turnvol", "in", "-", "+z", "+x", "+y", "2", "one.tif", cwd=base, env=env)
        if check((status, err) == (0, ""), "turnvol %s single slice %s: %d %r" % (label, env, status, err)):
            check(same_bits(tifffile.imread(os.path.join(base, "one.tif")), volume[:, 2, :].T),
                  "turnvol %s single slice %s" % (label, env))


# --- shrinkvol ----------------------------------------------------------------

def block_means(volume, bz, by, bx):
    """Exact integer means rounded half up (integers), or float32 of numpy's float64 mean (floats)."""
    n, h, w = volume.shape
    out = np.zeros(((n - 1) // bz + 1, (h - 1) // by + 1, (w - 1) // bx + 1), dtype=volume.dtype)
    for k in range(out.shape[0]):
        for i in range(out.shape[1]):
            for j in range(out.shape[2]):
                block = volume[k * bz:(k + 1) * bz, i * by:(i + 1) * by, j * bx:(j + 1) * bx]
                if volume.dtype == np.float32:
                    with np.errstate(invalid="ignore"):
                        out[k, i, j] = np.float32(block.astype(np.float64).mean())
                else:
                    total, count = int(block.astype(np.int64).sum()), block.size
                    out[k, i, j] = (2 * total + count) // (2 * count)  # floor(mean + 0.5)
    return out


def shrinkvol_means(tmp, label, slices, dtype):
    base = os.path.join(tmp, "shrink_" + label)
    write_stack(os.path.join(base, "in"), slices)
    volume = padded(slices, dtype)
    for blocks in (("2",), ("3", "2", "2"), ("1",)):
        bz, by, bx = (int(blocks[0]),) * 3 if len(blocks) == 1 else (int(blocks[2]), int(blocks[1]), int(blocks[0]))
        expected = block_means(volume, bz, by, bx)
        results = []
        for env in ({}, {"SLICETOOLS_THREADS": "3"}):
            out = os.path.join(base, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            status, err = run("shrinkvol", "in", "-", *blocks, "out", cwd=base, env=env)
            what = "shrinkvol %s %s %s" % (label, " ".join(blocks), env)
            if not check((status, err) == (0, ""), "%s: status %d %r" % (what, status, err)):
                continue
            names, got = read_outputs(out)
            check(len(got) == expected.shape[0] and all(same_bits(g, e) for g, e in zip(got, expected)),
                  what + ": means are numpy's")
            results.append(files_bytes(out))
        check(len(results) == 2 and results[0] == results[1], "shrinkvol %s: threads change no byte" % label)
    return os.path.join(base, "out")


# --- blurvol ------------------------------------------------------------------

def blur_model(slices, radius, bias):
    """Every axis padded to a power of two at the bias level, smaller slices
    too (blurvol's padding); the padded circular Gaussian in float64."""
    n = len(slices)
    h = max(a.shape[0] for a in slices)
    w = max(a.shape[1] for a in slices)
    pz, py, px = (1 << (d - 1).bit_length() for d in (n, h, w))
    vol = np.zeros((pz, py, px))
    for z, a in enumerate(slices):
        vol[z, :a.shape[0], :a.shape[1]] = a.astype(np.float64) - bias
    f = [np.minimum(np.arange(m), m - np.arange(m)) / m for m in (pz, py, px)]
    fz, fy, fx = np.meshgrid(*f, indexing="ij")
    gain = np.exp(-(np.pi * radius) ** 2 * (fx ** 2 + fy ** 2 + fz ** 2))
    return np.fft.ifftn(np.fft.fftn(vol) * gain).real[:n, :h, :w] + bias


def blurvol_smooths(tmp, label, slices, dtype, bits, radius="1.5", bias="0", byteorder="<"):
    base = os.path.join(tmp, "blur_" + label)
    names = write_stack(os.path.join(base, "in"), slices, byteorder, description="slice of " + label)
    volume = padded(slices, dtype)
    model = blur_model(slices, float(radius), float(bias))
    if dtype == np.float32:
        expected = model.astype(np.float32)
    else:
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        expected = np.floor(np.clip(model, lo, hi) + 0.5)
    results = []
    for env in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": "300K"}):
        out = os.path.join(base, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        status, err = run("blurvol", "in", "-", radius, bias, "out", cwd=base, env=env)
        what = "blurvol %s %s" % (label, env)
        if not check((status, err) == (0, ""), "%s: status %d %r" % (what, status, err)):
            continue
        got_names, got = read_outputs(out)
        check(got_names == names, what + ": names")
        check(all(g.dtype == np.dtype(dtype) and g.shape == volume.shape[1:] for g in got), what + ": type and size")
        got = np.stack(got)
        if dtype == np.float32:
            scale = max(1.0, float(np.abs(model).max()))
            check(np.all(np.abs(got.astype(np.float64) - model) <= 1e-5 * scale),
                  what + ": within 1e-5 of the numpy model, largest %g" % np.abs(got - model).max())
        else:
            check(np.all(np.abs(got.astype(np.int64) - expected) <= 1),
                  what + ": within one unit of the numpy model, largest %g" % np.abs(got - expected).max())
        with tifffile.TiffFile(os.path.join(out, names[0])) as t:
            check(t.pages[0].description == "slice of " + label, what + ": description kept")
        results.append(files_bytes(out))
    check(len(results) == 3 and results[0] == results[1] == results[2],
          "blurvol %s: threads and a bounded run change no byte" % label)
    return os.path.join(base, "out")


def blurvol_refuses_non_finite(tmp):
    base = os.path.join(tmp, "blur_nan")
    slices = float_stack(specials=False)
    for value, name in ((np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")):
        slices = float_stack(specials=False)
        slices[2][3, 4] = value
        shutil.rmtree(base, ignore_errors=True)
        write_stack(os.path.join(base, "in"), slices)
        os.mkdir(os.path.join(base, "out"))
        for env in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": "300K"}):
            status, err = run("blurvol", "in", "-", "1", "out", cwd=base, env=env)
            check((status, err) == (1, "in/s02.tif : NaN or infinite sample.\n"),
                  "blurvol refuses a %s sample %s: %d %r" % (name, env, status, err))
            check(os.listdir(os.path.join(base, "out")) == [], "blurvol with a %s sample wrote output" % name)
            check(not os.path.exists(os.path.join(base, "cmd-hst.log")), "blurvol with a %s sample logged" % name)


def refusals(tmp):
    """Mixed kinds and unread pairings, refused at the probe naming the slice."""
    base = os.path.join(tmp, "refused")
    cases = (
        ("unsigned then signed", [np.zeros((3, 4), np.uint16), np.zeros((3, 4), np.int16)],
         "in/s01.tif : sample format differs from the first slice.\n"),
        ("float then integer", [np.zeros((3, 4), np.float32), np.zeros((3, 4), np.float32), np.zeros((3, 4), np.uint8)],
         "in/s02.tif : sample format differs from the first slice.\n"),
        ("half floats", [np.zeros((3, 4), np.float16)], "in/s00.tif : unsupported sample format.\n"),
        ("64-bit floats", [np.zeros((3, 4), np.float64)], "in/s00.tif : bad bits per sample.\n"),
        ("32-bit integers", [np.zeros((3, 4), np.int32)], "in/s00.tif : bad bits per sample.\n"),
    )
    for label, slices, line in cases:
        shutil.rmtree(base, ignore_errors=True)
        write_stack(os.path.join(base, "in"), slices)
        os.mkdir(os.path.join(base, "out"))
        for tool, args in (("shrinkvol", ["2"]), ("turnvol", ["+x", "+y", "+z"]), ("blurvol", ["1"])):
            status, err = run(tool, "in", "-", *args, "out", cwd=base)
            check((status, err) == (1, line), "%s, %s: %d %r" % (tool, label, status, err))
            check(os.listdir(os.path.join(base, "out")) == [], "%s, %s: wrote output" % (tool, label))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        if "turnvol" in TOOLS:
            turnvol_moves_samples(tmp, "int16", int16_stack(), np.int16)
            turnvol_moves_samples(tmp, "int8", int8_stack(), np.int8)
            turnvol_moves_samples(tmp, "mixed", mixed_signed_stack(), np.int16)
            turnvol_moves_samples(tmp, "float32", float_stack(), np.float32)
            turnvol_moves_samples(tmp, "float32_big_endian", float_stack(), np.float32, byteorder=">")
        if "shrinkvol" in TOOLS:
            out = shrinkvol_means(tmp, "int16", int16_stack(), np.int16)
            check(tiffinfo_says(os.path.join(out, "0.tif"), "signed integer", 16), "tiffinfo: shrinkvol int16")
            shrinkvol_means(tmp, "int8", int8_stack(), np.int8)
            shrinkvol_means(tmp, "mixed", mixed_signed_stack(), np.int16)
            out = shrinkvol_means(tmp, "float32", float_stack(), np.float32)
            check(tiffinfo_says(os.path.join(out, "0.tif"), "IEEE floating point", 32), "tiffinfo: shrinkvol float32")
        if "blurvol" in TOOLS:
            out = blurvol_smooths(tmp, "int16", int16_stack(), np.int16, 16, radius="1.5", bias="-200")
            check(tiffinfo_says(os.path.join(out, "s00.tif"), "signed integer", 16), "tiffinfo: blurvol int16")
            out = blurvol_smooths(tmp, "int8", int8_stack(), np.int8, 8, radius="0.8", bias="10")
            check(tiffinfo_says(os.path.join(out, "s00.tif"), "signed integer", 8), "tiffinfo: blurvol int8")
            blurvol_smooths(tmp, "mixed", mixed_signed_stack(), np.int16, 16, radius="1")
            out = blurvol_smooths(tmp, "float32", float_stack(specials=False), np.float32, 32, radius="2",
                                  bias="12.5")
            check(tiffinfo_says(os.path.join(out, "s00.tif"), "IEEE floating point", 32), "tiffinfo: blurvol float32")
            blurvol_smooths(tmp, "float32_big_endian", float_stack(specials=False), np.float32, 32, byteorder=">")
            blurvol_refuses_non_finite(tmp)
        if len(TOOLS) == 3:
            refusals(tmp)
    exit_with_result()


main()
