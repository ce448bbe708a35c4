"""shrinkvol against a numpy oracle written from its documented behaviour.

Each output voxel is the mean of its Bx x By x Bz block over the voxels the
block really holds inside the stack extents (zeros around a smaller slice
count, nothing beyond the last column, row or slice does), rounded with halves
going up: in integers, (2 x sum + count) // (2 x count). Output slices are
numbered from 0, zero-filled to the digits of the last index, at the largest
bit depth of the stack, with no description. Slices come from tifffile and,
at 12 bits, from the plain baseline writer, read back by tifffile or libtiff.
"""
import os

import checks
from realworld import producers as P
from realworld import readers as R
from realworld import stacks
from realworld.harness import differences

np = checks.optional("numpy")


def block_means(volume, bx, by, bz):
    """(output slices, rows, columns) of rounded block means; volume is (z, y, x)."""
    n, h, w = volume.shape
    shape = (-(-n // bz) * bz, -(-h // by) * by, -(-w // bx) * bx)
    sums = np.zeros(shape, dtype=np.int64)
    held = np.zeros(shape, dtype=np.int64)
    sums[:n, :h, :w] = volume
    held[:n, :h, :w] = 1
    grid = (shape[0] // bz, bz, shape[1] // by, by, shape[2] // bx, bx)
    total = sums.reshape(grid).sum(axis=(1, 3, 5))
    count = held.reshape(grid).sum(axis=(1, 3, 5))
    return (2 * total + count) // (2 * count)


class BlockMeans(checks.ToolCase):
    programs = ("shrinkvol",)
    modules = ("numpy", "tifffile")

    def check_blocks(self, seed, layout, max_bits, block_arguments):
        """One stack of slices (rows, cols, bits) shrunk by each of
        `block_arguments` (as given on the command line)."""
        rng = np.random.default_rng(seed)
        os.makedirs(self.path("stack"))
        slices = [stacks.random_slice(rng, h, w, b) for h, w, b in layout]
        try:
            listing = stacks.write_stack(self.path("stack"), slices, [b for _, _, b in layout])
        except P.Unavailable as e:
            self.skipTest(str(e))
        volume = stacks.padded_volume(slices)
        for index, blocks in enumerate(block_arguments):
            with self.subTest(blocks=" ".join(blocks)):
                out = self.path(f"out{index}")
                os.makedirs(out)
                self.assertEqual(self.outcome("shrinkvol", "stack", listing, *blocks, out), (0, "", ""))
                bx, by, bz = (int(b) for b in (blocks * 3 if len(blocks) == 1 else blocks))
                want = block_means(volume, bx, by, bz)
                digits = len(str(len(want) - 1))
                names = [f"{k:0{digits}d}.tif" for k in range(len(want))]
                self.assertEqual(sorted(os.listdir(out)), sorted(names), "output names")
                for k, name in enumerate(names):
                    with self.subTest(output=name):
                        try:
                            samples, bits, desc = R.read_slice(os.path.join(out, name))
                        except P.Unavailable as e:
                            self.skipTest(str(e))
                        self.assertEqual((bits, desc), (max_bits, None), "bits and description")
                        self.assertEqual(differences(samples.astype(np.int64), want[k]), "")

    def test_mixed_8_and_16_bits_one_slice_smaller(self):
        self.check_blocks(4242, [(17, 23, 8), (15, 20, 16), (17, 23, 8)], 16,
                          [["1"], ["2"], ["3", "2", "2"], ["5", "4", "3"], ["23", "17", "3"], ["40", "1", "40"]])

    def test_eleven_12_bit_slices(self):
        self.check_blocks(4243, [(6, 5, 12)] * 11, 12, [["1"], ["2", "3", "4"], ["1", "1", "10"]])

    def test_1_bit(self):
        self.check_blocks(4244, [(9, 9, 1)] * 4, 1, [["2"], ["3", "3", "1"], ["2", "1", "3"]])


checks.main()
