"""scripts/blur_mirrored.py: blurvol with mirrored edges. On a stack whose
width and depth are powers of two (where blurvol alone joins opposite
faces), with unpadded names sorted by --n, every output voxel is within a
grey level of a Gaussian with mirrored edges computed here in the space
domain, while plain blurvol is thousands of levels off at the faces. The
outputs keep the input names and descriptions, and the run leaves nothing
behind but them and its line in cmd-hst.log."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ['SLICE_SOURCE_DIR']
BUILD = os.environ['SLICE_BUILD_DIR']
BLURVOL = os.environ.get('BLURVOL')
PHANTOM = os.path.join(BUILD, 'make_phantom')
try:
    import numpy as np
    import tifffile
except ImportError:
    print('numpy or tifffile missing: skipped')
    sys.exit(77)
if not BLURVOL or not os.access(PHANTOM, os.X_OK):
    print('blurvol or make_phantom not built: skipped')
    sys.exit(77)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def mirrored_gaussian(volume, radius):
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


RADIUS = 2.0
with tempfile.TemporaryDirectory() as tmp:
    # 64 x 40 x 16: a gradient from left to right, so a joined x edge shows.
    made = os.path.join(tmp, 'made')
    os.makedirs(made)
    subprocess.run([PHANTOM, made, '64', '40', '16', '16', 'phantom'], check=True, capture_output=True)
    stack = os.path.join(tmp, 'scan')
    os.makedirs(stack)
    volume = []
    for z, name in enumerate(sorted(os.listdir(made))):
        os.rename(os.path.join(made, name), os.path.join(stack, 's%d.tif' % (z + 1)))
        volume.append(tifffile.imread(os.path.join(stack, 's%d.tif' % (z + 1))).astype(np.float64))
    reference = mirrored_gaussian(np.stack(volume), RADIUS)

    for d in ('mirrored', 'plain'):
        os.makedirs(os.path.join(tmp, d))
    env = dict(os.environ, PATH=os.path.dirname(BLURVOL) + os.pathsep + os.environ.get('PATH', ''))
    p = subprocess.run([sys.executable, os.path.join(SOURCE, 'scripts', 'blur_mirrored.py'), 'scan', '--n', '2',
                        '9800', 'mirrored'], cwd=tmp, env=env, capture_output=True, text=True, timeout=300)
    check(p.returncode == 0, 'blur_mirrored: status %d, %s' % (p.returncode, p.stderr))
    check(p.stdout.startswith('blur_mirrored: 64 x 40 x 16, mirrored 6 voxels'), 'stdout %r' % p.stdout)
    subprocess.run([BLURVOL, 'scan', '--n', '2', '9800', 'plain'], cwd=tmp, check=True, capture_output=True)

    names = ['s%d.tif' % (z + 1) for z in range(16)]
    # Only the outputs: the padded stack went with its temporary directory.
    check(sorted(os.listdir(os.path.join(tmp, 'mirrored'))) == sorted(names),
          'outputs %r' % sorted(os.listdir(os.path.join(tmp, 'mirrored'))))
    if not failures:
        out = np.stack([tifffile.imread(os.path.join(tmp, 'mirrored', n)).astype(np.float64) for n in names])
        plain = np.stack([tifffile.imread(os.path.join(tmp, 'plain', n)).astype(np.float64) for n in names])
        worst = np.abs(out - reference).max()
        check(worst <= 1.0, 'mirrored: %.2f grey levels from the reference' % worst)
        # The test sees what it is about: blurvol alone joins the x faces.
        check(np.abs(plain[:, :, 0] - reference[:, :, 0]).mean() > 1000, 'plain blurvol matches at the x edge')
        with tifffile.TiffFile(os.path.join(tmp, 'mirrored', 's3.tif')) as tif:
            check(tif.pages[0].description == 'phantom' and tif.pages[0].dtype == np.uint16,
                  'description %r, %s' % (tif.pages[0].description, tif.pages[0].dtype))
    log = open(os.path.join(tmp, 'cmd-hst.log')).read().splitlines()
    check(len(log) == 2 and log[0].endswith('blur_mirrored.py scan --n 2 9800 mirrored '), 'log %r' % log)

    # A refusal is one line and status 1, before anything is written.
    p = subprocess.run([sys.executable, os.path.join(SOURCE, 'scripts', 'blur_mirrored.py'), 'scan', '--x', '2',
                        'mirrored'], cwd=tmp, env=env, capture_output=True, text=True, timeout=60)
    check((p.returncode, p.stderr) == (1, '-x : unknown sorting option.\n'), 'bad option: %r' % ((p.returncode, p.stderr),))

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('blur_mirrored: within a grey level of mirrored edges')
