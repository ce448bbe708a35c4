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
import tempfile

from checks import SOURCE, built_programs, catalogued, check, exit_with_result, failures, write
import make_seeds  # noqa: E402

TOOLS = built_programs(('shrinkvol', 'turnvol', 'blurvol', 'camsplit'))
STACK_TOOLS = [t for t in ('shrinkvol', 'turnvol', 'blurvol') if t in TOOLS]

# A run that takes longer than this is a hang (sanitizer builds included).
TIME_LIMIT = 30


def sanitized_build():
    cache = os.path.join(os.environ.get('SLICE_BUILD_DIR', ''), 'CMakeCache.txt')
    return os.path.exists(cache) and re.search(r'^SLICE_SANITIZE:BOOL=ON$', open(cache).read(), re.M) is not None


SANITIZED = sanitized_build()
# A damaged width can make turnvol write tens of thousands of small slices,
# which the sanitizer runtime slows to a few milliseconds each: a longer bound
# there still tells a hang from a slow run.
if SANITIZED:
    TIME_LIMIT = 300
# The sanitizer runtime's own note when it hands out null, not program output.
ASAN_NULL_NOTE = re.compile(r'==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n')
# Under ASan a throwing new that the machine cannot back ends in the runtime's
# out-of-memory report instead of std::bad_alloc, so the program's own
# message for it cannot show; such a run is counted, not failed.
ASAN_OOM = 'SUMMARY: AddressSanitizer: out-of-memory'
sanitizer_oom_runs = []
# Sanitizer builds: an allocation beyond what the machine has must fail the
# way plain malloc and new(nothrow) do (null), not abort inside the runtime.
ENV = dict(os.environ)
ENV['ASAN_OPTIONS'] = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'allocator_may_return_null=1']))


# A warning of the reader's, which may come before a run's end.
WARNING_LINE = re.compile(r'.* \(warning\)\.\n')
CAMSPLIT_OUT_TAIL = re.compile(r'(error, read his-head - -\d+|something wrong -- return value is -\d+|'
                               r'can not open .* for (input|output)\n)\Z', re.S)

def run(tool, args, cwd, stdin=b''):
    try:
        p = subprocess.run([TOOLS[tool]] + args, cwd=cwd, input=stdin, capture_output=True, timeout=TIME_LIMIT,
                           env=ENV)
    except subprocess.TimeoutExpired:
        return None
    return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')


# --- what a finished TIFF output must hold --------------------------------

def tiff_complete(path):
    """True when every strip the file's IFD names lies inside the file and the
    strips hold exactly the rows the size and depth need."""
    try:
        s = make_seeds.strips_of(open(path, 'rb').read())
    except (struct.error, KeyError, IndexError):
        return False
    row_bytes = (s['width'] * s['bits'] + 7) // 8
    return len(s['data']) == row_bytes * s['height']


def check_stack_run(label, result, cwd, outputs):
    """One finished run of a stack tool: success with complete outputs and a
    logged command line, or one documented fault and no log line."""
    if not check(result is not None, '%s: no end within %d s' % (label, TIME_LIMIT)):
        return None
    status, out, err = result
    if SANITIZED and ASAN_OOM in err:
        sanitizer_oom_runs.append(label)
        return None
    err = ASAN_NULL_NOTE.sub('', err)
    lines = err.splitlines(keepends=True)
    while lines and WARNING_LINE.fullmatch(lines[0]):
        lines.pop(0)
    rest = ''.join(lines)
    logged = os.path.exists(os.path.join(cwd, 'cmd-hst.log'))
    check(out == '', '%s: standard output %r' % (label, out))
    check(catalogued(err), '%s: a line not in the message catalogue in %r' % (label, err[-300:]))
    if status == 0:
        check(rest == '', '%s: status 0 with %r' % (label, rest))
        check(logged, '%s: status 0 without a history line' % label)
        for o in outputs(cwd):
            check(os.path.exists(o) and tiff_complete(o), '%s: output %s missing or cut short' % (label, o))
    elif status == 1:
        check(rest != '', '%s: status 1 without a message' % label)
        check(not logged, '%s: fault but a history line' % label)
    else:
        check(False, '%s: status %d, stderr %r' % (label, status, err[-2000:]))
    return status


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
            slices[name[:-4]] = open(os.path.join(seeds, name), 'rb').read()[:-1]  # drop the harness's mode byte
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


