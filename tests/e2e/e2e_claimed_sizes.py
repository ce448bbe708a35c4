"""Sizes that slices claim, against what the run then builds.

A slice whose file cannot hold the data its header claims (a real 2 x 2
slice beside a few hundred bytes that claim 16000 x 16000) is refused when
the list is built, with one line naming it, before any output is written or
any storage of that size is set up: with the message its full read would
give where that is certain (an uncompressed strip, a compressed one that
starts at the end of the file), else with "missing image data.". Files that hold
their data, however densely compressed, are read.

A stack whose extents the machine cannot hold is refused before anything
that size is built: two real PackBits slices of 1 bit, one 2^26 x 1 and one
1 x 2^26 (1.1 MB of files), give extents of 2^26 x 2^26, and blurvol must
say "memory allocation error." without first spending seconds and gigabytes
on transform tables for those lengths. Peak memory of the child (wait4's
rusage) shows what was built.
"""
import os
import struct

import checks

MIB = 1 << 20
ARGS = {'shrinkvol': ['in', '-', '1', 'out'], 'turnvol': ['in', '-', '+x', '+y', '+z', 'out'],
        'blurvol': ['in', '-', '1', 'out']}


def tiff(width, height, bits, compression, strips, rows_per_strip=None, photometric=1):
    """A little-endian TIFF: the IFD at 8, then each strip's bytes in turn.
    `strips` is a list of byte strings, one per strip."""
    rows_per_strip = height if rows_per_strip is None else rows_per_strip
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bits), (259, 3, 1, compression),
               (262, 3, 1, photometric), (278, 4, 1, rows_per_strip)]
    n = len(strips)
    ifd_size = 2 + 12 * (len(entries) + 2) + 4
    tables = 8 + ifd_size
    data = tables + (8 * n if n > 1 else 0)
    offsets, at = [], data
    for s in strips:
        offsets.append(at)
        at += len(s)
    if n == 1:
        entries += [(273, 4, 1, offsets[0]), (279, 4, 1, len(strips[0]))]
        table_bytes = b''
    else:
        entries += [(273, 4, n, tables), (279, 4, n, tables + 4 * n)]
        table_bytes = struct.pack('<%dI' % n, *offsets) + struct.pack('<%dI' % n, *map(len, strips))
    entries.sort()
    ifd = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + b'\0' * 4
    return b'II*\0' + struct.pack('<I', 8) + ifd + table_bytes + b''.join(strips)


