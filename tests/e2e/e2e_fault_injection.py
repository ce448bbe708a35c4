"""Fault injection at process level: damaged inputs never crash, hang or cut
an output short.

Valid slices (uncompressed by hand, LZW and PackBits from the fuzz seeds),
HIS sequences, name files and request lines are mutated deterministically
(bit flips, truncations, absurd counts, offsets and sizes in IFD entries and
HIS headers) and fed to the real programs. Every run must end in time with
either success (complete outputs, a history line) or one documented message
and status: 1 for the stack tools, 255 or 246 for camsplit. Then the
environment faults: outputs on a full device, and a cmd-hst.log that cannot
be opened, written or waited on.
"""
import os
import random
import re
import resource
import struct
import subprocess

import checks
import make_seeds
from checks import SOURCE, catalogued, write

STACK_TOOLS = ('shrinkvol', 'turnvol', 'blurvol')

# A run that takes longer than this is a hang (sanitizer builds included).
TIME_LIMIT = 30
SANITIZED = checks.sanitized()
# A damaged width can make turnvol write tens of thousands of small slices,
# which the sanitizer runtime slows to a few milliseconds each: a longer bound
# there still tells a hang from a slow run.
if SANITIZED:
    TIME_LIMIT = 300
# The sanitizer runtime's own note when it hands out null, not program output.
ASAN_NULL_NOTE = re.compile(r'==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n')
# Under ASan a throwing new that the machine cannot back ends in the runtime's
# out-of-memory report instead of std::bad_alloc, so the program's own
# message for it cannot show; such a run is noted, not judged.
ASAN_OOM = 'SUMMARY: AddressSanitizer: out-of-memory'
# Sanitizer builds: an allocation beyond what the machine has must fail the
# way plain malloc and new(nothrow) do (null), not abort inside the runtime.
ENV = dict(os.environ)
ENV['ASAN_OPTIONS'] = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'allocator_may_return_null=1']))


# A warning of the reader's, which may come before a run's end.
WARNING_LINE = re.compile(r'.* \(warning\)\.\n')
CAMSPLIT_OUT_TAIL = re.compile(r'(error, read his-head - -\d+|something wrong -- return value is -\d+|'
                               r'can not open .* for (input|output)\n)\Z', re.S)

# --- what a finished TIFF output must hold --------------------------------

def tiff_complete(path):
    """True when every strip the file's IFD names lies inside the file and the
    strips hold exactly the rows the size and depth need."""
    with open(path, 'rb') as f:
        data = f.read()
    try:
        s = make_seeds.strips_of(data)
    except (struct.error, KeyError, IndexError):
        return False
    row_bytes = (s['width'] * s['bits'] + 7) // 8
    return len(s['data']) == row_bytes * s['height']


# --- deterministic mutations ---------------------------------------------

HUGE32 = [0, 1, 2, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def ifd_entries(data):
    """(file offset of each 12-byte entry, endian prefix) of the first IFD, if readable."""
    try:
        e = '>' if data[:2] == b'MM' else '<'
        ifd = struct.unpack_from(e + 'I', data, 4)[0]
        n = struct.unpack_from(e + 'H', data, ifd)[0]
        if ifd + 2 + 12 * n > len(data):
            return [], e
        return [ifd + 2 + 12 * i for i in range(n)], e
    except struct.error:
        return [], '<'


def mutate_tiff(data, rng):
    d = bytearray(data)
    entries, e = ifd_entries(d)
    kind = rng.randrange(8)
    if kind == 0 or not entries:
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(d))
            d[i] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del d[rng.randrange(len(d)):]
    elif kind == 2:  # absurd count
        struct.pack_into(e + 'I', d, rng.choice(entries) + 4, rng.choice(HUGE32))
    elif kind == 3:  # absurd value or offset
        struct.pack_into(e + 'I', d, rng.choice(entries) + 8, rng.choice(HUGE32))
    elif kind == 4:  # another field type
        struct.pack_into(e + 'H', d, rng.choice(entries) + 2, rng.randrange(13))
    elif kind == 5:  # size, depth or rows per strip (SHORT value field) to an edge value
        at = rng.choice(entries)
        struct.pack_into(e + 'H', d, at + 8, rng.choice([0, 1, 2, 15, 16, 17, 0x7FFF, 0xFFFF]))
    elif kind == 6:  # header's IFD offset
        struct.pack_into(e + 'I', d, 4, rng.choice(HUGE32 + [len(d) - 2, len(d) - 1]))
    else:  # strip data
        first = 8
        last = entries[0] - 2 if entries else len(d)
        for _ in range(rng.randint(1, 8)):
            d[rng.randrange(first, max(first + 1, last))] = rng.randrange(256)
    return bytes(d)


