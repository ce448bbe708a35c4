"""Signed and float stacks through the three stack tools as processes, against
independent oracles: slices written by tifffile (int8, int16, float32, and a
big-endian float32 sequence as ImageJ saves one), numpy references (exact
transposes, exact integer block means, float32 of numpy's float64 block mean,
a numpy FFT model of the smoothing), outputs read back by tifffile and checked
by tiffinfo for their type; threads and bounded runs give the same bytes; the
workflow's sizing counts the bytes a sample of each stack takes."""
import os
import subprocess

import checks
import sizing  # the workflow's memory per sample

np = checks.optional("numpy")
tifffile = checks.optional("tifffile")


def write_stack(folder, slices, byteorder="<", description=None):
    """Slice z as folder/s<z>.tif; returns the names in stack order."""
    return checks.write_stack(folder, slices, byteorder=byteorder, photometric="minisblack", metadata=None,
                              description=description)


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


# --- the stacks ---------------------------------------------------------------

# Large enough for bounded runs within a budget a fraction of the stack's.
SHAPES = [(33, 40), (30, 37), (33, 40), (28, 40), (33, 39), (33, 40), (33, 40), (33, 40), (31, 40), (33, 40)]


def int16_stack(rng):
    slices = [rng.integers(-32768, 32768, size=s, dtype=np.int16) for s in SHAPES]
    slices[0][0, :4] = [-32768, 32767, -1, 0]
    return slices


def int8_stack(rng):
    slices = [rng.integers(-128, 128, size=s, dtype=np.int8) for s in SHAPES[:6]]
    slices[1][0, :3] = [-128, 127, -1]
    return slices


def mixed_signed_stack(rng):
    """Signed 8- and 16-bit slices mix: 8-bit values held at 16 bits."""
    return [rng.integers(-128, 128, size=(24, 30), dtype=np.int8),
            rng.integers(-3000, 3000, size=(24, 30), dtype=np.int16),
            rng.integers(-128, 128, size=(20, 30), dtype=np.int8),
            rng.integers(-128, 128, size=(24, 29), dtype=np.int8)]


def float_stack(rng, specials=True):
    slices = [(rng.standard_normal(s) * 1000).astype(np.float32) for s in SHAPES]
    if specials:
        slices[0][0, :5] = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-42], dtype=np.float32)
        # A NaN with a payload of its own.
        slices[2].view(np.uint32)[1, 1] = 0x7FC0ABCD
    return slices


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


class _Samples(checks.ToolCase):
    programs = ("blurvol", "turnvol", "shrinkvol")
    modules = ("numpy", "tifffile")

    def setUp(self):
        super().setUp()
        self.rng = np.random.default_rng(23)

    def run_tool(self, tool, *args, cwd, **settings):
        p = self.run_program(tool, *args, cwd=cwd, env=dict(os.environ, **settings))
        return p.returncode, p.stderr.decode()


class Turnvol(_Samples):
    """Exact transposes, threads and bounded runs alike."""

    def moves_samples(self, slices, dtype, byteorder="<"):
        base = self.tmp
        write_stack(self.path("in"), slices, byteorder)
        volume = padded(slices, dtype)  # (z, y, x)
        cell = 4 if dtype == np.float32 else 2
        self.assertEqual(sizing.stack_sample_bytes(self.path("in")), cell, "the bytes a sample the workflow asks for")
        bounded = str(cell * volume.size // 2)
        for triple, expected in ((("+y", "+z", "+x"), volume.transpose(2, 0, 1)),
                                 (("-x", "-z", "+y"), volume[::-1, :, ::-1].transpose(1, 0, 2)),
                                 (("+x", "+y", "-z"), volume[::-1])):
            for settings in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": bounded},
                             {"SLICETOOLS_MEMORY": bounded, "SLICETOOLS_THREADS": "2"}):
                with self.subTest(triple=" ".join(triple), **settings):
                    checks.fresh(self.path("out"))
                    self.assertEqual(self.run_tool("turnvol", "in", "-", *triple, "out", cwd=base, **settings), (0, ""))
                    names, got = read_outputs(self.path("out"))
                    self.assertEqual(len(got), expected.shape[0], "slice count")
                    self.assertTrue(all(same_bits(g, e) for g, e in zip(got, expected)),
                                    "samples are not the numpy transpose")
        # Single-slice mode, in memory and bounded.
        for settings in ({}, {"SLICETOOLS_MEMORY": bounded}):
            with self.subTest("single slice", **settings):
                self.assertEqual(self.run_tool("turnvol", "in", "-", "+z", "+x", "+y", "2", "one.tif", cwd=base,
                                               **settings), (0, ""))
                self.assertTrue(same_bits(tifffile.imread(self.path("one.tif")), volume[:, 2, :].T))

    def test_int16(self):
        self.moves_samples(int16_stack(self.rng), np.int16)

    def test_int8(self):
        self.moves_samples(int8_stack(self.rng), np.int8)

    def test_mixed_signed(self):
        self.moves_samples(mixed_signed_stack(self.rng), np.int16)

    def test_float32(self):
        self.moves_samples(float_stack(self.rng), np.float32)

    def test_float32_big_endian(self):
        self.moves_samples(float_stack(self.rng), np.float32, byteorder=">")


