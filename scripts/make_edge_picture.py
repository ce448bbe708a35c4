#!/usr/bin/env python3
"""Draw the README's picture of blurvol's edges (docs/blurvol-edges.png).

    python3 scripts/make_edge_picture.py [BUILD_DIR] [DOCS_DIR]

BUILD_DIR (default build/release, as scripts/demo leaves it) gives
make_phantom and blurvol; DOCS_DIR defaults to ./docs. The demo's phantom is
made 128 wide, a power of two, and smoothed as the demo does
(`blurvol stack - 2 9800 out`); the picture follows one row of the middle
slice across the stack's left and right edges, which blurvol's transform
joins: the last 24 columns, then the first 24. Against it, the input row and
the same Gaussian with mirrored edges (numpy, in the space domain), which is
what scripts/blur_mirrored.py gives to within a grey level. The picture is
made from the runs each time, never edited by hand.
Needs numpy and PIL (Debian: python3-numpy, python3-pil).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_needs import need  # noqa: E402

np, PIL = need('numpy', 'PIL')
from PIL import Image, ImageDraw, ImageFont  # noqa: E402

WIDTH, HEIGHT, SLICES = 128, 80, 24
RADIUS, BIAS = 2.0, 9800
ROW, SLICE = 8, 12   # a row of background, away from the ellipsoid
SIDE = 24            # columns shown on each side of the edge
LOW, HIGH, STEP = 4000, 16000, 2000  # grey levels on the vertical axis


def read_slice(path):
    with Image.open(path) as image:
        return np.array(image, dtype=np.float64)


def mirrored_gaussian(volume, radius):
    """exp(-d^2/r^2), normalised, along each axis over the volume continued
    by its mirror image (c b a | a b c)."""
    reach = int(np.ceil(5 * radius))
    d = np.arange(-reach, reach + 1)
    kernel = np.exp(-(d / radius) ** 2)
    kernel /= kernel.sum()
    for axis in range(3):
        pad = [(0, 0)] * 3
        pad[axis] = (reach, reach)
        padded = np.pad(volume, pad, mode='symmetric')
        volume = np.apply_along_axis(lambda line: np.convolve(line, kernel, mode='valid'), axis, padded)
    return volume


def draw(rows, path):
    """rows: (label, colour, values over the 2 x SIDE columns, line width)."""
    w, h, left, right, top, bottom = 720, 380, 70, 20, 40, 70
    image = Image.new('RGB', (w, h), 'white')
    pen = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    plot_w, plot_h = w - left - right, h - top - bottom

    def at(i, v):
        return (left + (i + 0.5) * plot_w / (2 * SIDE), top + (HIGH - v) * plot_h / (HIGH - LOW))

    pen.rectangle([left, top, left + plot_w, top + plot_h], outline='black')
    for v in range(LOW, HIGH + 1, STEP):
        y = at(0, v)[1]
        pen.line([left - 4, y, left, y], fill='black')
        pen.line([left + 1, y, left + plot_w - 1, y], fill=(230, 230, 230))
        pen.text((left - 44, y - 6), str(v), fill='black', font=font)
    for i in range(0, 2 * SIDE, 4):
        x = at(i, 0)[0]
        column = WIDTH - SIDE + i if i < SIDE else i - SIDE
        pen.line([x, top + plot_h, x, top + plot_h + 4], fill='black')
        pen.text((x - 8, top + plot_h + 8), str(column), fill='black', font=font)
    edge = left + plot_w / 2
    for y in range(top, top + plot_h, 8):
        pen.line([edge, y, edge, y + 4], fill='black')
    pen.text((edge - 130, top + 6), 'right edge (x = %d)' % (WIDTH - 1), fill='black', font=font)
    pen.text((edge + 12, top + 6), 'left edge (x = 0)', fill='black', font=font)
    pen.text((left, 12), 'blurvol stack - %g %d out, stack %d x %d x %d: row y = %d of slice %d across the x edges'
             % (RADIUS, BIAS, WIDTH, HEIGHT, SLICES, ROW, SLICE), fill='black', font=font)
    pen.text((left + plot_w / 2 - 60, h - 40), 'column x', fill='black', font=font)
    for n, (label, colour, values, width) in enumerate(rows):
        # Each side on its own: the stack has nothing between them.
        points = [at(i, v) for i, v in enumerate(values)]
        pen.line(points[:SIDE], fill=colour, width=width)
        pen.line(points[SIDE:], fill=colour, width=width)
        lx = left + 10 + 230 * n
        pen.line([lx, h - 18, lx + 24, h - 18], fill=colour, width=max(width, 2))
        pen.text((lx + 30, h - 24), label, fill='black', font=font)
    image.save(path, optimize=False)


def main(argv):
    build = argv[1] if len(argv) > 1 else 'build/release'
    docs = argv[2] if len(argv) > 2 else 'docs'
    phantom, blurvol = os.path.join(build, 'make_phantom'), os.path.join(build, 'blurvol', 'blurvol')
    if not (os.access(phantom, os.X_OK) and os.access(blurvol, os.X_OK)):
        print('make_edge_picture: no make_phantom or blurvol in %s; run scripts/demo first' % build, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        for d in ('stack', 'out'):
            os.makedirs(os.path.join(work, d))
        subprocess.run([os.path.abspath(phantom), 'stack', str(WIDTH), str(HEIGHT), str(SLICES), '16'], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.abspath(blurvol), 'stack', '-', '%g' % RADIUS, str(BIAS), 'out'], cwd=work, check=True)
        names = sorted(os.listdir(os.path.join(work, 'stack')))
        volume = np.stack([read_slice(os.path.join(work, 'stack', n)) for n in names])
        blurred = read_slice(os.path.join(work, 'out', names[SLICE]))
    reference = mirrored_gaussian(volume, RADIUS)[SLICE]

    def across(plane):
        row = plane[ROW]
        return np.concatenate([row[-SIDE:], row[:SIDE]])
    path = os.path.join(docs, 'blurvol-edges.png')
    draw([('input row', (150, 150, 150), across(volume[SLICE]), 1),
          ('mirrored edges (reference)', (40, 90, 220), across(reference), 3),
          ('blurvol', (220, 40, 40), across(blurred), 2)], path)
    first, last = (blurred - reference)[ROW][[0, -1]]
    print('%s: blurvol against mirrored edges, row %d: %+.0f at x = 0, %+.0f at x = %d'
          % (path, ROW, first, last, WIDTH - 1))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
