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
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from realworld import harness  # noqa: E402

np, = harness.require_modules(("numpy", "python3-numpy"))
from realworld import producers as P  # noqa: E402
from realworld import readers as R  # noqa: E402
from realworld import stacks  # noqa: E402

SHRINKVOL, = harness.require_programs("SHRINKVOL")
report = harness.Report("realworld shrinkvol oracle")
rng = np.random.default_rng(4242)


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


# (stack, slice shapes (rows, cols) and depths, block arguments as given on the command line)
STACKS = {
    "mixed 8/16-bit, one slice smaller": ([(17, 23, 8), (15, 20, 16), (17, 23, 8)], 16),
    "eleven 12-bit slices": ([(6, 5, 12)] * 11, 12),
    "1-bit": ([(9, 9, 1)] * 4, 1),
}
CASES = (
    ("mixed 8/16-bit, one slice smaller", ["1"]),
    ("mixed 8/16-bit, one slice smaller", ["2"]),
    ("mixed 8/16-bit, one slice smaller", ["3", "2", "2"]),
    ("mixed 8/16-bit, one slice smaller", ["5", "4", "3"]),
    ("mixed 8/16-bit, one slice smaller", ["23", "17", "3"]),
    ("mixed 8/16-bit, one slice smaller", ["40", "1", "40"]),
    ("eleven 12-bit slices", ["1"]),
    ("eleven 12-bit slices", ["2", "3", "4"]),
    ("eleven 12-bit slices", ["1", "1", "10"]),
    ("1-bit", ["2"]),
    ("1-bit", ["3", "3", "1"]),
    ("1-bit", ["2", "1", "3"]),
)

with tempfile.TemporaryDirectory() as tmp:
    made = {}
    for name, (layout, max_bits) in STACKS.items():
        directory = os.path.join(tmp, f"stack{len(made)}")
        os.makedirs(directory)
        slices = [stacks.random_slice(rng, h, w, b) for h, w, b in layout]
        try:
            listing = stacks.write_stack(directory, slices, [b for _, _, b in layout])
        except P.Unavailable as e:
            harness.skip_now(str(e))
        made[name] = (directory, listing, stacks.padded_volume(slices), max_bits)

    for index, (name, blocks) in enumerate(CASES):
        report.cells += 1
        cell = f"{name}, blocks {' '.join(blocks)}"
        directory, listing, volume, max_bits = made[name]
        out = os.path.join(tmp, f"out{index}")
        os.makedirs(out)
        r = harness.run([SHRINKVOL, directory, listing, *blocks, out], cwd=tmp)
        if not report.check(cell, (r.status, r.out, r.err) == (0, "", ""), f"shrinkvol: {r}"):
            continue
        bx, by, bz = (int(b) for b in blocks * 3) if len(blocks) == 1 else (int(b) for b in blocks)
        want = block_means(volume, bx, by, bz)
        digits = len(str(len(want) - 1))
        names = [f"{k:0{digits}d}.tif" for k in range(len(want))]
        report.check(cell, sorted(os.listdir(out)) == sorted(names), f"output names {sorted(os.listdir(out))}")
        for k, fname in enumerate(names):
            try:
                samples, bits, desc = R.read_slice(os.path.join(out, fname))
            except P.Unavailable as e:
                report.skip(cell, str(e))
                continue
            except (OSError, ValueError) as e:
                report.check(cell, False, f"{fname} unreadable: {e}")
                continue
            report.check(cell, (bits, desc) == (max_bits, None), f"{fname}: {bits} bits, description {desc!r}")
            diff = harness.differences(samples.astype(np.int64), want[k])
            report.check(cell, not diff, f"{fname}: {diff}")
report.finish()
