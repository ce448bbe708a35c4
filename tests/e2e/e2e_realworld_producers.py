"""Slices written by other people's writers, read by every stack tool.

The matrix: producer (tiffcp, tifffile, PIL) x depth x compression x byte
order, plus fill order, rows per strip and strips large enough to fill the
LZW table. Every cell is a two-slice stack: slice 0 random and carrying an
ImageDescription, slice 1 smaller (so it is zero-padded), made of runs and
without a description. Before use, libtiff must decode each slice to the
samples it was made from, so a broken fixture is not blamed on us.

Then, for each cell: shrinkvol with block 1 and turnvol +x +y +z must give
back the padded stack exactly, and blurvol with radius 0 must too (the
single-precision spectra of a stack this small are off by far less than the
half grey level that rounding absorbs), carrying slice 0's description.

Files that are refused on purpose (RGB, two samples per pixel, 32-bit and
float samples, tiles, BigTIFF, deflate, JPEG, CCITT) must end every tool with
the reader's own message for that file.
"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realworld import harness  # noqa: E402

np, = harness.require_modules(("numpy", "python3-numpy"))
from realworld import producers as P  # noqa: E402
from realworld import readers as R  # noqa: E402

BLURVOL, TURNVOL, SHRINKVOL = harness.require_programs("BLURVOL", "TURNVOL", "SHRINKVOL")
report = harness.Report("realworld producers")
rng = np.random.default_rng(20240607)


def slice_pair(bits, big=False):
    """Slice 0 random over the full range (both extremes present); slice 1
    smaller, of runs and ramps that compress (long LZW strings, PackBits
    replicate runs). `big` makes strips long enough to fill the LZW table."""
    top = (1 << bits) - 1
    h0, w0, h1, w1 = (100, 120, 37, 130) if big else (9, 13, 7, 11)
    a = rng.integers(0, top + 1, size=(h0, w0)).astype(np.uint16)
    a[0, 0], a[-1, -1] = top, 0
    y, x = np.mgrid[0:h1, 0:w1]
    b = (((x // 4) * 5 + (y // 2) * 3) % (top + 1)).astype(np.uint16)
    b[h1 // 2, :] = top
    return [a, b]


# --- producers ---------------------------------------------------------------

def via_tiffcp(options):
    """A baseline file without a description (tifffile at 1, 8 and 16 bits, the
    hand-packed one at other depths), converted by tiffcp; tiffset adds the
    description afterwards."""
    def make(path, a, bits, description):
        src = path + ".src.tif"
        if bits in (1, 8, 16):
            P.tifffile_slice(src, a, bits)
        else:
            P.handpacked_slice(src, a, bits)
        P.tiffcp(src, path, options)
        P.remove(src)
        if description is not None:
            P.tiffset_description(path, description)
    return make


def via_tifffile(byteorder, rowsperstrip=None, pages=1):
    def make(path, a, bits, description):
        P.tifffile_slice(path, a, bits, byteorder, rowsperstrip, description, pages)
    return make


def via_pil(mode, compression):
    def make(path, a, bits, description):
        P.pil_slice(path, a, mode, compression, description)
    return make


cells = []  # (name, bits, make, big)
for bits in (1, 2, 4, 8, 12, 16):
    comps = ["none", "lzw", "lzw:2", "packbits"] if bits in (8, 16) else ["none", "lzw", "packbits"]
    for comp in comps:
        for order in ("-L", "-B"):
            options = ["-c", comp, order, "-r", "3"]
            cells.append((f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options), False))
        options = ["-c", comp, "-f", "lsb2msb", "-r", "2"]
        cells.append((f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options), False))
for bits in (3, 5, 7, 9, 11, 13, 15):
    options = ["-c", "lzw", "-B" if bits % 4 == 1 else "-L", "-r", "4"]
    cells.append((f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options), False))
for bits, options in ((8, ["-c", "lzw", "-r", "1"]), (16, ["-c", "packbits", "-B", "-r", "1"]),
                      (8, ["-c", "none", "-r", "100000"]), (16, ["-c", "lzw:2", "-r", "5"])):
    cells.append((f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options), False))
for bits in (8, 16):
    for comp in ("lzw", "lzw:2", "packbits"):
        options = ["-c", comp, "-B", "-r", "100000"]
        cells.append((f"tiffcp {' '.join(options)} {bits}-bit, long strips", bits, via_tiffcp(options), True))
for bits in (1, 8, 16):
    for byteorder in ("<", ">"):
        for rps in (None, 2):
            cells.append((f"tifffile {byteorder} rowsperstrip={rps} {bits}-bit", bits,
                          via_tifffile(byteorder, rps), False))
cells.append(("tifffile two pages (the first is read) 16-bit", 16, via_tifffile("<", pages=2), False))
for mode, bits in (("1", 1), ("L", 8), ("P", 8), ("I;16", 16)):
    for comp in (None, "tiff_lzw", "packbits"):
        cells.append((f"PIL mode {mode} compression={comp}", bits, via_pil(mode, comp), False))
cells.append(("PIL mode I;16B (big-endian) uncompressed", 16, via_pil("I;16B", None), False))


# --- consumers of our outputs ------------------------------------------------

def check_outputs(cell, tool, paths, volume, bits, descriptions):
    for z, path in enumerate(paths):
        where = f"{tool} output {os.path.basename(path)}"
        if not report.check(cell, os.path.exists(path), f"{where} missing"):
            continue
        try:
            samples, got_bits, desc = R.read_slice(path)
        except (ValueError, P.Unavailable) as e:
            report.check(cell, False, f"{where} unreadable: {e}")
            continue
        report.check(cell, got_bits == bits, f"{where}: {got_bits} bits, {bits} expected")
        report.check(cell, desc == descriptions[z], f"{where}: description {desc!r}, {descriptions[z]!r} expected")
        diff = harness.differences(samples, volume[z])
        report.check(cell, not diff, f"{where}: {diff}")


def run_cell(tmp, index, name, bits, make, big):
    report.cells += 1
    cell = f"[{index}] {name}"
    work = os.path.join(tmp, f"c{index}")
    for sub in ("in", "sh", "tv", "bl"):
        os.makedirs(os.path.join(work, sub))
    slices = slice_pair(bits, big)
    descriptions = [f"slice 0 of cell {index}: {name}", None]
    names = ["s0.tif", "s1.tif"]
    try:
        for a, fname, desc in zip(slices, names, descriptions):
            path = os.path.join(work, "in", fname)
            make(path, a, bits, desc)
            decoded = R.libtiff_samples(path)[0]
            if not np.array_equal(decoded, a):
                report.check(cell, False, f"producer: libtiff does not decode {fname} to its samples")
                return
    except P.Unavailable as e:
        report.skip(cell, str(e))
        return
    except (P.ProducerError, ValueError) as e:
        report.check(cell, False, f"producer: {e}")
        return

    h = max(a.shape[0] for a in slices)
    w = max(a.shape[1] for a in slices)
    volume = np.zeros((2, h, w), dtype=np.uint16)
    for z, a in enumerate(slices):
        volume[z, : a.shape[0], : a.shape[1]] = a
    listing = "-" + " ".join(names)
    runs = (
        ("shrinkvol", [SHRINKVOL, "in", listing, "1", "sh"], ["sh/0.tif", "sh/1.tif"], [None, None]),
        ("turnvol", [TURNVOL, "in", listing, "+x", "+y", "+z", "tv"], ["tv/0.tif", "tv/1.tif"], [None, None]),
        ("blurvol", [BLURVOL, "in", listing, "0", "bl"], ["bl/s0.tif", "bl/s1.tif"], descriptions),
    )
    for tool, argv, outputs, want_desc in runs:
        r = harness.run(argv, cwd=work)
        if report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"{tool}: {r}"):
            check_outputs(cell, tool, [os.path.join(work, p) for p in outputs], volume, bits, want_desc)


# --- files refused on purpose ------------------------------------------------

def refused_tiffcp(options):
    def make(path, a):
        src = path + ".src.tif"
        P.tifffile_slice(src, a, 8)
        P.tiffcp(src, path, options)
        P.remove(src)
    return make


def refused_pil(mode, compression=None):
    return lambda path, a: P.pil_slice(path, a, mode, compression)


def refused_float32(path, a):
    import tifffile
    tifffile.imwrite(path, a.astype(np.float32), photometric="minisblack", metadata=None)


refusals = (
    ("PIL RGB", refused_pil("RGB"), "bad photometric interpretation."),
    ("PIL LA (two samples per pixel)", refused_pil("LA"), "bad samples per pixel."),
    ("PIL I (32-bit integer)", refused_pil("I"), "bad bits per sample."),
    ("PIL F (32-bit float)", refused_pil("F"), "bad bits per sample."),
    ("PIL 1-bit CCITT group 4", lambda path, a: P.pil_slice(path, a % 2, "1", "group4"),
     "unknown image compression method."),
    ("tifffile float32", refused_float32, "bad bits per sample."),
    ("tiffcp -t (tiles)", refused_tiffcp(["-t", "-w", "16", "-l", "16"]), "missing strip offset."),
    ("tiffcp -8 (BigTIFF)", refused_tiffcp(["-8"]), "bad magic number."),
    ("tiffcp -c zip", refused_tiffcp(["-c", "zip"]), "unknown image compression method."),
    ("tiffcp -c jpeg", refused_tiffcp(["-c", "jpeg"]), "unknown image compression method."),
)


def run_refusal(tmp, index, name, make, message):
    report.cells += 1
    cell = f"[refused {index}] {name}"
    work = os.path.join(tmp, f"r{index}")
    os.makedirs(os.path.join(work, "in"))
    os.makedirs(os.path.join(work, "out"))
    try:
        make(os.path.join(work, "in", "bad.tif"), rng.integers(0, 256, size=(32, 40)).astype(np.uint16))
    except (P.Unavailable, ImportError) as e:
        report.skip(cell, str(e))
        return
    except P.ProducerError as e:
        report.check(cell, False, f"producer: {e}")
        return
    want = f"in/bad.tif : {message}\n"
    for tool, argv in (("shrinkvol", [SHRINKVOL, "in", "-bad.tif", "1", "out"]),
                       ("turnvol", [TURNVOL, "in", "-bad.tif", "+x", "+y", "+z", "out"]),
                       ("blurvol", [BLURVOL, "in", "-bad.tif", "1", "out"])):
        r = harness.run(argv, cwd=work)
        report.check(cell, (r.status, r.err) == (1, want), f"{tool}: {r}, expected status 1 and {want!r}")
        report.check(cell, os.listdir(os.path.join(work, "out")) == [], f"{tool} wrote output")


with tempfile.TemporaryDirectory() as tmp:
    for i, cell in enumerate(cells):
        run_cell(tmp, i, *cell)
    for i, (name, make, message) in enumerate(refusals):
        run_refusal(tmp, i, name, make, message)
report.finish()