def mutated_slices(tmp, rng):
    """Each stack tool on a stack of a damaged slice (first, so its fault
    comes before any heavy work) and a good one."""
    slices = base_slices()
    names = sorted(slices)
    good = make_seeds.tiff(4, 3, 8)
    count = 0
    for i in range(270):
        base = names[i % len(names)]
        tool = STACK_TOOLS[i % len(STACK_TOOLS)]
        data = mutate_tiff(slices[base], rng)
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'm.tif'), data)
            write(os.path.join(cwd, 'd', 'v.tif'), good)
            write(os.path.join(cwd, 'list.txt'), b'm.tif\nv.tif\n')
            args, outputs = stack_command(tool, cwd)
            before = len(failures)
            check_stack_run('slice %d (%s, %s)' % (i, base, tool), run(tool, args, cwd), cwd, outputs)
            if len(failures) > before:
                write(os.path.join(tmp, 'failed-%d.tif' % i), data)
        count += 1
    return count


def mutated_name_files(tmp, rng):
    tool = STACK_TOOLS[0]
    good = make_seeds.tiff(4, 3, 8)
    base = b'a.tif\n  b.tif trailing\n\n\ta.tif\n'
    alphabet = b'ab.tif/ \t\n\r\0-#'
    for i in range(40):
        text = mutate_bytes(base, rng, alphabet)
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'a.tif'), good)
            write(os.path.join(cwd, 'd', 'b.tif'), good)
            write(os.path.join(cwd, 'list.txt'), text)
            args, outputs = stack_command(tool, cwd)
            check_stack_run('name file %d %r' % (i, text[:60]), run(tool, args, cwd), cwd, outputs)
    return 40


def safe_request(text):
    """Request lines must not name files outside the run's directory."""
    return all(not t.startswith(b'/') and b'..' not in t for t in text.split())


def mutated_requests(tmp, rng):
    if 'turnvol' not in TOOLS:
        return 0
    base = b'+x +y +z 1 o0.tif\n-z +x -y 0 o1.tif extra\n+y -x +z 2 o2.tif\n'
    alphabet = b'+-xyzXYZ0123456789 \t\n\0a'
    count = 0
    while count < 40:
        text = mutate_bytes(base, rng, alphabet)
        if not safe_request(text):
            continue
        count += 1
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'a.tif'), make_seeds.tiff(4, 3, 8))
            write(os.path.join(cwd, 'd', 'b.tif'), make_seeds.tiff(3, 5, 12))
            write(os.path.join(cwd, 'd', 'c.tif'), make_seeds.tiff(2, 2, 16))
            result = run('turnvol', ['d', '-'], cwd, stdin=text)

            def outputs(c):
                return [os.path.join(c, f) for f in os.listdir(c) if f.endswith('.tif')]
            check_stack_run('request %d %r' % (count, text[:80]), result, cwd, outputs)
    return count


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


