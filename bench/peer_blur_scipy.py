#!/usr/bin/env python3
"""Peer of blurvol with scipy: scipy.ndimage.gaussian_filter on the stack.

    peer_blur_scipy.py RADIUS BIAS IN_DIR OUT_DIR

blurvol's kernel exp(-d^2 / r^2) is a Gaussian of sigma r / sqrt(2). To do the
same job, the stack minus the bias is zero-padded to powers of two and
filtered with wrap-around (blurvol's circular smoothing), in float32 as a user
would hold a large volume; scipy's default truncation at 4 sigma is kept.
Slices are read and written with tifffile, uncompressed, each under its input
name with its description, clamped and rounded half up.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from python_needs import need  # noqa: E402

np, tifffile, _ = need('numpy', 'tifffile', 'scipy')
from scipy import ndimage  # noqa: E402


def pow2(n):
    p = 1
    while p < n:
        p *= 2
    return p


def main(argv):
    if len(argv) != 4:
        sys.exit('usage: peer_blur_scipy.py RADIUS BIAS IN_DIR OUT_DIR')
    radius, bias = float(argv[0]), float(argv[1])
    in_dir, out_dir = argv[2], argv[3]
    names = sorted(n for n in os.listdir(in_dir) if n.endswith('.tif'))
    descriptions = []
    slices = []
    bits = 16
    for name in names:
        with tifffile.TiffFile(os.path.join(in_dir, name)) as tif:
            page = tif.pages[0]
            bits = page.bitspersample
            tag = page.tags.get('ImageDescription')
            descriptions.append(tag.value if tag is not None else None)
            slices.append(page.asarray())
    n, h, w = len(slices), slices[0].shape[0], slices[0].shape[1]
    volume = np.zeros((pow2(n), pow2(h), pow2(w)), dtype=np.float32)
    for z, s in enumerate(slices):
        volume[z, :h, :w] = s.astype(np.float32) - np.float32(bias)
    del slices
    ndimage.gaussian_filter(volume, radius / np.sqrt(2.0), output=volume, mode='wrap')
    maxval = float((1 << bits) - 1)
    dtype = np.uint16 if bits > 8 else np.uint8
    for z, name in enumerate(names):
        v = volume[z, :h, :w].astype(np.float64) + bias
        out = np.floor(np.clip(v, 0.0, maxval) + 0.5)
        out[v > maxval] = maxval
        tifffile.imwrite(os.path.join(out_dir, name), out.astype(dtype), description=descriptions[z],
                         metadata=None)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
