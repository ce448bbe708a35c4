"""Slices written by other people's writers, read by every stack tool.

The matrix: producer (tiffcp, tifffile, PIL) x depth x compression x byte
order, plus fill order, rows per strip, strips long enough to fill the LZW
table, tiles, BigTIFF, mixed stacks, and two sweeps of one-row slices (LZW
strips whose code counts straddle every code-width change and the full
table; PackBits runs around 128 bytes). Most cells are two-slice stacks: slice 0 random and
carrying an ImageDescription, slice 1 smaller (so it is zero-padded), made of
runs and without a description. Before use, libtiff must decode each slice to
the samples it was made from, so a broken fixture is not blamed on us.

Then, for each cell: shrinkvol with block 1 and turnvol +x +y +z must give
back the padded stack exactly, and blurvol with radius 0 must too (the
single-precision spectra of a stack this small are off by far less than the
half grey level that rounding absorbs), carrying the descriptions. Nothing
may be printed, except one documented warning: libtiff closes a strip whose
last code filled the table with a clear code before the end code, and our
end-of-strip check, which looks for the end code at the width in force,
reports "LZW too many code" for it (the samples are still all read).

Files that are refused on purpose (RGB, two samples per pixel, 32-bit and
float samples, JPEG, CCITT) must end every tool with the reader's own
message for that file.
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

PROGRAMS = harness.built_programs("shrinkvol", "turnvol", "blurvol")
report = harness.Report("realworld producers")
rng = np.random.default_rng(20240607)


def slice_pair(depths, big=False):
    """Slice 0 random over the full range (both extremes present); slice 1
    smaller, of runs and ramps that compress (long LZW strings, PackBits
    replicate runs). `big` makes strips long enough to fill the LZW table."""
    h0, w0, h1, w1 = (100, 120, 37, 130) if big else (9, 13, 7, 11)
    top = (1 << depths[0]) - 1
    a = rng.integers(0, top + 1, size=(h0, w0)).astype(np.uint16)
    a[0, 0], a[-1, -1] = top, 0
    top = (1 << depths[1]) - 1
    y, x = np.mgrid[0:h1, 0:w1]
    b = (((x // 4) * 5 + (y // 2) * 3) % (top + 1)).astype(np.uint16)
    b[h1 // 2, :] = top
    return [a, b]


def pair_free_bytes():
    """A byte sequence in which no two consecutive bytes repeat as a pair (a
    de Bruijn sequence of order 2), so an LZW encoder finds no string longer
    than one byte and emits exactly one code per byte: strip lengths then
    land codes exactly on the code-width changes and the full table."""
    a = [0] * 4
    seq = []

    def db(t, p):
        if t > 2:
            if 2 % p == 0:
                seq.extend(a[1: p + 1])
        else:
            a[t] = a[t - p]
            db(t + 1, p)
            for j in range(a[t - p] + 1, 256):
                a[t] = j
                db(t + 1, t)
    db(1, 1)
    return np.array(seq, dtype=np.uint16)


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


def via_tifffile(byteorder, rowsperstrip=None, pages=1, photometric="minisblack", **layout):
    def make(path, a, bits, description):
        P.tifffile_slice(path, a, bits, byteorder, rowsperstrip, description, pages, photometric, **layout)
    return make


def via_pil(mode, compression):
    def make(path, a, bits, description):
        P.pil_slice(path, a, mode, compression, description)
    return make


# A cell is (name, slices); each slice is (samples, bits, writer, description).
cells = []


def pair(name, bits, make, big=False):
    """The common two-slice cell; bits and make may be pairs, one per slice."""
    depths = bits if isinstance(bits, tuple) else (bits, bits)
    makers = make if isinstance(make, tuple) else (make, make)
    a, b = slice_pair(depths, big)
    cells.append((name, [(a, depths[0], makers[0], f"slice 0 of cell {len(cells)}: {name}"),
                         (b, depths[1], makers[1], None)]))


for bits in (1, 2, 4, 8, 12, 16):
    comps = ["none", "lzw", "lzw:2", "packbits"] if bits in (8, 16) else ["none", "lzw", "packbits"]
    for comp in comps:
        for order in ("-L", "-B"):
            options = ["-c", comp, order, "-r", "3"]
            pair(f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
        options = ["-c", comp, "-f", "lsb2msb", "-r", "2"]
        pair(f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
# Deflate (tiffcp's zip, with the predictor as zip:2), tiles and BigTIFF (-8),
# alone and together, at every depth tiffcp keeps.
for bits in (1, 2, 4, 8, 12, 16):
    layouts = [["-c", "zip", "-r", "3"], ["-c", "zip", "-B", "-f", "lsb2msb"], ["-t", "-w", "16", "-l", "16"],
               ["-8", "-t", "-w", "32", "-l", "16", "-c", "zip", "-B"]]
    if bits in (8, 16):
        layouts += [["-c", "zip:2:p9", "-r", "5"], ["-t", "-c", "lzw:2", "-B"], ["-8", "-c", "packbits", "-r", "2"],
                    ["-8", "-t", "-w", "16", "-l", "32", "-c", "zip:2"]]
    for options in layouts:
        pair(f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
for bits in (8, 16):
    for options in (["-c", "zip:2", "-r", "100000"], ["-t", "-w", "64", "-l", "64", "-c", "zip:2"]):
        pair(f"tiffcp {' '.join(options)} {bits}-bit, long strips", bits, via_tiffcp(options), big=True)
for bits in (8, 16):
    for byteorder, name, layout in (
            ("<", "compression=zlib", {"compression": "zlib"}),
            ("<", "compression=zlib predictor", {"compression": "zlib", "predictor": True}),
            (">", "compression=zlib predictor", {"compression": "zlib", "predictor": True}),
            ("<", "tile=(16, 32)", {"tile": (16, 32)}),
            (">", "tile=(32, 16) zlib predictor", {"tile": (32, 16), "compression": "zlib", "predictor": True}),
            ("<", "bigtiff", {"bigtiff": True}),
            (">", "bigtiff tile=(16, 16) zlib", {"bigtiff": True, "tile": (16, 16), "compression": "zlib"})):
        pair(f"tifffile {byteorder} {name} {bits}-bit", bits, via_tifffile(byteorder, **layout))
    pair(f"tifffile zlib predictor rowsperstrip=7 {bits}-bit, long strips", bits,
         via_tifffile("<", 7, compression="zlib", predictor=True), big=True)
for bits in (3, 5, 7, 9, 11, 13, 15):
    options = ["-c", "lzw", "-B" if bits % 4 == 1 else "-L", "-r", "4"]
    pair(f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
for bits, options in ((8, ["-c", "lzw", "-r", "1"]), (16, ["-c", "packbits", "-B", "-r", "1"]),
                      (8, ["-c", "none", "-r", "100000"]), (16, ["-c", "lzw:2", "-r", "5"])):
    pair(f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
for bits in (8, 16):
    for comp in ("lzw", "lzw:2", "packbits"):
        options = ["-c", comp, "-B", "-r", "100000"]
        pair(f"tiffcp {' '.join(options)} {bits}-bit, long strips", bits, via_tiffcp(options), big=True)
for bits in (1, 8, 16):
    for byteorder in ("<", ">"):
        for rps in (None, 2):
            pair(f"tifffile {byteorder} rowsperstrip={rps} {bits}-bit", bits, via_tifffile(byteorder, rps))
pair("tifffile two pages (the first is read) 16-bit", 16, via_tifffile("<", pages=2))
pair("tifffile white-is-zero (samples as stored) 8-bit", 8, via_tifffile(">", photometric="miniswhite"))
for mode, bits in (("1", 1), ("L", 8), ("P", 8), ("I;16", 16)):
    for comp in (None, "tiff_lzw", "packbits"):
        pair(f"PIL mode {mode} compression={comp}", bits, via_pil(mode, comp))
pair("PIL mode I;16B (big-endian) uncompressed", 16, via_pil("I;16B", None))
pair("mixed stack: PIL 8-bit LZW over tiffcp 12-bit PackBits lsb2msb", (8, 12),
     (via_pil("L", "tiff_lzw"), via_tiffcp(["-c", "packbits", "-f", "lsb2msb", "-B"])))
pair("mixed stack: tiffcp 4-bit LZW over tifffile 16-bit big-endian", (4, 16),
     (via_tiffcp(["-c", "lzw", "-r", "2"]), via_tifffile(">", 3)))

# One-row slices whose lengths straddle the LZW code-width changes (next free
# code 511, 1023, 2047) and the full table, one code per byte.
codes = pair_free_bytes()
lengths = [n for edge in (254, 766, 1790, 3838) for n in range(edge - 2, edge + 3)]
make = via_tiffcp(["-c", "lzw"])
cells.append(("tiffcp -c lzw 8-bit, strips of 252 to 3840 codes",
              [(codes[7 * i: 7 * i + n][None, :], 8, make, None) for i, n in enumerate(lengths)]))
# One-row slices of replicate and literal runs around PackBits' 128-byte limit.
runs = []
for n in (1, 2, 3, 127, 128, 129, 130, 255, 256, 257):
    runs.append(np.full((1, n), n % 251, dtype=np.uint16))
for n in (127, 128, 129, 130, 131):
    runs.append((np.arange(n) % 200)[None, :].astype(np.uint16))
runs.append(np.concatenate([np.full((1, 129), 9), np.arange(3)[None, :], np.full((1, 2), 4)], axis=1).astype(np.uint16))
make = via_tiffcp(["-c", "packbits"])
cells.append(("tiffcp -c packbits 8-bit, runs around 128 bytes", [(a, 8, make, None) for a in runs]))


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


def run_cell(tmp, index, name, slices):
    report.cells += 1
    cell = f"[{index}] {name}"
    work = os.path.join(tmp, f"c{index}")
    for sub in ("in", "sh", "tv", "bl"):
        os.makedirs(os.path.join(work, sub))
    names = [f"s{z}.tif" for z in range(len(slices))]
    warnings = ""
    first_image_only = ""  # the probe of every slice comes before any read
    try:
        for (a, depth, make, desc), fname in zip(slices, names):
            path = os.path.join(work, "in", fname)
            make(path, a, depth, desc)
            decoded = R.libtiff_samples(path)[0]
            if not np.array_equal(decoded, a):
                report.check(cell, False, f"producer: libtiff does not decode {fname} to its samples")
                return
            # Our end-of-strip check reads the code after the last one at the
            # width in force, finds libtiff's closing clear code there with the
            # end code's bytes still unread, and warns as documented.
            warnings += R.lzw_strips_closed_by_clear(path) * f"in/{fname} : LZW too many code (warning).\n"
            # A file of several images is read as its first; the probe says so.
            import tifffile  # noqa: E402 (present wherever the tifffile producer ran)
            if len(tifffile.TiffFile(path).pages) > 1:
                first_image_only += f"in/{fname} : only the first image is read; give the file itself as orgDir to read every image (warning).\n"
    except P.Unavailable as e:
        report.skip(cell, str(e))
        return
    except (P.ProducerError, ValueError) as e:
        report.check(cell, False, f"producer: {e}")
        return

    bits = max(depth for _, depth, _, _ in slices)
    h = max(a.shape[0] for a, _, _, _ in slices)
    w = max(a.shape[1] for a, _, _, _ in slices)
    volume = np.zeros((len(slices), h, w), dtype=np.uint16)
    for z, (a, _, _, _) in enumerate(slices):
        volume[z, : a.shape[0], : a.shape[1]] = a
    warnings = first_image_only + warnings
    listing = "-" + " ".join(names)
    numbered = [f"{z:0{len(str(len(slices) - 1))}d}.tif" for z in range(len(slices))]
    none = [None] * len(slices)
    runs = (
        ("shrinkvol", ["in", listing, "1", "sh"], [f"sh/{n}" for n in numbered], none),
        ("turnvol", ["in", listing, "+x", "+y", "+z", "tv"], [f"tv/{n}" for n in numbered], none),
        ("blurvol", ["in", listing, "0", "bl"], [f"bl/{n}" for n in names], [d for *_, d in slices]),
    )
    for tool, args, outputs, want_desc in runs:
        if PROGRAMS[tool] is None:
            report.skip(cell, f"{tool} not built")
            continue
        r = harness.run([PROGRAMS[tool], *args], cwd=work)
        if report.check(cell, (r.status, r.out, r.err) == (0, "", warnings), f"{tool}: {r}, expected {warnings!r}"):
            check_outputs(cell, tool, [os.path.join(work, p) for p in outputs], volume, bits, want_desc)


# --- 32-bit floats under the floating-point predictor -----------------------

def run_float_cell(tmp, index, options):
    """A float32 slice through tiffcp with the floating-point predictor
    (Predictor 3): turnvol +x +y +z must give back every bit of what libtiff
    decodes from it (tiffcp -c none)."""
    report.cells += 1
    cell = f"[float {index}] tiffcp {' '.join(options)} float32"
    work = os.path.join(tmp, f"f{index}")
    os.makedirs(os.path.join(work, "in"))
    os.makedirs(os.path.join(work, "out"))
    try:
        import tifffile
        a = (rng.random((37, 45)) * 2000 - 500).astype(np.float32)
        src, path, ref = (os.path.join(work, n) for n in ("src.tif", "in/s.tif", "ref.tif"))
        tifffile.imwrite(src, a, photometric="minisblack", metadata=None)
        P.tiffcp(src, path, options)
        P.tiffcp(path, ref, ["-c", "none"])
        want = tifffile.imread(ref).view(np.uint32)
    except (P.Unavailable, ImportError) as e:
        report.skip(cell, str(e))
        return
    except P.ProducerError as e:
        report.check(cell, False, f"producer: {e}")
        return
    if PROGRAMS["turnvol"] is None:
        report.skip(cell, "turnvol not built")
        return
    r = harness.run([PROGRAMS["turnvol"], "in", "-s.tif", "+x", "+y", "+z", "out"], cwd=work)
    if report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"turnvol: {r}"):
        got = tifffile.imread(os.path.join(work, "out", "0.tif")).view(np.uint32)
        report.check(cell, np.array_equal(got, want), "turnvol output differs from libtiff's decode")


# libtiff's encoder swaps the samples of a big-endian file before it codes
# them, and its decoder does not swap them back; what is checked is that we
# read what libtiff reads.
float_layouts = (["-c", "zip:3"], ["-c", "zip:3", "-t"], ["-c", "lzw:3", "-r", "5"], ["-c", "zip:3", "-B"],
                 ["-8", "-c", "zip:3", "-t", "-w", "16", "-l", "32"])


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


refusals = (
    ("PIL RGB", refused_pil("RGB"), "bad photometric interpretation."),
    ("PIL LA (two samples per pixel)", refused_pil("LA"), "bad samples per pixel."),
    ("PIL I (32-bit integer)", refused_pil("I"), "bad bits per sample."),
    ("PIL 1-bit CCITT group 4", lambda path, a: P.pil_slice(path, a % 2, "1", "group4"),
     "unknown image compression method."),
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
    for tool, args in (("shrinkvol", ["in", "-bad.tif", "1", "out"]),
                       ("turnvol", ["in", "-bad.tif", "+x", "+y", "+z", "out"]),
                       ("blurvol", ["in", "-bad.tif", "1", "out"])):
        if PROGRAMS[tool] is None:
            report.skip(cell, f"{tool} not built")
            continue
        r = harness.run([PROGRAMS[tool], *args], cwd=work)
        report.check(cell, (r.status, r.err) == (1, want), f"{tool}: {r}, expected status 1 and {want!r}")
        report.check(cell, os.listdir(os.path.join(work, "out")) == [], f"{tool} wrote output")


with tempfile.TemporaryDirectory() as tmp:
    for i, (name, slices) in enumerate(cells):
        run_cell(tmp, i, name, slices)
    for i, options in enumerate(float_layouts):
        run_float_cell(tmp, i, options)
    for i, (name, make, message) in enumerate(refusals):
        run_refusal(tmp, i, name, make, message)
report.finish()