def mutate_bytes(data, rng, alphabet=None):
    d = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0 and d:
        for _ in range(rng.randint(1, 3)):
            i = rng.randrange(len(d))
            d[i] = rng.choice(alphabet) if alphabet else d[i] ^ (1 << rng.randrange(8))
    elif kind == 1 and d:
        del d[rng.randrange(len(d)):]
    elif kind == 2:
        i = rng.randrange(len(d) + 1)
        d[i:i] = bytes(rng.choice(alphabet) if alphabet else rng.randrange(256) for _ in range(rng.randint(1, 4)))
    else:
        i = rng.randrange(len(d) + 1)
        d[i:i] = rng.choice([b'\0', b'\n', b' ', b'x' * 1030, b'\r', b'-'])
    return bytes(d)


# --- inputs ---------------------------------------------------------------

def base_slices():
    slices = {
        'le8': make_seeds.tiff(9, 6, 8),
        'be16_strips': make_seeds.tiff(5, 4, 16, big=True, rows_per_strip=2, desc='slice'),
        'le12': make_seeds.tiff(5, 3, 12, short_tables=True, rows_per_strip=1),
        'le1_fill2': make_seeds.tiff(11, 4, 1, fill2=True, photometric=0),
        'le8_predictor': make_seeds.tiff(6, 5, 8, predictor=True),
    }
    seeds = os.path.join(SOURCE, 'fuzz', 'corpus', 'tiff_reader')
    for name in sorted(os.listdir(seeds)):
        if name.startswith(('lzw_', 'packbits_')):
            with open(os.path.join(seeds, name), 'rb') as f:
                slices[name[:-4]] = f.read()[:-1]  # drop the harness's mode byte
    return slices


def stack_command(tool, cwd, name_file='list.txt', out='out'):
    """Arguments of one run over slice directory d/ and the outputs it makes."""
    os.makedirs(os.path.join(cwd, out), exist_ok=True)
    if tool == 'shrinkvol':
        args = ['d', name_file, '2', '1', '1', out]
    elif tool == 'turnvol':
        args = ['d', name_file, '-y', '+z', '+x', out]
    else:
        args = ['d', name_file, '1.5', '3', out]

    def outputs(c):
        folder = os.path.join(c, out)
        return [os.path.join(folder, f) for f in sorted(os.listdir(folder))]
    return args, outputs


def safe_request(text):
    """Request lines must not name files outside the run's directory."""
    return all(not t.startswith(b'/') and b'..' not in t for t in text.split())


