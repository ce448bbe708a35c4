"""A stack saved as one multi-page TIFF, given as orgDir, from the writers
labs use: tifffile (3-D arrays, strips of several rows, ImageJ hyperstacks,
ImageJ's layout past 4 GB with one directory, thumbnails between the pages)
and tiffcp (pages of single files, uncompressed, LZW with and without the
predictor, PackBits). Every page's samples, as shrinkvol writes them, equal
tifffile's decoding of the same page (of libtiff's for tiffcp's files); blurvol and turnvol write the same bytes
as for the pages split into a directory by tiffsplit; and the lines of a stack
file's faults."""
import os
import subprocess

import checks

np = checks.optional('numpy')
tifffile = checks.optional('tifffile')

TIFFCP_CODECS = (('cp_none.tif', 'none'), ('cp_lzw.tif', 'lzw'), ('cp_lzw2.tif', 'lzw:2'),
                 ('cp_packbits.tif', 'packbits'))


class _StackFile(checks.ToolCase):
    programs = ('blurvol', 'turnvol', 'shrinkvol')
    modules = ('numpy', 'tifffile')
    commands = ('tiffcp', 'tiffsplit')

    def setUp(self):
        super().setUp()
        rng = np.random.default_rng(24)
        self.vol16 = rng.integers(0, 65536, size=(6, 13, 21), dtype=np.uint16)
        self.vol8 = rng.integers(0, 256, size=(5, 9, 11), dtype=np.uint8)

    def run_tool(self, tool, *args, **settings):
        p = self.run_program(tool, *args, env=checks.environment(**settings))
        return p.returncode, p.stderr.decode()

    def tiffcp_files(self, codecs=TIFFCP_CODECS):
        """tiffcp joining single files (every page keeps its own tags), one
        file for each codec."""
        singles = []
        for k, page in enumerate(self.vol16):
            singles.append(self.path('single%d.tif' % k))
            tifffile.imwrite(singles[-1], page)
        for name, codec in codecs:
            subprocess.run(['tiffcp', '-c', codec, '-r', '5'] + singles + [self.path(name)], check=True)


class Producers(_StackFile):
    def test_pages_as_tifffile_reads_them(self):
        # Each producer's file, and the slices tifffile decodes from it in order.
        made = {}
        tifffile.imwrite(self.path('tf3d.tif'), self.vol16)
        made['tf3d.tif'] = list(self.vol16)
        tifffile.imwrite(self.path('tf_rows.tif'), self.vol8, rowsperstrip=2, byteorder='>')
        made['tf_rows.tif'] = list(self.vol8)
        tifffile.imwrite(self.path('ij.tif'), self.vol16, imagej=True)
        made['ij.tif'] = list(self.vol16)
        # ImageJ's own layout past 4 GB, in small: one directory, images=6.
        tifffile.imwrite(self.path('ij_one_ifd.tif'), self.vol16, imagej=True, truncate=True, byteorder='>')
        made['ij_one_ifd.tif'] = list(self.vol16)
        # A reduced-resolution copy after every page, as some microscopes store.
        with tifffile.TiffWriter(self.path('thumbs.tif')) as w:
            for page in self.vol8:
                w.write(page, photometric='minisblack')
                w.write(page[::3, ::3], photometric='minisblack', subfiletype=1)
        made['thumbs.tif'] = list(self.vol8)
        self.tiffcp_files()
        for name, _ in TIFFCP_CODECS:
            made[name] = list(self.vol16)

        with tifffile.TiffFile(self.path('ij_one_ifd.tif')) as f:
            self.assertEqual(len(f.pages), 1, 'ImageJ file: not one directory')
        for name, expected in made.items():
            with self.subTest(name=name):
                # tifffile reads no LZW here: libtiff decodes tiffcp's pages for it.
                plain = self.path('plain_' + name)
                subprocess.run(['tiffcp', '-c', 'none', self.path(name), plain], check=True)
                with tifffile.TiffFile(plain if name.startswith('cp_') else self.path(name)) as f:
                    decoded = [p.asarray() for p in f.pages if not (p.subfiletype & 1)]
                    if name == 'ij_one_ifd.tif':
                        decoded = list(f.series[0].asarray())
                self.assertTrue(len(decoded) == len(expected) and all(
                    np.array_equal(a, b) for a, b in zip(decoded, expected)),
                    'tifffile does not read the pages written')
                # Every page through shrinkvol, one voxel per block: the page as read.
                for settings in ({}, {'SLICETOOLS_THREADS': '2'}):
                    out = checks.fresh(self.path('out_' + name))
                    self.assertEqual(self.run_tool('shrinkvol', name, '-', '1', out, **settings), (0, ''), settings)
                    got = [tifffile.imread(os.path.join(out, n)) for n in sorted(os.listdir(out))]
                    self.assertTrue(len(got) == len(decoded) and all(
                        np.array_equal(a, b) for a, b in zip(got, decoded)), "%s: pages differ from tifffile's"
                                    % settings)