class Shrinkvol(_Samples):
    """Exact integer block means, float32 of numpy's float64 mean; threads
    change no byte."""

    def means(self, slices, dtype):
        write_stack(self.path("in"), slices)
        volume = padded(slices, dtype)
        for blocks in (("2",), ("3", "2", "2"), ("1",)):
            bz, by, bx = (int(blocks[0]),) * 3 if len(blocks) == 1 else (int(blocks[2]), int(blocks[1]),
                                                                          int(blocks[0]))
            expected = block_means(volume, bz, by, bx)
            results = []
            for settings in ({}, {"SLICETOOLS_THREADS": "3"}):
                with self.subTest(blocks=" ".join(blocks), **settings):
                    out = checks.fresh(self.path("out"))
                    self.assertEqual(self.run_tool("shrinkvol", "in", "-", *blocks, "out", cwd=self.tmp, **settings),
                                     (0, ""))
                    names, got = read_outputs(out)
                    self.assertTrue(len(got) == expected.shape[0] and all(
                        same_bits(g, e) for g, e in zip(got, expected)), "means are not numpy's")
                    results.append(checks.files(out))
            self.assertTrue(len(results) == 2 and results[0] == results[1], "threads changed a byte")

    def test_int16(self):
        self.means(int16_stack(self.rng), np.int16)

    def test_int8(self):
        self.means(int8_stack(self.rng), np.int8)

    def test_mixed_signed(self):
        self.means(mixed_signed_stack(self.rng), np.int16)

    def test_float32(self):
        self.means(float_stack(self.rng), np.float32)


