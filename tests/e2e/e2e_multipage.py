"""A TIFF that holds several images, listed as a slice, is read as its first
image with one warning line per run, for files written by tifffile and by
tiffcp, through every stack tool; single-image files from the same writers
give no warning."""
import os
import subprocess

import checks

np = checks.optional('numpy')
tifffile = checks.optional('tifffile')

MAKERS = ('tifffile', 'tiffcp')


class FirstImageOnly(checks.ToolCase):
    programs = ('blurvol', 'turnvol', 'shrinkvol')
    modules = ('numpy', 'tifffile')
    commands = ('tiffcp',)

    def setUp(self):
        super().setUp()
        self.pages = np.random.default_rng(5).integers(0, 4096, size=(3, 12, 20), dtype=np.uint16)
        for k in range(3):
            tifffile.imwrite(self.path('page%d.tif' % k), self.pages[k])

    def tiffcp(self, *args):
        subprocess.run(['tiffcp', '-c', 'none', *args], check=True, cwd=self.tmp)

    def make_stack(self, maker, several):
        """s0 and s2 single images; s1 a file of the three pages by `maker`
        when `several`, else its own page alone."""
        stack = self.path(maker if several else maker + '_single')
        os.makedirs(stack)
        tifffile.imwrite(os.path.join(stack, 's0.tif'), self.pages[0])
        tifffile.imwrite(os.path.join(stack, 's2.tif'), self.pages[2])
        s1 = os.path.join(stack, 's1.tif')
        if maker == 'tifffile':
            tifffile.imwrite(s1, self.pages if several else self.pages[1], photometric='minisblack')
        else:
            self.tiffcp(*(['page0.tif', 'page1.tif', 'page2.tif'] if several else ['page1.tif']), s1)
        with tifffile.TiffFile(s1) as tif:
            self.assertEqual(len(tif.pages), 3 if several else 1, 'the fixture')
        return os.path.basename(stack)

    def test_read_as_first_image_with_one_warning(self):
        # s1 reads as its first image: blurvol keeps the input description
        # (tifffile's shape of three), and only page 0 is compared.
        expected = np.stack([self.pages[0], self.pages[0], self.pages[2]])
        for maker in MAKERS:
            stack = self.make_stack(maker, several=True)
            warning = ('%s/s1.tif : only the first image is read; give the file itself as orgDir to read every image '
                       '(warning).\n' % stack)
            for tool, args in (('shrinkvol', ['1']), ('blurvol', ['0']), ('turnvol', ['+x', '+y', '+z'])):
                with self.subTest(maker=maker, tool=tool):
                    out = self.path('out_%s_%s' % (maker, tool))
                    os.makedirs(out)
                    self.assertEqual(self.outcome(tool, stack, '-', *args, out, env=checks.environment()),
                                     (0, '', warning))
                    names = sorted(os.listdir(out))
                    self.assertTrue(names, 'no output')
                    got = []
                    for name in names:
                        with tifffile.TiffFile(os.path.join(out, name)) as tif:
                            got.append(tif.pages[0].asarray())
                    self.assertTrue(np.array_equal(np.stack(got), expected), 'output is not the first images')

    def test_single_image_files_give_no_warning(self):
        for maker in MAKERS:
            with self.subTest(maker=maker):
                stack = self.make_stack(maker, several=False)
                out = self.path('out_single_' + maker)
                os.makedirs(out)
                status, _, err = self.outcome('shrinkvol', stack, '-', '1', out, env=checks.environment())
                self.assertEqual((status, err), (0, ''))


checks.main()
