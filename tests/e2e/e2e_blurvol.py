"""blurvol as a process on a tiny stack: exit statuses, output files read back
with an independent TIFF reader, the smoothing against a numpy model of the
padded circular Gaussian, and the command history log."""
import os

import checks

np = checks.optional("numpy")
tifffile = checks.optional("tifffile")

NAMES = ["a.tif", "b.tif", "c.tif"]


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


class Smoothing(checks.ToolCase):
    programs = ("blurvol",)
    modules = ("numpy", "tifffile")

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("in"))
        os.mkdir(self.path("out"))
        self.stack = np.random.default_rng(3).integers(0, 4096, size=(3, 5, 7), dtype=np.uint16)
        for name, sl in zip(NAMES, self.stack):
            tifffile.imwrite(self.path("in", name), sl, description="slice " + name)
        with open(self.path("names.txt"), "w") as f:
            f.write("\n".join(NAMES) + "\n")

    def blurvol(self, *args):
        return self.outcome("blurvol", "in", "names.txt", *args)

    def test_radius_zero_gives_back_the_slices(self):
        # Under their own names and with their own descriptions.
        self.assertEqual(self.blurvol("0", "out"), (0, "", ""))
        for name, sl in zip(NAMES, self.stack):
            with self.subTest(slice=name), tifffile.TiffFile(self.path("out", name)) as t:
                page = t.pages[0]
                self.assertTrue(np.array_equal(page.asarray(), sl))
                self.assertEqual(page.description, "slice " + name)

    def test_smoothing_with_a_bias_matches_the_model(self):
        # The program keeps its spectra in single precision, so a sample may
        # differ by one.
        status, _, err = self.blurvol("1.5", "1000", "out")
        self.assertEqual((status, err), (0, ""))
        got = np.stack([tifffile.imread(self.path("out", n)) for n in NAMES])
        want = model(self.stack.astype(np.float64), 1.5, 1000.0, 12)
        self.assertLessEqual(np.abs(got.astype(np.int64) - want.astype(np.int64)).max(), 1)

    def test_faults_one_line_status_1_nothing_logged(self):
        for args, err in ((["-1", "out"], "bad Gaussian radius.\n"),
                          (["1"], "usage : blurvol orgDir nameFile radius {bias} newDir\n")):
            with self.subTest(args=args):
                self.assertEqual(self.blurvol(*args)[::2], (1, err))
        self.assertFalse(os.path.exists(self.path("cmd-hst.log")))

    def test_history_log(self):
        # One line for each finished run, none for the fault between them.
        self.blurvol("0", "out")
        self.blurvol("-1", "out")
        self.blurvol("1.5", "1000", "out")
        with open(self.path("cmd-hst.log")) as f:
            log = f.read()
        blurvol = self.program["blurvol"]
        self.assertEqual(log, f"{blurvol} in names.txt 0 out \n{blurvol} in names.txt 1.5 1000 out \n")


checks.main()
