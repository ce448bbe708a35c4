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
import subprocess
import sys
import tempfile

TOOLS = {name: os.environ.get(name.upper()) for name in ('shrinkvol', 'turnvol', 'blurvol')}
TOOLS = {k: v for k, v in TOOLS.items() if v and os.path.exists(v)}
if not TOOLS:
    print('skipped: no program built')
    sys.exit(77)

MIB = 1 << 20
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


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


def run(tool, args, cwd):
    """Runs a tool; (status, stderr, peak RSS in bytes)."""
    p = subprocess.Popen([TOOLS[tool], *args], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read().decode(errors='replace')
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss * 1024


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


with tempfile.TemporaryDirectory() as tmp:
    os.mkdir(os.path.join(tmp, 'in'))
    os.mkdir(os.path.join(tmp, 'out'))

    if 'blurvol' in TOOLS:
        # 2^26 x 1 at 1 bit: one row of 2^23 bytes; 1 x 2^26: 2^26 rows of one byte.
        write(os.path.join(tmp, 'in', 'row.tif'), tiff(1 << 26, 1, 1, 32773, [packbits_zeros(1 << 23)]))
        write(os.path.join(tmp, 'in', 'column.tif'), tiff(1, 1 << 26, 1, 32773, [packbits_zeros(1 << 26)]))
        status, err, peak = run('blurvol', ['in', '-row.tif column.tif', '1', 'out'], tmp)
        check(status == 1 and err == 'memory allocation error.\n', f'blurvol 2^26 x 2^26: {status} {err!r}')
        check(peak < 512 * MIB, f'blurvol 2^26 x 2^26 peaked at {peak // MIB} MiB before refusing')
        check(os.listdir(os.path.join(tmp, 'out')) == [], 'blurvol 2^26 x 2^26 wrote nothing')
        check(not os.path.exists(os.path.join(tmp, 'cmd-hst.log')), 'blurvol 2^26 x 2^26 logged nothing')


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


with tempfile.TemporaryDirectory() as tmp:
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
    for label, data, message in claims:
        for tool in TOOLS:
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                os.mkdir(os.path.join(cwd, 'in'))
                os.mkdir(os.path.join(cwd, 'out'))
                write(os.path.join(cwd, 'in', 'a.tif'), small)
                write(os.path.join(cwd, 'in', 'b.tif'), data)
                args = {'shrinkvol': ['in', '-', '1', 'out'], 'turnvol': ['in', '-', '+x', '+y', '+z', 'out'],
                        'blurvol': ['in', '-', '1', 'out']}[tool]
                status, err, peak = run(tool, args, cwd)
                what = f'{label} ({tool})'
                check(status == 1 and err == f'in/b.tif : {message}\n', f'{what}: {status} {err!r}')
                check(os.listdir(os.path.join(cwd, 'out')) == [], f'{what}: nothing written')
                check(peak < 128 * MIB, f'{what}: peaked at {peak // MIB} MiB before refusing')
                check(not os.path.exists(os.path.join(cwd, 'cmd-hst.log')), f'{what}: nothing logged')

    # The densest encodings are data enough: 2^16 x 2^10 zeros at 8 bits from
    # 1 MiB of PackBits and from about 49 KB of LZW are read and written.
    dense = [('PackBits', tiff(1 << 16, 1 << 10, 8, 32773, [packbits_zeros(1 << 26)])),
             ('LZW', tiff(1 << 16, 1 << 10, 8, 5, [lzw_zero_run(1 << 26)]))]
    for label, data in dense:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            os.mkdir(os.path.join(cwd, 'in'))
            os.mkdir(os.path.join(cwd, 'out'))
            write(os.path.join(cwd, 'in', 'z.tif'), data)
            status, err, _ = run('shrinkvol', ['in', '-', '64', 'out'], cwd) if 'shrinkvol' in TOOLS else (0, '', 0)
            check(status == 0 and err == '', f'densest {label} ({len(data)} bytes): {status} {err!r}')

if failures:
    print(f'{len(failures)} check(s) failed')
    sys.exit(1)
print('all checks passed')
