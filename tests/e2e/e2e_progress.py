"""The progress line, for every program: drawn on standard error when it is
a terminal (a pseudo-terminal here), erased before any message and at the
end; with standard error on a pipe, or SLICETOOLS_PROGRESS=0, not one byte
more than the documented output. Outputs are the same bytes either way."""
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import tty

SOURCE = os.environ['SLICE_SOURCE_DIR']
BUILD = os.environ['SLICE_BUILD_DIR']
TOOLS = {name: os.environ.get(name.upper()) for name in ('blurvol', 'turnvol', 'shrinkvol', 'camsplit')}
PHANTOM = os.path.join(BUILD, 'make_phantom')
sys.path.insert(0, os.path.join(SOURCE, 'scripts'))
import make_his  # noqa: E402

ERASE = b'\r\x1b[K'
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def environment(progress=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    if progress is not None:
        env['SLICETOOLS_PROGRESS'] = progress
    return env


def run_piped(args, cwd, stdin=b'', progress=None):
    p = subprocess.run(args, cwd=cwd, input=stdin, capture_output=True, env=environment(progress), timeout=120)
    return p.returncode, p.stdout, p.stderr


def run_on_terminal(args, cwd, stdin=b'', progress=None):
    """Standard error on a raw pseudo-terminal (no newline translation),
    standard output and input on pipes."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    seen = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last holder of the terminal closed it
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave,
                         env=environment(progress))
    os.close(slave)
    out, _ = p.communicate(stdin, timeout=120)
    reader.join(timeout=30)
    os.close(master)
    return p.returncode, out, bytes(seen)


def run_on_one_terminal(args, cwd, progress=None):
    """Standard output and standard error on the same raw pseudo-terminal,
    as in a terminal window: everything the window shows, in order."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    seen = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                         env=environment(progress))
    os.close(slave)
    p.wait(timeout=120)
    reader.join(timeout=30)
    os.close(master)
    return p.returncode, bytes(seen)


def tree(directory):
    """Every file under directory with its bytes (the history log left out)."""
    files = {}
    for base, _, names in os.walk(directory):
        for name in names:
            if name != 'cmd-hst.log':
                path = os.path.join(base, name)
                files[os.path.relpath(path, directory)] = open(path, 'rb').read()
    return files


def progress_lines(stderr, tool):
    """The drawn lines: each '\\r<text>\\x1b[K' that is not an erase."""
    return [m.group(1).decode() for m in re.finditer(rb'\r([^\r\x1b]+)\x1b\[K', stderr)]


def spoil_photometric(path):
    """Rewrites a little-endian slice's PhotometricInterpretation to 2 (RGB):
    the probe, which measures the header's size against the file's data,
    lets it through; the full read refuses it."""
    data = bytearray(open(path, 'rb').read())
    assert data[:2] == b'II'
    ifd = struct.unpack_from('<I', data, 4)[0]
    for i in range(struct.unpack_from('<H', data, ifd)[0]):
        entry = ifd + 2 + 12 * i
        tag, kind, count = struct.unpack_from('<HHI', data, entry)
        if tag == 262:
            assert kind == 3 and count == 1
            struct.pack_into('<H', data, entry + 8, 2)
    open(path, 'wb').write(data)


def lengthen_strip(path, extra):
    """Adds `extra` to a little-endian slice's one strip byte count (the
    bytes are there: the directory follows the strip)."""
    data = bytearray(open(path, 'rb').read())
    ifd = struct.unpack_from('<I', data, 4)[0]
    for i in range(struct.unpack_from('<H', data, ifd)[0]):
        entry = ifd + 2 + 12 * i
        tag, kind, count = struct.unpack_from('<HHI', data, entry)
        if tag == 279:
            assert kind == 4 and count == 1
            struct.pack_into('<I', data, entry + 8, struct.unpack_from('<I', data, entry + 8)[0] + extra)
    open(path, 'wb').write(data)


def prepare(work):
    os.makedirs(os.path.join(work, 'out'))
    for sub in ('xz', 'yz', 'frames'):
        os.makedirs(os.path.join(work, 'out', sub), exist_ok=True)


# Each case: program, arguments (relative to a work directory holding 'stack'
# and 'seq.his'), standard input, the phase names the line shows, and a
# memory budget (SLICETOOLS_MEMORY) or None.
BOUNDED = '16K'  # the 40 x 32 x 12 stack is resliced with a scratch file
CASES = [
    ('blurvol', ['stack', '-', '2', '100', 'out'], b'', ['reading', 'filtering', 'writing'], None),
    ('shrinkvol', ['stack', '-', '2', 'out'], b'', ['reducing'], None),
    ('turnvol', ['stack', '-', '+x', '+z', '+y', 'out/xz'], b'', ['reading', 'writing'], None),
    ('turnvol', ['stack', '-', '+y', '+z', '-x', '5', 'out/one.tif'], b'', ['reading'], None),
    ('turnvol', ['stack', '-'], b'+x +z +y 3 out/r1.tif\n-y +x +z 0 out/r2.tif\n', ['reading'], None),
    ('camsplit', ['../seq.his', 'frames/f_'], b'', ['converting'], None),
    ('turnvol', ['stack', '-', '+x', '+z', '+y', 'out/xz'], b'', ['reading', 'writing'], BOUNDED),
    ('turnvol', ['stack', '-', '+y', '+z', '-x', '5', 'out/one.tif'], b'', ['reading'], BOUNDED),
    ('turnvol', ['stack', '-'], b'+x +z +y 3 out/r1.tif\n-y +x +z 0 out/r2.tif\n', ['reading'], BOUNDED),
]

if not os.access(PHANTOM, os.X_OK) or not any(TOOLS.values()):
    print('SKIP: programs or make_phantom not built')
    sys.exit(77)

with tempfile.TemporaryDirectory() as tmp:
    stack = os.path.join(tmp, 'stack')
    os.makedirs(stack)
    subprocess.run([PHANTOM, stack, '40', '32', '12', '16'], check=True, capture_output=True)
    make_his.make_his(os.path.join(tmp, 'seq.his'), 16, 12, 30, 2)

    for tool, args, stdin, phases, memory in CASES:
        if not TOOLS[tool]:
            continue
        name = '%s %s%s' % (tool, ' '.join(args), ', SLICETOOLS_MEMORY=' + memory if memory else '')
        command = (['/usr/bin/env', 'SLICETOOLS_MEMORY=' + memory] if memory else []) + [TOOLS[tool]] + args
        results = {}
        for how, runner, progress in (('pipe', run_piped, None), ('pipe, PROGRESS=1', run_piped, '1'),
                                      ('terminal', run_on_terminal, None),
                                      ('terminal, PROGRESS=0', run_on_terminal, '0')):
            work = os.path.join(tmp, 'w_%s_%d' % (tool, len(os.listdir(tmp))))
            prepare(work)
            for entry in ('stack', 'seq.his'):
                os.symlink(os.path.join(tmp, entry), os.path.join(work, entry))
            cwd = os.path.join(work, 'out') if tool == 'camsplit' else work
            status, out, err = runner(command, cwd, stdin, progress)
            results[how] = (status, out, err, tree(os.path.join(work, 'out')))
        status, out, err, files = results['pipe']
        check(status == 0 and files, '%s: status %d, %d files' % (name, status, len(files)))
        check(err == b'', '%s: stderr on a pipe %r' % (name, err[:200]))
        for how in ('pipe, PROGRESS=1', 'terminal', 'terminal, PROGRESS=0'):
            other = results[how]
            check(other[0] == status and other[1] == out and other[3] == files,
                  '%s (%s): status, stdout or files differ from the pipe run' % (name, how))
        check(results['pipe, PROGRESS=1'][2] == b'', '%s: SLICETOOLS_PROGRESS=1 draws on a pipe' % name)
        check(results['terminal, PROGRESS=0'][2] == b'', '%s: SLICETOOLS_PROGRESS=0 still draws' % name)

        shown = results['terminal'][2]
        lines = progress_lines(shown, tool)
        check(lines, '%s: no progress line on a terminal: %r' % (name, shown[:200]))
        check(shown.endswith(ERASE), '%s: the line is not erased at the end: %r' % (name, shown[-60:]))
        check(re.sub(rb'\r[^\r\x1b]+\x1b\[K', b'', shown).replace(ERASE, b'') == b'',
              '%s: stray bytes on the terminal: %r' % (name, shown[:200]))
        pattern = r'^(\S+  )?%s: (%s) \d+/\d+ [a-z ]+, \d+:\d\d elapsed(, about \d+:\d\d left)?$' % (
            tool, '|'.join(phases))
        check(all(re.match(pattern, line) for line in lines), '%s: lines %r' % (name, lines[:5]))
        check([p for p in phases if any((': %s ' % p) in line for line in lines)] == phases[:1] or
              len(lines) > 1, '%s: phases shown %r' % (name, lines))

    def run_both(label, stack_dir, argv):
        """(piped, on a terminal) runs of argv in fresh folders that see
        stack_dir under its own name."""
        runs = []
        for runner in (run_piped, run_on_terminal):
            work = os.path.join(tmp, '%s_%s' % (label, runner.__name__))
            prepare(work)
            os.symlink(stack_dir, os.path.join(work, os.path.basename(stack_dir)))
            runs.append(runner(argv, work))
        return runs

    # A fault mid-run: slice 9 claims to be RGB, which only the full read
    # finds. The line is erased before the one documented line.
    broken = os.path.join(tmp, 'broken')
    shutil.copytree(stack, broken)
    spoil_photometric(os.path.join(broken, 'slice_009.tif'))
    for tool, args in (('shrinkvol', ['broken', '-', '1', 'out']), ('blurvol', ['broken', '-', '1', 'out']),
                       ('turnvol', ['broken', '-', '+x', '+z', '+y', 'out'])):
        if not TOOLS[tool]:
            continue
        piped, shown = run_both('fault_' + tool, broken, [TOOLS[tool]] + args)
        check(piped[:3] == (1, b'', b'broken/slice_009.tif : bad photometric interpretation.\n'),
              '%s fault on a pipe: %r' % (tool, piped))
        check(shown[0] == 1 and progress_lines(shown[2], tool), '%s fault on a terminal: %r' % (tool, shown))
        check(shown[2].endswith(ERASE + piped[2]), '%s fault: not erased before the message: %r' % (tool, shown[2][-120:]))

    # A warning mid-run (slice 6's strip count claims two bytes more than its
    # rows use): on a terminal the line is erased first, and the warning is
    # all that remains once the drawing is taken away.
    warned = os.path.join(tmp, 'warned')
    shutil.copytree(stack, warned)
    lengthen_strip(os.path.join(warned, 'slice_006.tif'), 2)
    warning = b'warned/slice_006.tif : too many codes (warning).\n'
    for tool, args in (('shrinkvol', ['warned', '-', '1', 'out']), ('blurvol', ['warned', '-', '1', 'out']),
                       ('turnvol', ['warned', '-', '+x', '+z', '+y', 'out'])):
        if not TOOLS[tool]:
            continue
        piped, shown = run_both('warn_' + tool, warned, [TOOLS[tool]] + args)
        check(piped[:3] == (0, b'', warning), '%s warning on a pipe: %r' % (tool, piped))
        check(shown[0] == 0 and ERASE + warning in shown[2], '%s warning not on a clean line: %r' % (tool, shown[2]))
        undrawn = re.sub(rb'\r[^\r\x1b]+\x1b\[K', b'', shown[2]).replace(ERASE, b'')
        check(undrawn == warning, '%s warning on a terminal: %r' % (tool, undrawn))

    # camsplit with standard output on the same terminal: its names are the
    # progress there, so the window shows exactly what standard output says
    # and no line is drawn over them; a stack tool, which prints nothing on
    # standard output, still draws its line.
    if TOOLS['camsplit']:
        work = os.path.join(tmp, 'one_terminal')
        prepare(work)
        os.symlink(os.path.join(tmp, 'seq.his'), os.path.join(work, 'seq.his'))
        argv = [TOOLS['camsplit'], '../seq.his', 'frames/f_']
        piped = run_piped(argv, os.path.join(work, 'out'))
        shown = run_on_one_terminal(argv, os.path.join(work, 'out'))
        check(piped[0] == 0 and shown == (0, piped[1]),
              'camsplit on one terminal: %r, standard output alone %r' % (shown, piped[1][:200]))
        check(b'\x1b[K' not in shown[1], 'camsplit on one terminal draws a line: %r' % shown[1][:200])
    if TOOLS['shrinkvol']:
        work = os.path.join(tmp, 'one_terminal_stack')
        prepare(work)
        os.symlink(stack, os.path.join(work, 'stack'))
        status, seen = run_on_one_terminal([TOOLS['shrinkvol'], 'stack', '-', '2', 'out'], work)
        check(status == 0 and progress_lines(seen, 'shrinkvol') and seen.endswith(ERASE),
              'shrinkvol on one terminal: %r' % seen[:200])

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('progress line: drawn on a terminal, absent on a pipe, for every program')
