"""Sizes that slices claim, against what the run then builds.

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

if failures:
    print(f'{len(failures)} check(s) failed')
    sys.exit(1)
print('all checks passed')
