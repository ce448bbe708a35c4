"""A TIFF that holds several images, listed as a slice, is read as its first
image with one warning line per run, for files written by tifffile and by
tiffcp, through every stack tool; single-image files from the same writers
give no warning."""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import tifffile
except ImportError:
    print('numpy or tifffile missing: skipped')
    sys.exit(77)
TIFFCP = shutil.which('tiffcp')
if not TIFFCP:
    print('tiffcp (libtiff-tools) missing: skipped')
    sys.exit(77)
TOOLS = {name: os.environ.get(name.upper()) for name in ('blurvol', 'turnvol', 'shrinkvol')}
if not all(TOOLS.values()):
    print('a stack tool is not built: skipped')
    sys.exit(77)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def run(tool, args, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    p = subprocess.run([TOOLS[tool]] + args, cwd=cwd, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


rng = np.random.default_rng(5)
pages = rng.integers(0, 4096, size=(3, 12, 20), dtype=np.uint16)
with tempfile.TemporaryDirectory() as tmp:
    def path(*parts):
        return os.path.join(tmp, *parts)

    # The stack: s0 a single image, s1 a file of three images, s2 a single image.
    for maker in ('tifffile', 'tiffcp'):
        stack = path(maker)
        os.makedirs(stack)
        tifffile.imwrite(os.path.join(stack, 's0.tif'), pages[0])
        tifffile.imwrite(os.path.join(stack, 's2.tif'), pages[2])
        if maker == 'tifffile':
            tifffile.imwrite(os.path.join(stack, 's1.tif'), pages, photometric='minisblack')
        else:
            for k in range(3):
                tifffile.imwrite(path('page%d.tif' % k), pages[k])
            subprocess.run([TIFFCP, '-c', 'none'] + [path('page%d.tif' % k) for k in range(3)] +
                           [os.path.join(stack, 's1.tif')], check=True)
        check(len(tifffile.TiffFile(os.path.join(stack, 's1.tif')).pages) == 3, '%s: not three images' % maker)
        warning = '%s/s1.tif : only the first image is read; give the file itself as orgDir to read every image (warning).\n' % maker
        expected = np.stack([pages[0], pages[0], pages[2]])  # s1 reads as its first image
        for tool, args in (('shrinkvol', [maker, '-', '1', 'out_%s_shrink' % maker]),
                           ('blurvol', [maker, '-', '0', 'out_%s_blur' % maker]),
                           ('turnvol', [maker, '-', '+x', '+y', '+z', 'out_%s_turn' % maker])):
            os.makedirs(path(args[-1]))
            status, out, err = run(tool, args, tmp)
            check((status, out, err) == (0, '', warning), '%s on %s: %r' % (tool, maker, (status, out, err)))
            names = sorted(os.listdir(path(args[-1])))
            # Page 0 only: blurvol keeps the input description, tifffile's shape of three.
            got = np.stack([tifffile.TiffFile(path(args[-1], n)).pages[0].asarray() for n in names]) if names else None
            check(got is not None and np.array_equal(got, expected), '%s on %s: output is not the first images' % (
                tool, maker))

        # The same writer's single-image files: no word.
        single = path(maker + '_single')
        os.makedirs(single)
        for name in ('s0.tif', 's2.tif'):
            shutil.copy(os.path.join(stack, name), single)
        if maker == 'tiffcp':
            subprocess.run([TIFFCP, '-c', 'none', path('page1.tif'), os.path.join(single, 's1.tif')], check=True)
        else:
            tifffile.imwrite(os.path.join(single, 's1.tif'), pages[1])
        os.makedirs(path('out_single_' + maker))
        status, out, err = run('shrinkvol', [maker + '_single', '-', '1', 'out_single_' + maker], tmp)
        check((status, err) == (0, ''), '%s single-image files: %r' % (maker, (status, err)))

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('multi-image files: read as their first image with one warning, from tifffile and tiffcp')
