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

import checks
import make_his

np = checks.optional('numpy')
tifffile = checks.optional('tifffile')

with open(os.path.join(checks.SOURCE, 'README.md')) as f:
    README = f.read()
LOOP = re.search(r'^mkdir conv && for f in scan/\*\.tif; .*$', README, re.M).group(0)
RGB, WIDE = [m.group(1) for m in re.finditer(r"`(python3 -c '[^']*' scan conv)`", README)]
IMG = re.search(r"^mkdir tifs && python3 -c '[^']*' frames/\*\.img$", README, re.M).group(0)


class Recipes(checks.ToolCase):
    programs = ('shrinkvol', 'camsplit')
    modules = ('numpy', 'tifffile')

    def setUp(self):
        super().setUp()
        self.rng = np.random.default_rng(27)

    def shell(self, command):
        """As typed into a shell, with Debian's python3 for python3."""
        command = re.sub(r'\bpython3 -c', sys.executable.replace('\\', '/') + ' -c', command)
        p = subprocess.run(['bash', '-c', command], cwd=self.tmp, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)

    def stack_read(self, directory):
        """The samples shrinkvol reads from a directory (Bxyz 1 writes them
        back), or its message when it refuses them."""
        out = self.path('out')
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        p = self.run_program('shrinkvol', directory, '--n', '1', 'out', text=True)
        if p.returncode != 0:
            return p.stderr
        return [tifffile.imread(os.path.join(out, n)) for n in sorted(os.listdir(out))]

    def assertStack(self, got, expected):
        self.assertNotIsInstance(got, str, 'not read')
        self.assertEqual(len(got), len(expected))
        for z, (a, b) in enumerate(zip(got, expected)):
            self.assertTrue(np.array_equal(a, b), 'slice %d differs' % z)

    def test_tiffcp_loop_converts_what_the_tools_do_not_read(self):
        if shutil.which('tiffcp') is None:
            self.skipTest('missing tiffcp (libtiff-tools)')
        os.makedirs(self.path('scan'))
        slices = [self.rng.integers(0, 65536, (40, 48), dtype=np.uint16) for _ in range(3)]
        tifffile.imwrite(self.path('scan', 's1.tif'), slices[0], compression='lzma')
        tifffile.imwrite(self.path('scan', 's2.src'), slices[1])
        subprocess.run(['tiffcp', '-c', 'zstd', 's2.src', 's2.tif'], cwd=self.path('scan'), check=True)
        os.remove(self.path('scan', 's2.src'))
        tifffile.imwrite(self.path('scan', 's3.tif'), slices[2], bigtiff=True, tile=(16, 16), compression='lzma')
        before = self.stack_read('scan')
        self.assertIsInstance(before, str, 'the unconverted stack was read')
        self.assertTrue(before, 'refused without a message')
        self.shell(LOOP)
        self.assertStack(self.stack_read('conv'), slices)

    def test_rgb_line_gives_the_mean_of_the_channels(self):
        # conv/ made first, as the README says.
        os.makedirs(self.path('scan'))
        os.makedirs(self.path('conv'))
        rgb = self.rng.integers(0, 256, (2, 20, 24, 3), dtype=np.uint8)
        for z in range(2):
            tifffile.imwrite(self.path('scan', 'c%d.tif' % z), rgb[z], photometric='rgb')
        self.shell(RGB)
        self.assertStack(self.stack_read('conv'), rgb.mean(axis=-1).round().astype(np.uint8))

    def test_wide_line_gives_one_range_for_the_stack(self):
        # 32-bit integers, and the other kinds the same line takes (signed
        # 32-bit, 16-bit floats).
        for dtype in (np.uint32, np.int32, np.float16):
            with self.subTest(dtype.__name__):
                for name in ('scan', 'conv'):
                    shutil.rmtree(self.path(name), ignore_errors=True)
                    os.makedirs(self.path(name))
                wide = (self.rng.random((3, 16, 12)) * 5000 - (1000 if dtype != np.uint32 else 0)).astype(dtype)
                for z in range(3):
                    tifffile.imwrite(self.path('scan', 'w%d.tif' % z), wide[z])
                self.shell(WIDE)
                a = wide.astype(np.float64)
                self.assertStack(self.stack_read('conv'),
                                 ((a - a.min()) / (a.max() - a.min()) * 65535).round().astype(np.uint16))

    def test_img_line_makes_slices_of_camsplit_frames(self):
        os.makedirs(self.path('frames'))
        make_his.make_his(self.path('run7.his'), 20, 12, 4, 2)
        self.run_program('camsplit', 'run7.his', 'frames/r7_', check=True)
        self.shell(IMG)
        self.assertStack(self.stack_read('tifs'),
                         [np.array([[make_his.sample(2, k, x, y) for x in range(20)] for y in range(12)],
                                   dtype=np.uint16) for k in range(4)])


checks.main()
