"""turnvol as a process: directory, single-slice and interactive mode (request
lines over a pipe), a fault's stderr and status, and the history log.

The expected slices come from numpy: the padded volume transposed to the
(dAxis, vAxis, hAxis) order and flipped along every negative token.
"""
import os

import checks

np = checks.optional("numpy")
tifffile = checks.optional("tifffile")


def expected(volume, triple):
    numpy_axis = {"x": 2, "y": 1, "z": 0}
    h, v, d = (numpy_axis[t[1].lower()] for t in triple)
    out = np.transpose(volume, (d, v, h))
    for k, token in enumerate((triple[2], triple[1], triple[0])):
        if token[0] == "-":
            out = np.flip(out, axis=k)
    return out


class Modes(checks.ToolCase):
    programs = ("turnvol",)
    modules = ("numpy", "tifffile")

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("in"))
        rng = np.random.default_rng(7)
        # Three slices of different sizes and depths; the stack is 9 x 7 x 3 at 16 bits.
        slices = [
            rng.integers(0, 256, size=(7, 9), dtype=np.uint8),
            rng.integers(0, 65536, size=(5, 6), dtype=np.uint16),
            rng.integers(0, 256, size=(7, 4), dtype=np.uint8),
        ]
        self.volume = np.zeros((3, 7, 9), dtype=np.uint16)
        names = []
        for z, s in enumerate(slices):
            name = f"s{z}.tif"
            tifffile.imwrite(self.path("in", name), s)
            self.volume[z, : s.shape[0], : s.shape[1]] = s
            names.append(name)
        self.name_list = "-" + " ".join(names)

    def turnvol(self, *args, requests=None):
        return self.run_program("turnvol", "in", self.name_list, *args, input=requests, text=True)

    def assertSlice(self, name, want):
        with tifffile.TiffFile(self.path(name)) as tif:
            page = tif.pages[0]
            self.assertEqual(page.bitspersample, 16, name)
            self.assertNotIn("ImageDescription", page.tags, name)
            self.assertTrue(np.array_equal(page.asarray(), want), name)

    def test_directory_mode(self):
        # 9 output slices (one per column), names 0.tif..8.tif.
        os.mkdir(self.path("out"))
        triple = ("+y", "-z", "-x")
        r = self.turnvol(*triple, "out")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(sorted(os.listdir(self.path("out"))), sorted(f"{s}.tif" for s in range(9)))
        want = expected(self.volume, triple)
        for s in range(9):
            self.assertSlice(os.path.join("out", f"{s}.tif"), want[s])

    def test_single_slice_mode(self):
        triple = ("-x", "+z", "+y")
        r = self.turnvol(*triple, "4", "one.tif")
        self.assertEqual(r.returncode, 0, r)
        self.assertSlice("one.tif", expected(self.volume, triple)[4])

    def test_interactive_mode(self):
        # Two good lines over a pipe, then the end of the input.
        r = self.turnvol(requests="+x +y -z 0 a.tif\n-z -y +x 8 b.tif\n")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertSlice("a.tif", self.volume[2])
        self.assertSlice("b.tif", expected(self.volume, ("-z", "-y", "+x"))[8])

    def test_interactive_fault(self):
        # The message, the line, status 1.
        r = self.turnvol(requests="+x +y +z 3 c.tif\n")
        self.assertEqual((r.returncode, r.stderr), (1, "bad slice number :\n+x +y +z 3 c.tif\n"))

    def test_history_log(self):
        # One line for each run in every mode; none for the run that failed.
        os.mkdir(self.path("out"))
        self.turnvol("+y", "-z", "-x", "out")
        self.turnvol("-x", "+z", "+y", "4", "one.tif")
        self.turnvol(requests="+x +y +z 0 a.tif\n")
        self.run_program("turnvol", "in", "-nothing.tif", "+x", "+y", "+z", "out")
        with open(self.path("cmd-hst.log")) as log:
            lines = log.read().split("\n")
        turnvol = self.program["turnvol"]
        self.assertEqual(lines, [f"{turnvol} in {self.name_list} +y -z -x out ",
                                 f"{turnvol} in {self.name_list} -x +z +y 4 one.tif ",
                                 f"{turnvol} in {self.name_list} ",
                                 ""])


checks.main()