def check_camsplit_run(label, result, cwd):
    if not check(result is not None, '%s: no end within %d s' % (label, TIME_LIMIT)):
        return
    status, out, err = result
    if SANITIZED and ASAN_OOM in err:
        sanitizer_oom_runs.append(label)
        return
    err = ASAN_NULL_NOTE.sub('', err)
    images = sorted(f for f in os.listdir(cwd) if f.endswith('.img'))
    check(catalogued(err) and catalogued(out), '%s: a line not in the message catalogue in %r / %r'
          % (label, out[-200:], err[-300:]))
    if status == 0:
        check(err == '' and out.endswith('\ndone.\n'), '%s: status 0 with %r / %r' % (label, out[-200:], err))
        m = re.match(r'(8 |12|16) bits (\d+) images\n', out)
        if check(m is not None, '%s: no announcement in %r' % (label, out[:100])):
            check(len(images) == int(m.group(2)), '%s: %d files for %s images' % (label, len(images), m.group(2)))
        sizes = {os.path.getsize(os.path.join(cwd, f)) for f in images}
        check(len(sizes) <= 1, '%s: IMG files of different sizes %r' % (label, sizes))
    elif status in (255, 246):
        check(CAMSPLIT_OUT_TAIL.search(out), '%s: standard output ends with %r' % (label, out[-200:]))
    else:
        check(False, '%s: status %d, stderr %r' % (label, status, err[-2000:]))


def mutated_his(tmp, rng):
    if 'camsplit' not in TOOLS:
        return 0
    bases = [make_seeds.his(3, 2, 0, 3, b'c'), make_seeds.his(2, 3, 2, 2), make_seeds.his(4, 2, 6, 2, b'twelve'),
             make_seeds.his(3, 1, 6, 2)]
    for i in range(80):
        data = mutate_his(bases[i % len(bases)], rng)
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'in.his'), data)
            check_camsplit_run('his %d' % i, run('camsplit', ['in.his', 'f'], cwd), cwd)
    return 80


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


def absurd_headers(tmp):
    cases = [(label, data, STACK_TOOLS) for label, data in ABSURD]
    cases.append(('description of 2^32-1 bytes', ABSURD_DESCRIPTION, [t for t in STACK_TOOLS if t == 'blurvol']))
    for label, data, tools in cases:
        for tool in tools:
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                write(os.path.join(cwd, 'd', 'm.tif'), data)
                write(os.path.join(cwd, 'list.txt'), b'm.tif\n')
                args, outputs = stack_command(tool, cwd)
                status = check_stack_run('%s (%s)' % (label, tool), run(tool, args, cwd), cwd, outputs)
                check(status in (1, None), '%s (%s): status %r, not a fault' % (label, tool, status))
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    if SANITIZED:
        # Shadow memory makes every large block cost an eighth of its size.
        print('sanitizer build: peak memory of the absurd headers (%d KB) not checked' % peak)
    else:
        check(peak < MEMORY_LIMIT_KB, 'absurd headers: a run peaked at %d KB before its report' % peak)


# --- environment faults ----------------------------------------------------

def full_device(tmp):
    good = make_seeds.tiff(5, 4, 8)
    expected = {'shrinkvol': ['out/0.tif', 'out/1.tif'], 'turnvol': ['out/0.tif', 'out/1.tif', 'out/2.tif',
                                                                      'out/3.tif', 'out/4.tif'],
                'blurvol': ['out/a.tif', 'out/b.tif']}
    for tool in STACK_TOOLS:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'a.tif'), good)
            write(os.path.join(cwd, 'd', 'b.tif'), good)
            write(os.path.join(cwd, 'list.txt'), b'a.tif\nb.tif\n')
            args, _ = stack_command(tool, cwd)
            if tool == 'shrinkvol':
                args = ['d', 'list.txt', '1', 'out']
            for name in expected[tool]:
                os.symlink('/dev/full', os.path.join(cwd, name))
            inputs = {n: open(os.path.join(cwd, 'd', n), 'rb').read() for n in os.listdir(os.path.join(cwd, 'd'))}
            result = run(tool, args, cwd)
            after = {n: open(os.path.join(cwd, 'd', n), 'rb').read() for n in os.listdir(os.path.join(cwd, 'd'))}
            check(after == inputs, 'full device (%s): an input changed' % tool)
            check(all(os.path.islink(os.path.join(cwd, n)) for n in expected[tool]),
                  'full device (%s): a link to the device was replaced' % tool)
            check(result is not None and result[0] == 1 and result[2] == '%s : file not stored.\n' % expected[tool][0],
                  'full device (%s): %r' % (tool, result))
            check(not os.path.exists(os.path.join(cwd, 'cmd-hst.log')), 'full device (%s): history line' % tool)
    if 'camsplit' in TOOLS:
        for width, height in ((3, 2), (200, 100)):  # within and beyond one stdio buffer
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                write(os.path.join(cwd, 'in.his'), make_seeds.his(width, height, 2, 2))
                os.symlink('/dev/full', os.path.join(cwd, 'f1.img'))
                result = run('camsplit', ['in.his', 'f'], cwd)
                ok = result is not None and result[0] == 255 and re.fullmatch(
                    r'something wrong in 0 \(header3\)\n|something wrong in data3 area 1  %d\n' % (width * height),
                    result[2])
                check(ok, 'full device (camsplit %dx%d): %r' % (width, height, result))
                check(not os.path.exists(os.path.join(cwd, 'f2.img')), 'full device (camsplit): went on')