def packbits_zeros(count):
    """count zero bytes as PackBits runs of 128 copies (2 bytes each)."""
    assert count % 128 == 0
    return b'\x81\x00' * (count // 128)


def lzw_zero_run(count):
    """count zero bytes as the densest LZW strip: after each clear, code j
    stands for j zeros (the code being defined), 9 to 12 bits wide; a clear
    when the table is full; the end code last."""
    out = bytearray()
    acc, nbits = 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc = (acc << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
        acc &= (1 << nbits) - 1

    width, next_code, j, left = 9, 258, 0, count
    put(256, width)
    while left > 0:
        if j == 0:  # first code after a clear: a single zero, no table entry
            put(0, width)
            j, left = 1, left - 1
            continue
        j += 1
        take = min(j, left)
        # j zeros: the code being defined; fewer: the entry of that run (or 0)
        put(next_code if take == j else (0 if take == 1 else 256 + take), width)
        left -= take
        next_code += 1
        if next_code == (1 << width) - 1 and width < 12:
            width += 1
        if next_code == 4096 and left > 0:
            put(256, width)
            width, next_code, j = 9, 258, 0
    put(257, width)
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


class _Claims(checks.ToolCase):
    def run_tool(self, tool, args, cwd):
        """(status, stderr, peak resident memory in bytes) of one run."""
        return checks.run_measured([self.program[tool], *args], cwd)

    def stack(self, name, *slices):
        """The directory `name` holding in/ with the named slices and an empty out/."""
        cwd = self.path(name)
        os.makedirs(os.path.join(cwd, 'out'))
        for slice_name, data in slices:
            checks.write(os.path.join(cwd, 'in', slice_name), data)
        return cwd


class HugeExtents(_Claims):
    """A stack whose extents the machine cannot hold is refused before
    anything that size is built."""
    programs = ('blurvol',)

    def test_refused_before_transform_tables(self):
        # 2^26 x 1 at 1 bit: one row of 2^23 bytes; 1 x 2^26: 2^26 rows of one byte.
        cwd = self.stack('huge', ('row.tif', tiff(1 << 26, 1, 1, 32773, [packbits_zeros(1 << 23)])),
                         ('column.tif', tiff(1, 1 << 26, 1, 32773, [packbits_zeros(1 << 26)])))
        status, err, peak = self.run_tool('blurvol', ['in', '-row.tif column.tif', '1', 'out'], cwd)
        self.assertEqual((status, err), (1, 'memory allocation error.\n'))
        self.assertLess(peak, 512 * MIB, 'peaked at %d MiB before refusing' % (peak // MIB))
        self.assertEqual(os.listdir(os.path.join(cwd, 'out')), [], 'wrote something')
        self.assertFalse(os.path.exists(os.path.join(cwd, 'cmd-hst.log')), 'logged')


class ClaimedSizes(_Claims):
    programs = tuple(ARGS)

    def test_claims_beyond_the_file_refused_when_listed(self):
        # Claimed 16000 x 16000 at 8 bits (256 MB) beside a real 2 x 2 slice.
        small = tiff(2, 2, 8, 1, [bytes([1, 2, 3, 4])])
        claims = [
            ('uncompressed, strip count short', tiff(16000, 16000, 8, 1, [bytes(100)]), 'too few codes.'),
            ('PackBits', tiff(16000, 16000, 8, 32773, [packbits_zeros(128 * 50)]), 'missing image data.'),
            ('LZW', tiff(16000, 16000, 8, 5, [lzw_zero_run(5000)]), 'missing image data.'),
            # The file ends where its one strip starts (after the 110 bytes of
            # header and IFD): the full read cannot but end there.
            ('LZW, the file ends where its strip starts', tiff(16000, 16000, 8, 5, [lzw_zero_run(5000)])[:110],
             'unexpected end of file.'),
            ('PackBits, the file ends where its strip starts',
             tiff(16000, 16000, 8, 32773, [packbits_zeros(128 * 50)])[:110], 'unexpected end of file.'),
            ('one row per strip, the strip tables cut off',
             tiff(16000, 16000, 8, 5, [lzw_zero_run(16000)] * 16000, rows_per_strip=1)[:400],
             'unexpected end of file.'),
            ('bad photometric as well', tiff(16000, 16000, 8, 1, [bytes(100)], photometric=2),
             'bad photometric interpretation.'),
        ]
        for k, (label, data, message) in enumerate(claims):
            for tool in ARGS:
                with self.subTest(label, tool=tool):
                    cwd = self.stack('%s%d' % (tool, k), ('a.tif', small), ('b.tif', data))
                    status, err, peak = self.run_tool(tool, ARGS[tool], cwd)
                    self.assertEqual((status, err), (1, 'in/b.tif : %s\n' % message))
                    self.assertEqual(os.listdir(os.path.join(cwd, 'out')), [], 'wrote something')
                    self.assertLess(peak, 128 * MIB, 'peaked at %d MiB before refusing' % (peak // MIB))
                    self.assertFalse(os.path.exists(os.path.join(cwd, 'cmd-hst.log')), 'logged')


class DenseEncodings(_Claims):
    programs = ('shrinkvol',)

    def test_densest_encodings_are_data_enough(self):
        # 2^16 x 2^10 zeros at 8 bits from 1 MiB of PackBits and from about
        # 49 KB of LZW are read and written.
        dense = [('PackBits', tiff(1 << 16, 1 << 10, 8, 32773, [packbits_zeros(1 << 26)])),
                 ('LZW', tiff(1 << 16, 1 << 10, 8, 5, [lzw_zero_run(1 << 26)]))]
        for label, data in dense:
            with self.subTest(label, size=len(data)):
                cwd = self.stack(label, ('z.tif', data))
                status, err, _ = self.run_tool('shrinkvol', ['in', '-', '64', 'out'], cwd)
                self.assertEqual((status, err), (0, ''))


checks.main()