def mutate_his(data, rng):
    d = bytearray(data)
    kind = rng.randrange(5)
    if kind == 0:
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(d))
            d[i] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del d[rng.randrange(len(d)):]
    elif kind == 2:  # a header field of the first or a later frame to an edge value
        frame = rng.choice([0, 0, len(d) // 2])
        field = rng.choice([2, 4, 6, 12, 14, 16])
        if frame + field + 2 <= len(d):
            struct.pack_into('<H', d, frame + field, rng.choice([0, 1, 3, 6, 0x7FFF, 0x8000, 0xFFFF]))
    elif kind == 3:  # image count far beyond the file
        struct.pack_into('<HH', d, 14, rng.randrange(65536), rng.choice([0, 1, 0xFFFF]))
    else:
        i = rng.randrange(len(d) + 1)
        d[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
    return bytes(d)



def mutated_inputs():
    """The damaged inputs of every kind, from one generator in a fixed order
    (slices, name files, request lines, HIS sequences), so that each kind
    is the same whichever case makes it and whichever programs were built."""
    rng = random.Random(20260423)
    slices = base_slices()
    names = sorted(slices)
    made = {'slices': [(names[i % len(names)], mutate_tiff(slices[names[i % len(names)]], rng)) for i in range(270)]}
    base = b'a.tif\n  b.tif trailing\n\n\ta.tif\n'
    made['name files'] = [mutate_bytes(base, rng, b'ab.tif/ \t\n\r\0-#') for _ in range(40)]
    base = b'+x +y +z 1 o0.tif\n-z +x -y 0 o1.tif extra\n+y -x +z 2 o2.tif\n'
    requests = []
    while len(requests) < 40:
        text = mutate_bytes(base, rng, b'+-xyzXYZ0123456789 \t\n\0a')
        if safe_request(text):
            requests.append(text)
    made['requests'] = requests
    bases = [make_seeds.his(3, 2, 0, 3, b'c'), make_seeds.his(2, 3, 2, 2), make_seeds.his(4, 2, 6, 2, b'twelve'),
             make_seeds.his(3, 1, 6, 2)]
    made['his'] = [mutate_his(bases[i % len(bases)], rng) for i in range(80)]
    return made


def keep_failed(name, data):
    """Keeps a damaged input whose run failed, for a closer look."""
    kept = os.path.join(os.environ.get('SLICE_BUILD_DIR') or '.', 'fault-injection-failures')
    write(os.path.join(kept, name), data)
    print('damaged input of a failed run kept as', os.path.join(kept, name))


# --- absurd headers: no long allocation or loop before the report ----------

def absurd_slice(width, height, bits=8, strip_count=100, rows_per_strip=None, description=None):
    body = bytearray(b'II' + struct.pack('<HI', 42, 0))
    data_at = len(body)
    body += bytes(range(100))
    entries = [(256, 4, 1, struct.pack('<I', width)), (257, 4, 1, struct.pack('<I', height)),
               (258, 3, 1, struct.pack('<HH', bits, 0)), (262, 3, 1, struct.pack('<HH', 1, 0)),
               (273, 4, 1, struct.pack('<I', data_at)), (279, 4, 1, struct.pack('<I', strip_count))]
    if rows_per_strip is not None:
        entries.append((278, 4, 1, struct.pack('<I', rows_per_strip)))
    if description is not None:
        entries.append((270, 2, description, struct.pack('<I', data_at)))
    entries.sort()
    ifd = len(body)
    body += struct.pack('<H', len(entries))
    for tag, typ, count, field in entries:
        body += struct.pack('<HHI', tag, typ, count) + field
    body += bytes(4)
    body[4:8] = struct.pack('<I', ifd)
    return bytes(body)


ABSURD = [
    ('row of 2^31-1 samples, 8 bits', absurd_slice(2**31 - 1, 1, 8)),
    ('row of 2^31-1 samples, 4 bits', absurd_slice(2**31 - 1, 1, 4)),
    ('row of 2^31-1 samples, 16 bits', absurd_slice(2**31 - 1, 1, 16)),
    ('2^31-1 rows', absurd_slice(1, 2**31 - 1, 8)),
    ('2^31-1 rows, one per strip', absurd_slice(1, 2**31 - 1, 8, rows_per_strip=1)),
    ('2^31-1 x 2^31-1', absurd_slice(2**31 - 1, 2**31 - 1, 16)),
    ('65535 x 65535 without data', absurd_slice(65535, 65535, 16)),
]
# Only blurvol reads descriptions; the others take this slice as it is.
ABSURD_DESCRIPTION = absurd_slice(3, 2, 8, description=0xFFFFFFFF)
# Peak resident memory of any one run before its report.
MEMORY_LIMIT_KB = 1 << 20


# Each way cmd-hst.log can fail: the outputs are complete, nothing is printed,
# the status is -10 (246), and the run never waits on the log.
LOG_FAULTS = [
    ('a directory', lambda p: os.mkdir(p)),
    ('a link to a full device', lambda p: os.symlink('/dev/full', p)),
    ('a FIFO without a reader', lambda p: os.mkfifo(p)),
]



class _Runs:
    """Runs of the programs on damaged inputs and what every run must end in
    (a base of the cases)."""

    def attempt(self, tool, args, cwd, stdin=b''):
        """(status, stdout, stderr), or None when the run does not end in time."""
        try:
            return self.outcome(tool, *args, cwd=cwd, input=stdin, timeout=TIME_LIMIT, env=ENV)
        except subprocess.TimeoutExpired:
            return None

    def judged(self, result):
        """The result, or None for a run the sanitizer runtime ended by
        refusing a large allocation, which is noted, not judged."""
        self.assertIsNotNone(result, 'no end within %d s' % TIME_LIMIT)
        if SANITIZED and ASAN_OOM in result[2]:
            print('not judged (the sanitizer runtime refused a large allocation):', self.id(), flush=True)
            return None
        return result[0], result[1], ASAN_NULL_NOTE.sub('', result[2])

    def assertStackRun(self, result, cwd, outputs):
        """One finished run of a stack tool: success with complete outputs
        and a logged command line, or one documented fault and no log line.
        Returns the status (None when not judged)."""
        result = self.judged(result)
        if result is None:
            return None
        status, out, err = result
        lines = err.splitlines(keepends=True)
        while lines and WARNING_LINE.fullmatch(lines[0]):
            lines.pop(0)
        rest = ''.join(lines)
        logged = os.path.exists(os.path.join(cwd, 'cmd-hst.log'))
        self.assertEqual(out, '', 'standard output')
        self.assertTrue(catalogued(err), 'a line not in the message catalogue in %r' % err[-300:])
        self.assertIn(status, (0, 1), 'stderr %r' % err[-2000:])
        if status == 0:
            self.assertEqual(rest, '', 'status 0 with a message')
            self.assertTrue(logged, 'status 0 without a history line')
            for o in outputs(cwd):
                self.assertTrue(os.path.exists(o) and tiff_complete(o), 'output %s missing or cut short' % o)
        else:
            self.assertNotEqual(rest, '', 'status 1 without a message')
            self.assertFalse(logged, 'fault but a history line')
        return status

    def assertCamsplitRun(self, result, cwd):
        result = self.judged(result)
        if result is None:
            return
        status, out, err = result
        images = sorted(f for f in os.listdir(cwd) if f.endswith('.img'))
        self.assertTrue(catalogued(err) and catalogued(out), 'a line not in the message catalogue in %r / %r'
                        % (out[-200:], err[-300:]))
        self.assertIn(status, (0, 255, 246), 'stderr %r' % err[-2000:])
        if status == 0:
            self.assertEqual(err, '')
            self.assertTrue(out.endswith('\ndone.\n'), 'status 0 with %r' % out[-200:])
            m = re.match(r'(8 |12|16) bits (\d+) images\n', out)
            self.assertIsNotNone(m, 'no announcement in %r' % out[:100])
            self.assertEqual(len(images), int(m.group(2)), 'IMG files for the images announced')
            sizes = {os.path.getsize(os.path.join(cwd, f)) for f in images}
            self.assertLessEqual(len(sizes), 1, 'IMG files of different sizes %r' % sizes)
        else:
            self.assertRegex(out, CAMSPLIT_OUT_TAIL, 'the end of standard output')

    def stack_dir(self, name, files, list_text=None):
        """A run's directory: slices `files` (name -> bytes) in d/ and, when
        given, the name file list.txt."""
        cwd = self.path(name)
        for slice_name, data in files.items():
            write(os.path.join(cwd, 'd', slice_name), data)
        if list_text is not None:
            write(os.path.join(cwd, 'list.txt'), list_text)
        return cwd


class DamagedSlices(_Runs, checks.ToolCase):
    programs = STACK_TOOLS

    def check_mutated_slices(self, tool):
        """A stack of a damaged slice (first, so its fault comes before any
        heavy work) and a good one; the slices of the table that fall to
        `tool` (the tools take turns)."""
        good = make_seeds.tiff(4, 3, 8)
        for i, (base, data) in enumerate(mutated_inputs()['slices']):
            if STACK_TOOLS[i % len(STACK_TOOLS)] != tool:
                continue
            with self.subTest(slice=i, base=base):
                cwd = self.stack_dir('slice%d' % i, {'m.tif': data, 'v.tif': good}, b'm.tif\nv.tif\n')
                args, outputs = stack_command(tool, cwd)
                try:
                    self.assertStackRun(self.attempt(tool, args, cwd), cwd, outputs)
                except AssertionError:
                    keep_failed('failed-%d.tif' % i, data)
                    raise

    def test_mutated_slices_through_shrinkvol(self):
        self.check_mutated_slices('shrinkvol')

    def test_mutated_slices_through_turnvol(self):
        self.check_mutated_slices('turnvol')

    def test_mutated_slices_through_blurvol(self):
        self.check_mutated_slices('blurvol')

    def test_mutated_name_files(self):
        tool = STACK_TOOLS[0]
        good = make_seeds.tiff(4, 3, 8)
        for i, text in enumerate(mutated_inputs()['name files']):
            with self.subTest(name_file=i, text=text[:60]):
                cwd = self.stack_dir('names%d' % i, {'a.tif': good, 'b.tif': good}, text)
                args, outputs = stack_command(tool, cwd)
                self.assertStackRun(self.attempt(tool, args, cwd), cwd, outputs)

    def test_absurd_headers_reported_without_a_long_allocation_or_loop(self):
        cases = [(label, data, STACK_TOOLS) for label, data in ABSURD]
        cases.append(('description of 2^32-1 bytes', ABSURD_DESCRIPTION, ['blurvol']))
        for index, (label, data, tools) in enumerate(cases):
            for tool in tools:
                with self.subTest(label, tool=tool):
                    cwd = self.stack_dir('absurd%d_%s' % (index, tool), {'m.tif': data}, b'm.tif\n')
                    args, outputs = stack_command(tool, cwd)
                    status = self.assertStackRun(self.attempt(tool, args, cwd), cwd, outputs)
                    self.assertIn(status, (1, None), 'not a fault')
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if SANITIZED:
            # Shadow memory makes every large block cost an eighth of its size.
            print('sanitizer build: peak memory of the absurd headers (%d KB) not checked' % peak)
        else:
            self.assertLess(peak, MEMORY_LIMIT_KB, 'a run peaked (KB) before its report')


class DamagedRequestLines(_Runs, checks.ToolCase):
    programs = ('turnvol',)

    def test_mutated_request_lines(self):
        def outputs(c):
            return [os.path.join(c, f) for f in os.listdir(c) if f.endswith('.tif')]
        for i, text in enumerate(mutated_inputs()['requests']):
            with self.subTest(request=i, text=text[:80]):
                cwd = self.stack_dir('request%d' % i, {'a.tif': make_seeds.tiff(4, 3, 8),
                                                       'b.tif': make_seeds.tiff(3, 5, 12),
                                                       'c.tif': make_seeds.tiff(2, 2, 16)})
                self.assertStackRun(self.attempt('turnvol', ['d', '-'], cwd, stdin=text), cwd, outputs)


class DamagedSequences(_Runs, checks.ToolCase):
    programs = ('camsplit',)

    def test_mutated_sequences(self):
        for i, data in enumerate(mutated_inputs()['his']):
            with self.subTest(his=i):
                cwd = self.path('his%d' % i)
                write(os.path.join(cwd, 'in.his'), data)
                self.assertCamsplitRun(self.attempt('camsplit', ['in.his', 'f'], cwd), cwd)

    def test_frames_on_a_full_device(self):
        for width, height in ((3, 2), (200, 100)):  # within and beyond one stdio buffer
            with self.subTest(width=width, height=height):
                cwd = self.path('full%d' % width)
                write(os.path.join(cwd, 'in.his'), make_seeds.his(width, height, 2, 2))
                os.symlink('/dev/full', os.path.join(cwd, 'f1.img'))
                result = self.attempt('camsplit', ['in.his', 'f'], cwd)
                self.assertIsNotNone(result, 'no end within %d s' % TIME_LIMIT)
                self.assertEqual(result[0], 255, result)
                self.assertRegex(result[2], r'\A(something wrong in 0 \(header3\)\n|'
                                            r'something wrong in data3 area 1  %d\n)\Z' % (width * height))
                self.assertFalse(os.path.exists(os.path.join(cwd, 'f2.img')), 'went on')


class EnvironmentFaults(_Runs, checks.ToolCase):
    programs = STACK_TOOLS

    def test_outputs_on_a_full_device(self):
        good = make_seeds.tiff(5, 4, 8)
        expected = {'shrinkvol': ['out/0.tif', 'out/1.tif'],
                    'turnvol': ['out/0.tif', 'out/1.tif', 'out/2.tif', 'out/3.tif', 'out/4.tif'],
                    'blurvol': ['out/a.tif', 'out/b.tif']}
        for tool in STACK_TOOLS:
            with self.subTest(tool=tool):
                cwd = self.stack_dir(tool, {'a.tif': good, 'b.tif': good}, b'a.tif\nb.tif\n')
                args, _ = stack_command(tool, cwd)
                if tool == 'shrinkvol':
                    args = ['d', 'list.txt', '1', 'out']
                for name in expected[tool]:
                    os.symlink('/dev/full', os.path.join(cwd, name))
                result = self.attempt(tool, args, cwd)
                for name in ('a.tif', 'b.tif'):
                    with open(os.path.join(cwd, 'd', name), 'rb') as f:
                        self.assertEqual(f.read(), good, 'an input changed')
                self.assertTrue(all(os.path.islink(os.path.join(cwd, n)) for n in expected[tool]),
                                'a link to the device was replaced')
                self.assertEqual(result, (1, '', '%s : file not stored.\n' % expected[tool][0]))
                self.assertFalse(os.path.exists(os.path.join(cwd, 'cmd-hst.log')), 'history line')

    def test_fifo_in_the_slice_directory(self):
        # A directory listing probes every entry: a named pipe (no writer)
        # reads as an empty file instead of blocking the run.
        for tool in STACK_TOOLS:
            with self.subTest(tool=tool):
                cwd = self.stack_dir(tool, {'a.tif': make_seeds.tiff(5, 4, 8)})
                os.mkfifo(os.path.join(cwd, 'd', 'p'))
                args, _ = stack_command(tool, cwd, name_file='-')
                result = self.attempt(tool, args, cwd)
                self.assertIsNotNone(result, 'no end within %d s' % TIME_LIMIT)
                self.assertEqual(result[::2], (1, 'd/p : unexpected end of file.\n'))

    def test_history_log_that_fails(self):
        # The outputs are complete, nothing is printed, the status is -10
        # (246), and the run never waits on the log.
        good = make_seeds.tiff(5, 4, 8)
        for what, plant in LOG_FAULTS:
            for tool in STACK_TOOLS:
                with self.subTest(what, tool=tool):
                    cwd = self.stack_dir('%s_%s' % (tool, what.replace(' ', '_')), {'a.tif': good, 'b.tif': good},
                                         b'a.tif\nb.tif\n')
                    plant(os.path.join(cwd, 'cmd-hst.log'))
                    args, outputs = stack_command(tool, cwd)
                    result = self.attempt(tool, args, cwd)
                    self.assertIsNotNone(result, 'no end within %d s' % TIME_LIMIT)
                    self.assertEqual(result[::2], (246, ''))
                    made = outputs(cwd)
                    expected = {'shrinkvol': 2, 'turnvol': 5, 'blurvol': 2}[tool]  # 5 x 4 x 2 stack, see stack_command
                    self.assertEqual(len(made), expected, made)
                    self.assertTrue(all(tiff_complete(o) for o in made), 'an output cut short')


checks.main()
