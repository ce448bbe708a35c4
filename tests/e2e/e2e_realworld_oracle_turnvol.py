"""turnvol against a numpy oracle for all 48 signed axis orderings.

Documented walk: an output index n (column, row or slice) bound to a positive
token is the input coordinate n along that token's axis; bound to a negative
token it is E - 1 - n, E being the input extent along that axis. The oracle
builds every output voxel's input coordinates that way, independently of any
transpose. Each ordering runs in directory mode (every slice, numbered names);
one interactive run then asks for the last slice of every ordering. Inputs are
tifffile slices of different sizes and depths (so the zero padding shows);
outputs are read by tifffile.
"""
import itertools
import os

import checks
from realworld import producers as P
from realworld import readers as R
from realworld import stacks
from realworld.harness import differences

np = checks.optional("numpy")


def resliced(volume, tokens):
    """(output slices, rows, columns) for tokens (hAxis, vAxis, dAxis)."""
    depth, height, width = volume.shape
    extent = {"x": width, "y": height, "z": depth}
    h, v, d = tokens
    out_shape = (extent[d[1]], extent[v[1]], extent[h[1]])
    s, j, i = np.indices(out_shape)
    coordinate = {}
    for token, n in ((h, i), (v, j), (d, s)):
        coordinate[token[1]] = n if token[0] == "+" else extent[token[1]] - 1 - n
    return volume[coordinate["z"], coordinate["y"], coordinate["x"]]


ORDERINGS = [tuple(sign + axis for sign, axis in zip(signs, axes))
             for axes in itertools.permutations("xyz") for signs in itertools.product("+-", repeat=3)]


class Orderings(checks.ToolCase):
    programs = ("turnvol",)
    modules = ("numpy", "tifffile")

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("in"))
        # W = 7, H = 5, D = 4: every axis has its own extent.
        layout = [(5, 7, 16), (4, 6, 8), (5, 7, 8), (3, 7, 16)]
        rng = np.random.default_rng(48)
        slices = [stacks.random_slice(rng, h, w, b) for h, w, b in layout]
        try:
            self.listing = stacks.write_stack(self.path("in"), slices, [b for _, _, b in layout])
        except P.Unavailable as e:
            self.skipTest(str(e))
        self.volume = stacks.padded_volume(slices)

    def assertSlice(self, path, want):
        try:
            samples, bits, desc = R.read_slice(path)
        except P.Unavailable as e:
            self.skipTest(str(e))
        self.assertEqual((bits, desc), (16, None), f"{os.path.basename(path)}: bits and description")
        self.assertEqual(differences(samples.astype(np.int64), want), "", os.path.basename(path))

    def test_directory_mode_every_ordering(self):
        for index, tokens in enumerate(ORDERINGS):
            with self.subTest(" ".join(tokens)):
                out = self.path(f"out{index}")
                os.makedirs(out)
                self.assertEqual(self.outcome("turnvol", "in", self.listing, *tokens, out), (0, "", ""))
                want = resliced(self.volume, tokens)
                names = [f"{s}.tif" for s in range(len(want))]  # every extent is below 10
                self.assertEqual(sorted(os.listdir(out)), names, "output names")
                for s, name in enumerate(names):
                    self.assertSlice(os.path.join(out, name), want[s])

    def test_interactive_mode_last_slice_of_every_ordering(self):
        requests = [(tokens, len(resliced(self.volume, tokens)) - 1, f"req{index}.tif")
                    for index, tokens in enumerate(ORDERINGS)]
        lines = "".join(f"{' '.join(t)} {s} {name}\n" for t, s, name in requests)
        self.assertEqual(self.outcome("turnvol", "in", self.listing, input=lines.encode()), (0, "", ""))
        for tokens, s, name in requests:
            with self.subTest(" ".join(tokens)):
                self.assertSlice(self.path(name), resliced(self.volume, tokens)[s])


checks.main()