class SplitStack(_StackFile):
    def test_same_bytes_as_the_pages_split_into_files(self):
        # blurvol and turnvol on a stack file and on its pages split into files.
        self.tiffcp_files([('cp_lzw2.tif', 'lzw:2')])
        os.makedirs(self.path('split'))
        subprocess.run(['tiffsplit', self.path('cp_lzw2.tif'), self.path('split', 'p_')], check=True)
        for tool, args in (('blurvol', ['1.5', '100']), ('turnvol', ['+z', '-x', '+y']),
                           ('turnvol', ['-y', '+z', '-x'])):
            with self.subTest(tool=tool, args=args):
                runs = {}
                for org_dir in ('cp_lzw2.tif', 'split'):
                    out = checks.fresh(self.path('out_%s_%s' % (tool, org_dir)))
                    self.assertEqual(self.run_tool(tool, org_dir, '-', *args, out), (0, ''), org_dir)
                    runs[org_dir] = checks.files(out)
                self.assertTrue(runs['split'], 'nothing written')
                self.assertEqual(list(runs['cp_lzw2.tif'].values()), list(runs['split'].values()),
                                 'not the bytes of the split stack')
                if tool == 'blurvol':
                    self.assertEqual(list(runs['cp_lzw2.tif']), ['cp_lzw2_%d.tif' % k for k in range(6)])


class Faults(_StackFile):
    def test_lines_of_a_stack_files_faults(self):
        tifffile.imwrite(self.path('tf3d.tif'), self.vol16)
        data = bytearray(checks.read(self.path('tf3d.tif')))
        with tifffile.TiffFile(self.path('tf3d.tif')) as f:
            offsets = [p.offset for p in f.pages]
            tag = f.pages[-1].tags['StripByteCounts']
        # The last directory links back to the first.
        entries = int.from_bytes(data[offsets[-1]:offsets[-1] + 2], 'little')
        link = offsets[-1] + 2 + 12 * entries
        loop = bytearray(data)
        loop[link:link + 4] = offsets[0].to_bytes(4, 'little')
        checks.write(self.path('loop.tif'), bytes(loop))
        # The last page's strip claims fewer bytes than its rows hold.
        size = 2 if tag.dtype == 3 else 4
        short = bytearray(data)
        short[tag.valueoffset:tag.valueoffset + size] = (tag.value[0] - 1).to_bytes(size, 'little')
        checks.write(self.path('short.tif'), bytes(short))
        os.makedirs(self.path('o'))
        for args, line in ((['loop.tif', '-'], 'loop.tif : image file directories form a loop.\n'),
                           (['short.tif', '-'], 'short.tif (page 5) : too few codes.\n'),
                           (['tf3d.tif', 'list.txt'], 'tf3d.tif : a stack file as orgDir takes - as nameFile.\n'),
                           (['tf3d.tif', '--n'], 'tf3d.tif : a stack file as orgDir takes - as nameFile.\n')):
            for tool in ('shrinkvol', 'turnvol'):
                tail = ['1', 'o'] if tool == 'shrinkvol' else ['+x', '+y', '+z', 'o']
                with self.subTest(tool=tool, args=args):
                    self.assertEqual(self.run_tool(tool, *args, *tail), (1, line))


checks.main()
