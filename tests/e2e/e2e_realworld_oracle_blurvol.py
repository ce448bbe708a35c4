"""blurvol against a numpy FFT oracle written from its documented behaviour.

The oracle: subtract the bias from every sample of every slice, place each
slice at the origin of a zero volume whose sides are the next powers of two of
the stack extents, multiply its 3-D spectrum by
exp(-(pi^2 r^2)(fx^2 + fy^2 + fz^2)) with f = 0.5 - |0.5 - k / L| cycles per
voxel, transform back, add the bias, keep the first N x H x W voxels, clamp
to [0, 2^maxBits - 1] and round halves up.

blurvol keeps its spectra in single precision between passes, so its value
before rounding may differ from the double-precision oracle by about 1e-7 of
the data range (measured: below 0.006 grey levels at 16 bits for stacks of
this size). So every sample must be within one grey level, and equal where
the oracle's value lies farther than 1e-6 of the range from a rounding
boundary k + 0.5. With radius 0 every gain is 1 and that error is far below
half a grey level, so the result must be the input exactly, with the border
around smaller slices at the bias rounded (and clamped).
"""
import os

import checks
from realworld import producers as P
from realworld import readers as R
from realworld import stacks
from realworld.harness import differences

np = checks.optional("numpy")


def next_power_of_two(n):
    p = 1
    while p < n:
        p *= 2
    return p


def wrapped_frequency(length):
    return 0.5 - np.abs(0.5 - np.arange(length) / length)


def smoothed(slices, radius, bias, max_bits):
    """(value before rounding, expected samples), each (N, H, W)."""
    n = len(slices)
    h = max(a.shape[0] for a in slices)
    w = max(a.shape[1] for a in slices)
    nz, ny, nx = next_power_of_two(n), next_power_of_two(h), next_power_of_two(w)
    padded = np.zeros((nz, ny, nx))
    for z, a in enumerate(slices):
        padded[z, : a.shape[0], : a.shape[1]] = a - bias
    fz, fy, fx = wrapped_frequency(nz), wrapped_frequency(ny), wrapped_frequency(nx)
    f2 = fz[:, None, None] ** 2 + fy[None, :, None] ** 2 + fx[None, None, :] ** 2
    gain = np.exp(-(np.pi ** 2 * radius ** 2) * f2)
    value = bias + np.fft.ifftn(np.fft.fftn(padded) * gain).real[:n, :h, :w]
    top = (1 << max_bits) - 1
    return value, np.clip(np.floor(value + 0.5), 0, top).astype(np.int64)


def make_slices(rng, layout, extremes):
    """Random slices, or with `extremes` only the two ends of each slice's
    range, so that ringing pushes values past them and clamping matters."""
    out = []
    for h, w, b in layout:
        if extremes:
            out.append(rng.choice(np.array([0, (1 << b) - 1], dtype=np.uint16), size=(h, w)))
        else:
            out.append(stacks.random_slice(rng, h, w, b))
    return out


# Slices (rows, cols, bits) of the cases.
MIXED = [(12, 10, 16), (9, 7, 16), (12, 10, 16)]


class Oracle(checks.ToolCase):
    programs = ("blurvol",)
    modules = ("numpy", "tifffile")

    def check_cases(self, seed, cases):
        """Each case (name, slices, radius, bias, extremes only) a stack of
        its own through blurvol, against the oracle."""
        rng = np.random.default_rng(seed)
        for index, (name, layout, radius, bias, extremes) in enumerate(cases):
            with self.subTest(case=f"{name} (radius {radius}, bias {bias})"):
                slices = make_slices(rng, layout, extremes)
                max_bits = max(b for _, _, b in layout)
                directory = self.path(f"in{index}")
                out = self.path(f"out{index}")
                os.makedirs(directory)
                os.makedirs(out)
                try:
                    listing = stacks.write_stack(directory, slices, [b for _, _, b in layout])
                except P.Unavailable as e:
                    self.skipTest(str(e))
                self.assertEqual(self.outcome("blurvol", directory, listing, radius, bias, out), (0, "", ""))
                value, want = smoothed(slices, float(radius), float(bias), max_bits)
                if float(radius) == 0:
                    inside = np.zeros(want.shape, dtype=bool)
                    for z, a in enumerate(slices):
                        inside[z, : a.shape[0], : a.shape[1]] = True
                    border = np.clip(np.floor(float(bias) + 0.5), 0, (1 << max_bits) - 1)
                    self.assertTrue(np.array_equal(want, np.where(inside, stacks.padded_volume(slices), border)),
                                    "oracle: radius 0 is not the identity (test fault)")
                margin = 1e-6 * ((1 << max_bits) + abs(float(bias)))
                near_tie = np.abs(value - np.floor(value) - 0.5) <= margin
                for z in range(len(slices)):
                    with self.subTest(output=f"s{z}.tif"):
                        try:
                            samples, got_bits, desc = R.read_slice(os.path.join(out, f"s{z}.tif"))
                        except P.Unavailable as e:
                            self.skipTest(str(e))
                        self.assertEqual(got_bits, max_bits, "bits")
                        got = samples.astype(np.int64)
                        self.assertEqual(got.shape, want[z].shape, "shape")
                        self.assertLessEqual(int(np.abs(got - want[z]).max()), 1, "grey levels off")
                        must_equal = ~near_tie[z] | (float(radius) == 0)
                        self.assertEqual(differences(np.where(must_equal, got, 0), np.where(must_equal, want[z], 0)),
                                         "", "away from rounding ties")

    def test_smoothing_within_a_grey_level(self):
        self.check_cases(1955, [
            ("16-bit, one slice smaller", MIXED, "1.5", "0", False),
            ("16-bit, bias 1000", MIXED, "2.5", "1000", False),
            ("16-bit, fractional bias", MIXED, "0.8", "12.75", False),
            ("8-bit, only 0 and 255 (clamping)", [(10, 13, 8)] * 3, "0.6", "0", True),
            ("one 8-bit slice, width 16 (wraps in x)", [(5, 16, 8)], "1", "0", False),
            ("12-bit, five slices", [(6, 9, 12)] * 5, "1.2", "2048", False),
            ("1-bit", [(8, 8, 1)] * 2, "0.9", "0", False),
        ])

    def test_radius_zero_gives_back_the_stack(self):
        # The border around smaller slices at the bias rounded and clamped.
        self.check_cases(1956, [
            ("mixed 8 and 16 bits, radius 0", [(12, 10, 8), (9, 7, 16)], "0", "0", False),
            ("radius 0, bias 100.25 around the smaller slice", MIXED, "0", "100.25", False),
            ("radius 0, bias -3 clamps the border to 0", [(6, 6, 8), (4, 5, 8)], "0", "-3", False),
            ("radius 0, bias 300 clamps the border to 255", [(6, 6, 8), (4, 5, 8)], "0", "300", False),
        ])


checks.main()
