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

import checks

np = checks.optional('numpy')
tifffile = checks.optional('tifffile')

SCRIPT = os.path.join(checks.SOURCE, 'scripts', 'blur_mirrored.py')
RADIUS = 2.0
NAMES = ['s%d.tif' % (z + 1) for z in range(16)]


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


class MirroredEdges(checks.ToolCase):
    programs = ('blurvol',)
    modules = ('numpy', 'tifffile')

    def setUp(self):
        super().setUp()
        # 64 x 40 x 16: a gradient from left to right, so a joined x edge
        # shows; the slices renamed s1.tif .. s16.tif.
        checks.phantom(self.path('made'), 64, 40, 16, 16, 'phantom')
        os.makedirs(self.path('scan'))
        for z, name in enumerate(sorted(os.listdir(self.path('made')))):
            os.rename(self.path('made', name), self.path('scan', NAMES[z]))

    def blur_mirrored(self, *args, timeout=300):
        env = dict(os.environ, PATH=os.path.dirname(self.program['blurvol']) + os.pathsep + os.environ.get('PATH', ''))
        return subprocess.run([sys.executable, SCRIPT, *args], cwd=self.tmp, env=env, capture_output=True, text=True,
                              timeout=timeout)

    def read(self, directory):
        return np.stack([tifffile.imread(self.path(directory, n)).astype(np.float64) for n in NAMES])

    def test_within_a_grey_level_of_mirrored_edges(self):
        reference = mirrored_gaussian(self.read('scan'), RADIUS)
        for d in ('mirrored', 'plain'):
            os.makedirs(self.path(d))
        p = self.blur_mirrored('scan', '--n', '2', '9800', 'mirrored')
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith('blur_mirrored: 64 x 40 x 16, mirrored 6 voxels'), p.stdout)
        self.run_program('blurvol', 'scan', '--n', '2', '9800', 'plain', check=True)
        # Only the outputs: the padded stack went with its temporary directory.
        self.assertEqual(sorted(os.listdir(self.path('mirrored'))), sorted(NAMES))
        worst = np.abs(self.read('mirrored') - reference).max()
        self.assertLessEqual(worst, 1.0, 'grey levels from the reference')
        # The test sees what it is about: blurvol alone joins the x faces.
        self.assertGreater(np.abs(self.read('plain')[:, :, 0] - reference[:, :, 0]).mean(), 1000,
                           'plain blurvol matches at the x edge')
        with tifffile.TiffFile(self.path('mirrored', 's3.tif')) as tif:
            self.assertEqual((tif.pages[0].description, tif.pages[0].dtype), ('phantom', np.uint16))
        with open(self.path('cmd-hst.log')) as f:
            log = f.read().splitlines()
        self.assertEqual(len(log), 2, log)
        self.assertTrue(log[0].endswith('blur_mirrored.py scan --n 2 9800 mirrored '), log)

    def test_bad_option_refused(self):
        # One line and status 1, before anything is written.
        os.makedirs(self.path('mirrored'))
        p = self.blur_mirrored('scan', '--x', '2', 'mirrored', timeout=60)
        self.assertEqual((p.returncode, p.stderr), (1, '-x : unknown sorting option.\n'))


checks.main()