def fifo_in_directory(tmp):
    """A directory listing probes every entry: a named pipe (no writer) reads
    as an empty file instead of blocking the run."""
    for tool in STACK_TOOLS:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'a.tif'), make_seeds.tiff(5, 4, 8))
            os.mkfifo(os.path.join(cwd, 'd', 'p'))
            args, _ = stack_command(tool, cwd, name_file='-')
            result = run(tool, args, cwd)
            check(result is not None and result[0] == 1 and result[2] == 'd/p : unexpected end of file.\n',
                  'FIFO in the directory (%s): %r' % (tool, result))


# Each way cmd-hst.log can fail: the outputs are complete, nothing is printed,
# the status is -10 (246), and the run never waits on the log.
LOG_FAULTS = [
    ('a directory', lambda p: os.mkdir(p)),
    ('a link to a full device', lambda p: os.symlink('/dev/full', p)),
    ('a FIFO without a reader', lambda p: os.mkfifo(p)),
]


def log_faults(tmp):
    good = make_seeds.tiff(5, 4, 8)
    for what, plant in LOG_FAULTS:
        for tool in STACK_TOOLS:
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                write(os.path.join(cwd, 'd', 'a.tif'), good)
                write(os.path.join(cwd, 'd', 'b.tif'), good)
                write(os.path.join(cwd, 'list.txt'), b'a.tif\nb.tif\n')
                plant(os.path.join(cwd, 'cmd-hst.log'))
                args, outputs = stack_command(tool, cwd)
                result = run(tool, args, cwd)
                check(result is not None and result[0] == 246 and result[2] == '',
                      'log is %s (%s): %r' % (what, tool, result))
                made = outputs(cwd)
                expected = {'shrinkvol': 2, 'turnvol': 5, 'blurvol': 2}[tool]  # 5 x 4 x 2 stack, see stack_command
                check(len(made) == expected and all(tiff_complete(o) for o in made),
                      'log is %s (%s): outputs %r' % (what, tool, made))


with tempfile.TemporaryDirectory() as tmp:
    rng = random.Random(20260423)
    absurd_headers(tmp)
    full_device(tmp)
    fifo_in_directory(tmp)
    log_faults(tmp)
    runs = mutated_slices(tmp, rng) + mutated_name_files(tmp, rng) + mutated_requests(tmp, rng) + \
        mutated_his(tmp, rng)
    print('%d mutated inputs run, %d failures' % (runs, len(failures)))
    for label in sanitizer_oom_runs:
        print('not judged (the sanitizer runtime refused a large allocation):', label)
    if failures:
        kept = os.path.join(os.environ.get('SLICE_BUILD_DIR', tmp), 'fault-injection-failures')
        os.makedirs(kept, exist_ok=True)
        for f in os.listdir(tmp):
            if f.startswith('failed-'):
                os.replace(os.path.join(tmp, f), os.path.join(kept, f))
        print('damaged slices of failed runs kept in', kept)

exit_with_result()
