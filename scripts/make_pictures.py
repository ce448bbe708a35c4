#!/usr/bin/env python3
"""Draw the README's pictures from the outputs of scripts/demo.

    python3 scripts/make_pictures.py [DEMO_OUT] [DOCS_DIR]

DEMO_OUT defaults to ./demo-out, DOCS_DIR to ./docs. Writes small grey PNGs:
the middle slice of the 16-bit phantom before and after blurvol, the middle
XZ and YZ views turnvol made, and the middle slice shrinkvol made (at the
same scale, so it shows at half the size). Every picture uses the phantom's
own grey range, so brightness can be compared between them. Rerun it after
the demo whenever the outputs change; the pictures are never edited by hand.
Needs numpy and PIL (Debian: python3-numpy, python3-pil).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_needs import need  # noqa: E402

np, _ = need('numpy', 'PIL')
from PIL import Image  # noqa: E402

SCALE = 2  # the phantom is 96 x 80: drawn at twice its size, pixels kept square

# (picture, demo output, what it shows)
PICTURES = [
    ('demo-slice.png', 'stack16/slice_012.tif', 'input slice 12'),
    ('demo-blurred.png', 'blur/slice_012.tif', 'slice 12 after blurvol'),
    ('demo-xz.png', 'xz/40.tif', 'XZ view (turnvol +x +z +y), y = 40'),
    ('demo-yz.png', 'yz/48.tif', 'YZ view (turnvol +y +z -x), x = 47'),
    ('demo-shrunk.png', 'shrink/06.tif', 'slice 6 after shrinkvol 2'),
]


def read_slice(path):
    """A slice as the tools write it: one grey channel, up to 16 bits."""
    with Image.open(path) as image:
        return np.array(image, dtype=np.float64)


def grey_range(stack_dir):
    lo, hi = np.inf, -np.inf
    for name in sorted(os.listdir(stack_dir)):
        samples = read_slice(os.path.join(stack_dir, name))
        lo, hi = min(lo, samples.min()), max(hi, samples.max())
    return lo, hi


def draw(samples, lo, hi, path):
    grey = np.clip((samples - lo) / max(hi - lo, 1.0) * 255.0 + 0.5, 0, 255).astype(np.uint8)
    grey = np.repeat(np.repeat(grey, SCALE, axis=0), SCALE, axis=1)
    Image.fromarray(grey, mode='L').save(path, optimize=False)


def main(argv):
    demo_out = argv[1] if len(argv) > 1 else 'demo-out'
    docs = argv[2] if len(argv) > 2 else 'docs'
    missing = [src for _, src, _ in PICTURES if not os.path.exists(os.path.join(demo_out, src))]
    if missing:
        print('make_pictures: %s missing in %s; run scripts/demo first' % (', '.join(missing), demo_out),
              file=sys.stderr)
        return 1
    lo, hi = grey_range(os.path.join(demo_out, 'stack16'))
    for picture, src, what in PICTURES:
        draw(read_slice(os.path.join(demo_out, src)), lo, hi, os.path.join(docs, picture))
        print('%s: %s' % (os.path.join(docs, picture), what))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
