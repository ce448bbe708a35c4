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

import checks
from realworld import producers as P
from realworld import readers as R
from realworld.harness import differences

np = checks.optional("numpy")
tifffile = checks.optional("tifffile")


def slice_pair(rng, depths, big=False):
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


def cell_table(rng):
    """{group: cells}; a cell is (name, slices), each slice (samples, bits,
    writer, description). Most cells are a pair of slices."""
    groups = {}
    count = [0]

    def pair(group, name, bits, make, big=False):
        """The common two-slice cell; bits and make may be pairs, one per slice."""
        depths = bits if isinstance(bits, tuple) else (bits, bits)
        makers = make if isinstance(make, tuple) else (make, make)
        a, b = slice_pair(rng, depths, big)
        groups.setdefault(group, []).append((name, [(a, depths[0], makers[0], f"slice 0 of cell {count[0]}: {name}"),
                                                    (b, depths[1], makers[1], None)]))
        count[0] += 1

    for bits in (1, 2, 4, 8, 12, 16):
        comps = ["none", "lzw", "lzw:2", "packbits"] if bits in (8, 16) else ["none", "lzw", "packbits"]
        for comp in comps:
            for order in ("-L", "-B"):
                options = ["-c", comp, order, "-r", "3"]
                pair("compressions", f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
            options = ["-c", comp, "-f", "lsb2msb", "-r", "2"]
            pair("compressions", f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
    # Deflate (tiffcp's zip, with the predictor as zip:2), tiles and BigTIFF
    # (-8), alone and together, at every depth tiffcp keeps.
    for bits in (1, 2, 4, 8, 12, 16):
        layouts = [["-c", "zip", "-r", "3"], ["-c", "zip", "-B", "-f", "lsb2msb"], ["-t", "-w", "16", "-l", "16"],
                   ["-8", "-t", "-w", "32", "-l", "16", "-c", "zip", "-B"]]
        if bits in (8, 16):
            layouts += [["-c", "zip:2:p9", "-r", "5"], ["-t", "-c", "lzw:2", "-B"], ["-8", "-c", "packbits", "-r", "2"],
                        ["-8", "-t", "-w", "16", "-l", "32", "-c", "zip:2"]]
        for options in layouts:
            pair("containers", f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
    for bits in (8, 16):
        for options in (["-c", "zip:2", "-r", "100000"], ["-t", "-w", "64", "-l", "64", "-c", "zip:2"]):
            pair("containers", f"tiffcp {' '.join(options)} {bits}-bit, long strips", bits, via_tiffcp(options),
                 big=True)
    for bits in (8, 16):
        for byteorder, name, layout in (
                ("<", "compression=zlib", {"compression": "zlib"}),
                ("<", "compression=zlib predictor", {"compression": "zlib", "predictor": True}),
                (">", "compression=zlib predictor", {"compression": "zlib", "predictor": True}),
                ("<", "tile=(16, 32)", {"tile": (16, 32)}),
                (">", "tile=(32, 16) zlib predictor", {"tile": (32, 16), "compression": "zlib", "predictor": True}),
                ("<", "bigtiff", {"bigtiff": True}),
                (">", "bigtiff tile=(16, 16) zlib", {"bigtiff": True, "tile": (16, 16), "compression": "zlib"})):
            pair("tifffile containers", f"tifffile {byteorder} {name} {bits}-bit", bits,
                 via_tifffile(byteorder, **layout))
        pair("tifffile containers", f"tifffile zlib predictor rowsperstrip=7 {bits}-bit, long strips", bits,
             via_tifffile("<", 7, compression="zlib", predictor=True), big=True)
    for bits in (3, 5, 7, 9, 11, 13, 15):
        options = ["-c", "lzw", "-B" if bits % 4 == 1 else "-L", "-r", "4"]
        pair("odd depths and strips", f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
    for bits, options in ((8, ["-c", "lzw", "-r", "1"]), (16, ["-c", "packbits", "-B", "-r", "1"]),
                          (8, ["-c", "none", "-r", "100000"]), (16, ["-c", "lzw:2", "-r", "5"])):
        pair("odd depths and strips", f"tiffcp {' '.join(options)} {bits}-bit", bits, via_tiffcp(options))
    for bits in (8, 16):
        for comp in ("lzw", "lzw:2", "packbits"):
            options = ["-c", comp, "-B", "-r", "100000"]
            pair("odd depths and strips", f"tiffcp {' '.join(options)} {bits}-bit, long strips", bits,
                 via_tiffcp(options), big=True)
    for bits in (1, 8, 16):
        for byteorder in ("<", ">"):
            for rps in (None, 2):
                pair("tifffile strips", f"tifffile {byteorder} rowsperstrip={rps} {bits}-bit", bits,
                     via_tifffile(byteorder, rps))
    pair("tifffile strips", "tifffile two pages (the first is read) 16-bit", 16, via_tifffile("<", pages=2))
    pair("tifffile strips", "tifffile white-is-zero (samples as stored) 8-bit", 8,
         via_tifffile(">", photometric="miniswhite"))
    for mode, bits in (("1", 1), ("L", 8), ("P", 8), ("I;16", 16)):
        for comp in (None, "tiff_lzw", "packbits"):
            pair("PIL", f"PIL mode {mode} compression={comp}", bits, via_pil(mode, comp))
    pair("PIL", "PIL mode I;16B (big-endian) uncompressed", 16, via_pil("I;16B", None))
    pair("mixed", "mixed stack: PIL 8-bit LZW over tiffcp 12-bit PackBits lsb2msb", (8, 12),
         (via_pil("L", "tiff_lzw"), via_tiffcp(["-c", "packbits", "-f", "lsb2msb", "-B"])))
    pair("mixed", "mixed stack: tiffcp 4-bit LZW over tifffile 16-bit big-endian", (4, 16),
         (via_tiffcp(["-c", "lzw", "-r", "2"]), via_tifffile(">", 3)))

    # One-row slices whose lengths straddle the LZW code-width changes (next
    # free code 511, 1023, 2047) and the full table, one code per byte.
    codes = pair_free_bytes()
    lengths = [n for edge in (254, 766, 1790, 3838) for n in range(edge - 2, edge + 3)]
    make = via_tiffcp(["-c", "lzw"])
    groups["LZW code widths"] = [("tiffcp -c lzw 8-bit, strips of 252 to 3840 codes",
                                  [(codes[7 * i: 7 * i + n][None, :], 8, make, None) for i, n in enumerate(lengths)])]
    # One-row slices of replicate and literal runs around PackBits' 128-byte limit.
    runs = []
    for n in (1, 2, 3, 127, 128, 129, 130, 255, 256, 257):
        runs.append(np.full((1, n), n % 251, dtype=np.uint16))
    for n in (127, 128, 129, 130, 131):
        runs.append((np.arange(n) % 200)[None, :].astype(np.uint16))
    runs.append(np.concatenate([np.full((1, 129), 9), np.arange(3)[None, :], np.full((1, 2), 4)],
                               axis=1).astype(np.uint16))
    make = via_tiffcp(["-c", "packbits"])
    groups["PackBits runs"] = [("tiffcp -c packbits 8-bit, runs around 128 bytes", [(a, 8, make, None) for a in runs])]
    return groups


# libtiff's encoder swaps the samples of a big-endian file before it codes
# them, and its decoder does not swap them back; what is checked is that we
# read what libtiff reads.
FLOAT_LAYOUTS = (["-c", "zip:3"], ["-c", "zip:3", "-t"], ["-c", "lzw:3", "-r", "5"], ["-c", "zip:3", "-B"],
                 ["-8", "-c", "zip:3", "-t", "-w", "16", "-l", "32"])


def refused_tiffcp(options):
    def make(path, a):
        src = path + ".src.tif"
        P.tifffile_slice(src, a, 8)
        P.tiffcp(src, path, options)
        P.remove(src)
    return make


def refused_pil(mode, compression=None):
    return lambda path, a: P.pil_slice(path, a, mode, compression)


REFUSALS = (
    ("PIL RGB", refused_pil("RGB"), "bad photometric interpretation."),
    ("PIL LA (two samples per pixel)", refused_pil("LA"), "bad samples per pixel."),
    ("PIL I (32-bit integer)", refused_pil("I"), "bad bits per sample."),
    ("PIL 1-bit CCITT group 4", lambda path, a: P.pil_slice(path, a % 2, "1", "group4"),
     "unknown image compression method."),
    ("tiffcp -c jpeg", refused_tiffcp(["-c", "jpeg"]), "unknown image compression method."),
)


class Writers(checks.ToolCase):
    """Each case a group of cells, each cell a subtest: the slices made (a
    writer that is missing skips the cell), then each tool a subtest."""
    programs = ("shrinkvol", "turnvol", "blurvol")
    modules = ("numpy", "tifffile")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # One generator for the whole table, so each cell's samples do not
        # depend on which group runs.
        cls.groups = cell_table(np.random.default_rng(20240607))

    def check_group(self, group):
        for index, (name, slices) in enumerate(self.groups[group]):
            with self.subTest(cell=name):
                self.check_cell(self.path(f"c{index}"), slices)

    def check_cell(self, work, slices):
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
                self.assertTrue(np.array_equal(decoded, a), f"producer: libtiff does not decode {fname} to its samples")
                # Our end-of-strip check reads the code after the last one at
                # the width in force, finds libtiff's closing clear code there
                # with the end code's bytes still unread, and warns as documented.
                warnings += R.lzw_strips_closed_by_clear(path) * f"in/{fname} : LZW too many code (warning).\n"
                # A file of several images is read as its first; the probe says so.
                with tifffile.TiffFile(path) as tif:
                    if len(tif.pages) > 1:
                        first_image_only += (f"in/{fname} : only the first image is read; give the file itself as "
                                             "orgDir to read every image (warning).\n")
        except P.Unavailable as e:
            self.skipTest(str(e))
        except (P.ProducerError, ValueError) as e:
            self.fail(f"producer: {e}")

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
        for tool, args, outputs, want_desc in (
                ("shrinkvol", ["1", "sh"], [f"sh/{n}" for n in numbered], none),
                ("turnvol", ["+x", "+y", "+z", "tv"], [f"tv/{n}" for n in numbered], none),
                ("blurvol", ["0", "bl"], [f"bl/{n}" for n in names], [d for *_, d in slices])):
            with self.subTest(tool=tool):
                self.assertEqual(self.outcome(tool, "in", listing, *args, cwd=work), (0, "", warnings))
                for z, output in enumerate(outputs):
                    path = os.path.join(work, output)
                    self.assertTrue(os.path.exists(path), f"{output} missing")
                    try:
                        samples, got_bits, desc = R.read_slice(path)
                    except P.Unavailable as e:
                        self.skipTest(str(e))
                    except ValueError as e:
                        self.fail(f"{output} unreadable: {e}")
                    self.assertEqual(got_bits, bits, f"{output}: bits")
                    self.assertEqual(desc, want_desc[z], f"{output}: description")
                    self.assertEqual(differences(samples, volume[z]), "", output)

    def test_tiffcp_compressions_byte_and_fill_orders(self):
        self.check_group("compressions")

    def test_tiffcp_deflate_tiles_bigtiff(self):
        self.check_group("containers")

    def test_tifffile_deflate_tiles_bigtiff(self):
        self.check_group("tifffile containers")

    def test_tiffcp_odd_depths_and_strip_lengths(self):
        self.check_group("odd depths and strips")

    def test_tifffile_byte_orders_and_strips(self):
        self.check_group("tifffile strips")

    def test_pil(self):
        self.check_group("PIL")

    def test_mixed_stacks(self):
        self.check_group("mixed")

    def test_lzw_strips_around_code_width_changes(self):
        self.check_group("LZW code widths")

    def test_packbits_runs_around_128_bytes(self):
        self.check_group("PackBits runs")

    def test_float_predictor_read_as_libtiff_reads_it(self):
        # A float32 slice through tiffcp with the floating-point predictor
        # (Predictor 3): turnvol +x +y +z must give back every bit of what
        # libtiff decodes from it (tiffcp -c none).
        rng = np.random.default_rng(20240608)
        for index, options in enumerate(FLOAT_LAYOUTS):
            with self.subTest(cell=f"tiffcp {' '.join(options)} float32"):
                work = self.path(f"f{index}")
                os.makedirs(os.path.join(work, "in"))
                os.makedirs(os.path.join(work, "out"))
                a = (rng.random((37, 45)) * 2000 - 500).astype(np.float32)
                src, path, ref = (os.path.join(work, n) for n in ("src.tif", "in/s.tif", "ref.tif"))
                tifffile.imwrite(src, a, photometric="minisblack", metadata=None)
                try:
                    P.tiffcp(src, path, options)
                    P.tiffcp(path, ref, ["-c", "none"])
                except P.Unavailable as e:
                    self.skipTest(str(e))
                except P.ProducerError as e:
                    self.fail(f"producer: {e}")
                want = tifffile.imread(ref).view(np.uint32)
                self.assertEqual(self.outcome("turnvol", "in", "-s.tif", "+x", "+y", "+z", "out", cwd=work),
                                 (0, "", ""))
                got = tifffile.imread(os.path.join(work, "out", "0.tif")).view(np.uint32)
                self.assertTrue(np.array_equal(got, want), "turnvol output differs from libtiff's decode")

    def test_refused_files_get_the_readers_message(self):
        # Refused on purpose: every tool ends with the reader's own message
        # for that file and writes nothing.
        rng = np.random.default_rng(20240609)
        for index, (name, make, message) in enumerate(REFUSALS):
            with self.subTest(cell=name):
                work = self.path(f"r{index}")
                os.makedirs(os.path.join(work, "in"))
                os.makedirs(os.path.join(work, "out"))
                try:
                    make(os.path.join(work, "in", "bad.tif"), rng.integers(0, 256, size=(32, 40)).astype(np.uint16))
                except P.Unavailable as e:
                    self.skipTest(str(e))
                except P.ProducerError as e:
                    self.fail(f"producer: {e}")
                for tool, args in (("shrinkvol", ["1"]), ("turnvol", ["+x", "+y", "+z"]), ("blurvol", ["1"])):
                    with self.subTest(tool=tool):
                        self.assertEqual(self.outcome(tool, "in", "-bad.tif", *args, "out", cwd=work)[::2],
                                         (1, f"in/bad.tif : {message}\n"))
                        self.assertEqual(os.listdir(os.path.join(work, "out")), [], "wrote output")


checks.main()
