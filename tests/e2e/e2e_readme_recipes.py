"""The README's conversion recipes, copied from the README as a reader would
and run: the tiffcp loop over a directory of slices in compressions the
tools do not read (LZMA, Zstandard), tiled and BigTIFF among them, the Python
lines for RGB and for 32-bit integer, other signed and 16-bit float slices,
and the IMG-to-TIFF line for camsplit's frames. Each gives slices that the
stack tools read, with the values the recipe promises."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ['SLICE_SOURCE_DIR']
SHRINKVOL = os.environ.get('SHRINKVOL')
CAMSPLIT = os.environ.get('CAMSPLIT')
try:
    import numpy as np
    import tifffile
except ImportError:
    print('numpy or tifffile missing: skipped')
    sys.exit(77)
if not SHRINKVOL or not CAMSPLIT:
    print('shrinkvol or camsplit not built: skipped')
    sys.exit(77)
sys.path.insert(0, os.path.join(SOURCE, 'scripts'))
import make_his  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


README = open(os.path.join(SOURCE, 'README.md')).read()
LOOP = re.search(r'^mkdir conv && for f in scan/\*\.tif; .*$', README, re.M).group(0)
RGB, WIDE = [m.group(1) for m in re.finditer(r"`(python3 -c '[^']*' scan conv)`", README)]
IMG = re.search(r"^mkdir tifs && python3 -c '[^']*' frames/\*\.img$", README, re.M).group(0)


def shell(command, cwd):
    """As typed into a shell, with Debian's python3 for python3."""
    command = re.sub(r'\bpython3 -c', sys.executable.replace('\\', '/') + ' -c', command)
    return subprocess.run(['bash', '-c', command], cwd=cwd, capture_output=True, text=True, timeout=120)


def stack_read(directory, cwd):
    """The samples shrinkvol reads from a directory (Bxyz 1 writes them back)."""
    out = os.path.join(cwd, 'out')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    p = subprocess.run([SHRINKVOL, directory, '--n', '1', 'out'], cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        return p.stderr
    return [tifffile.imread(os.path.join(out, n)) for n in sorted(os.listdir(out))]


def fresh(tmp, *names):
    for n in names:
        shutil.rmtree(os.path.join(tmp, n), ignore_errors=True)
    os.makedirs(os.path.join(tmp, names[0]))


rng = np.random.default_rng(27)
with tempfile.TemporaryDirectory() as tmp:
    # The loop: slices in compressions the tools do not read.
    if shutil.which('tiffcp'):
        fresh(tmp, 'scan', 'conv')
        slices = [rng.integers(0, 65536, (40, 48), dtype=np.uint16) for _ in range(3)]
        tifffile.imwrite(os.path.join(tmp, 'scan', 's1.tif'), slices[0], compression='lzma')
        tifffile.imwrite(os.path.join(tmp, 'scan', 's2.src'), slices[1])
        subprocess.run(['tiffcp', '-c', 'zstd', 's2.src', 's2.tif'], cwd=os.path.join(tmp, 'scan'), check=True)
        os.remove(os.path.join(tmp, 'scan', 's2.src'))
        tifffile.imwrite(os.path.join(tmp, 'scan', 's3.tif'), slices[2], bigtiff=True, tile=(16, 16), compression='lzma')
        before = stack_read('scan', tmp)
        check(isinstance(before, str) and before, 'the unconverted stack was read: %r' % before)
        p = shell(LOOP, tmp)
        check(p.returncode == 0, 'loop: %s' % p.stderr)
        got = stack_read('conv', tmp)
        check(not isinstance(got, str) and all(np.array_equal(a, b) for a, b in zip(got, slices)),
              'loop: converted slices %r' % (got if isinstance(got, str) else 'differ'))
    else:
        print('tiffcp (libtiff-tools) missing: the loop is not tried')

    # RGB to the mean of its channels; conv/ made first, as the README says.
    fresh(tmp, 'scan', 'conv')
    os.makedirs(os.path.join(tmp, 'conv'))
    rgb = rng.integers(0, 256, (2, 20, 24, 3), dtype=np.uint8)
    for z in range(2):
        tifffile.imwrite(os.path.join(tmp, 'scan', 'c%d.tif' % z), rgb[z], photometric='rgb')
    p = shell(RGB, tmp)
    check(p.returncode == 0, 'RGB line: %s' % p.stderr)
    got = stack_read('conv', tmp)
    check(not isinstance(got, str) and np.array_equal(np.stack(got), rgb.mean(axis=-1).round().astype(np.uint8)),
          'RGB line: %r' % (got if isinstance(got, str) else 'values differ'))

    # 32-bit integers, and the other kinds the same line takes (signed
    # 32-bit, 16-bit floats): one range for the whole stack.
    for dtype in (np.uint32, np.int32, np.float16):
        fresh(tmp, 'scan', 'conv')
        os.makedirs(os.path.join(tmp, 'conv'))
        wide = (rng.random((3, 16, 12)) * 5000 - (1000 if dtype != np.uint32 else 0)).astype(dtype)
        for z in range(3):
            tifffile.imwrite(os.path.join(tmp, 'scan', 'w%d.tif' % z), wide[z])
        p = shell(WIDE, tmp)
        check(p.returncode == 0, '%s line: %s' % (dtype.__name__, p.stderr))
        got = stack_read('conv', tmp)
        a = wide.astype(np.float64)
        expected = ((a - a.min()) / (a.max() - a.min()) * 65535).round().astype(np.uint16)
        check(not isinstance(got, str) and np.array_equal(np.stack(got), expected),
              '%s line: %r' % (dtype.__name__, got if isinstance(got, str) else 'values differ'))

    # camsplit's IMG frames as TIFF slices.
    frames = os.path.join(tmp, 'frames')
    os.makedirs(frames)
    make_his.make_his(os.path.join(tmp, 'run7.his'), 20, 12, 4, 2)
    subprocess.run([CAMSPLIT, 'run7.his', 'frames/r7_'], cwd=tmp, check=True, capture_output=True)
    p = shell(IMG, tmp)
    check(p.returncode == 0, 'IMG line: %s' % p.stderr)
    got = stack_read('tifs', tmp)
    expected = [np.array([[make_his.sample(2, k, x, y) for x in range(20)] for y in range(12)], dtype=np.uint16)
                for k in range(4)]
    check(not isinstance(got, str) and all(np.array_equal(a, b) for a, b in zip(got, expected)) and len(got) == 4,
          'IMG line: %r' % (got if isinstance(got, str) else 'values differ'))

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('README recipes: every converted stack reads as promised')