class Blurvol(_Samples):
    """Smoothing against a numpy FFT model; threads and a bounded run change
    no byte; names and descriptions kept."""

    def smooths(self, label, slices, dtype, bits, radius="1.5", bias="0", byteorder="<"):
        names = write_stack(self.path("in"), slices, byteorder, description="slice of " + label)
        volume = padded(slices, dtype)
        model = blur_model(slices, float(radius), float(bias))
        if dtype == np.float32:
            expected = model.astype(np.float32)
        else:
            lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
            expected = np.floor(np.clip(model, lo, hi) + 0.5)
        results = []
        for settings in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": "300K"}):
            with self.subTest(**settings):
                out = checks.fresh(self.path("out"))
                self.assertEqual(self.run_tool("blurvol", "in", "-", radius, bias, "out", cwd=self.tmp, **settings),
                                 (0, ""))
                got_names, got = read_outputs(out)
                self.assertEqual(got_names, names)
                self.assertTrue(all(g.dtype == np.dtype(dtype) and g.shape == volume.shape[1:] for g in got),
                                "type and size")
                got = np.stack(got)
                if dtype == np.float32:
                    scale = max(1.0, float(np.abs(model).max()))
                    self.assertTrue(np.all(np.abs(got.astype(np.float64) - model) <= 1e-5 * scale),
                                    "not within 1e-5 of the numpy model, largest %g" % np.abs(got - model).max())
                else:
                    self.assertTrue(np.all(np.abs(got.astype(np.int64) - expected) <= 1),
                                    "not within one unit of the numpy model, largest %g"
                                    % np.abs(got - expected).max())
                with tifffile.TiffFile(os.path.join(out, names[0])) as t:
                    self.assertEqual(t.pages[0].description, "slice of " + label, "description")
                results.append(checks.files(out))
        self.assertTrue(len(results) == 3 and results[0] == results[1] == results[2],
                        "threads or a bounded run changed a byte")

    def test_int16(self):
        self.smooths("int16", int16_stack(self.rng), np.int16, 16, radius="1.5", bias="-200")

    def test_int8(self):
        self.smooths("int8", int8_stack(self.rng), np.int8, 8, radius="0.8", bias="10")

    def test_mixed_signed(self):
        self.smooths("mixed", mixed_signed_stack(self.rng), np.int16, 16, radius="1")

    def test_float32(self):
        self.smooths("float32", float_stack(self.rng, specials=False), np.float32, 32, radius="2", bias="12.5")

    def test_float32_big_endian(self):
        self.smooths("float32_big_endian", float_stack(self.rng, specials=False), np.float32, 32, byteorder=">")

    def test_refuses_non_finite_samples(self):
        for value, name in ((np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")):
            slices = float_stack(self.rng, specials=False)
            slices[2][3, 4] = value
            base = self.path(name)
            write_stack(os.path.join(base, "in"), slices)
            os.mkdir(os.path.join(base, "out"))
            for settings in ({}, {"SLICETOOLS_THREADS": "2"}, {"SLICETOOLS_MEMORY": "300K"}):
                with self.subTest(name, **settings):
                    self.assertEqual(self.run_tool("blurvol", "in", "-", "1", "out", cwd=base, **settings),
                                     (1, "in/s02.tif : NaN or infinite sample.\n"))
                    self.assertEqual(os.listdir(os.path.join(base, "out")), [], "wrote output")
                    self.assertFalse(os.path.exists(os.path.join(base, "cmd-hst.log")), "logged")


class Refusals(_Samples):
    def test_mixed_kinds_and_unread_pairings(self):
        # Refused at the probe, naming the slice.
        cases = (
            ("unsigned then signed", [np.zeros((3, 4), np.uint16), np.zeros((3, 4), np.int16)],
             "in/s01.tif : sample format differs from the first slice.\n"),
            ("float then integer", [np.zeros((3, 4), np.float32), np.zeros((3, 4), np.float32),
                                    np.zeros((3, 4), np.uint8)],
             "in/s02.tif : sample format differs from the first slice.\n"),
            ("half floats", [np.zeros((3, 4), np.float16)], "in/s00.tif : unsupported sample format.\n"),
            ("64-bit floats", [np.zeros((3, 4), np.float64)], "in/s00.tif : bad bits per sample.\n"),
            ("32-bit integers", [np.zeros((3, 4), np.int32)], "in/s00.tif : bad bits per sample.\n"),
        )
        for label, slices, line in cases:
            base = self.path(label.replace(" ", "_"))
            write_stack(os.path.join(base, "in"), slices)
            os.mkdir(os.path.join(base, "out"))
            for tool, args in (("shrinkvol", ["2"]), ("turnvol", ["+x", "+y", "+z"]), ("blurvol", ["1"])):
                with self.subTest(label, tool=tool):
                    self.assertEqual(self.run_tool(tool, "in", "-", *args, "out", cwd=base), (1, line))
                    self.assertEqual(os.listdir(os.path.join(base, "out")), [], "wrote output")


class OutputTypes(_Samples):
    commands = ("tiffinfo",)

    def test_tiffinfo_reads_the_type(self):
        # tiffinfo reads each output without a word on standard error and
        # names its type.
        for tool, label, slices, args, sample_format, bits in (
                ("shrinkvol", "int16", int16_stack(self.rng), ["2"], "signed integer", 16),
                ("shrinkvol", "float32", float_stack(self.rng), ["2"], "IEEE floating point", 32),
                ("blurvol", "int16", int16_stack(self.rng), ["1.5", "-200"], "signed integer", 16),
                ("blurvol", "int8", int8_stack(self.rng), ["0.8", "10"], "signed integer", 8),
                ("blurvol", "float32", float_stack(self.rng, specials=False), ["2", "12.5"], "IEEE floating point",
                 32)):
            with self.subTest(tool=tool, stack=label):
                base = self.path(tool + label)
                names = write_stack(os.path.join(base, "in"), slices)
                os.mkdir(os.path.join(base, "out"))
                self.assertEqual(self.run_tool(tool, "in", "-", *args, "out", cwd=base), (0, ""))
                first = "0.tif" if tool == "shrinkvol" else names[0]
                p = subprocess.run(["tiffinfo", os.path.join(base, "out", first)], capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertIn("Bits/Sample: %d" % bits, p.stdout)
                self.assertIn("Sample Format: " + sample_format, p.stdout)


checks.main()
