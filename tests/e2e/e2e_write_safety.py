"""Whole runs that write where they read: no run loses, overwrites or tears a
user's file.

Tables, by shape: shrinkvol runs into its own input directory (refused
exactly when an output would replace a slice not yet read, however the paths
are spelt); runs of every tool whose write fails midway (a file-size limit,
SIGXFSZ ignored) with every input byte-identical afterwards and no partial
file left; planted links at output names, and names that lead to an open
descriptor (/dev/stdout, /dev/fd/1, links to them: written through, in
single-slice mode and in request lines); a missing or unwritable newDir
reported before the slices are read; camsplit next to its own input and with
a standard output that fails.
"""
import os
import resource
import signal
import subprocess
import tempfile

from checks import SOURCE, built_programs, catalogued, check, exit_with_result, failures, write
import make_his  # noqa: E402
import make_seeds  # noqa: E402

TOOLS = built_programs(('shrinkvol', 'turnvol', 'blurvol', 'camsplit'))
STACK_TOOLS = [t for t in ('shrinkvol', 'turnvol', 'blurvol') if t in TOOLS]
ROOT = os.geteuid() == 0  # permissions do not stop root

def file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def run(tool, args, cwd, limit=None, stdout=subprocess.PIPE):
    p = subprocess.run([TOOLS[tool]] + args, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, timeout=120,
                       preexec_fn=file_size_limit(limit) if limit else None)
    out = p.stdout.decode('latin-1') if p.stdout is not None else ''
    err = p.stderr.decode('latin-1')
    check(catalogued(err) and catalogued(out) if tool == 'camsplit' else catalogued(err),
          '%s %s: a line not in the message catalogue in %r' % (tool, args, err[-300:]))
    return p.returncode, out, err


def snapshot(directory):
    """Every file under directory (links not followed) with its bytes."""
    files = {}
    for base, _, names in os.walk(directory):
        for n in names:
            p = os.path.join(base, n)
            files[os.path.relpath(p, directory)] = os.readlink(p) if os.path.islink(p) else open(p, 'rb').read()
    return files


def flat_slice(value, side=2):
    return make_seeds.tiff(side, side, 8, flat=True, salt=value)


def samples(path):
    s = make_seeds.strips_of(open(path, 'rb').read())
    return list(s['data']) if s['bits'] == 8 else None


def numbered_stack(cwd, values, side=2):
    for i, v in enumerate(values):
        write(os.path.join(cwd, 'd', '%d.tif' % i), flat_slice(v, side))


# --- shrinkvol into its own input directory ---------------------------------

VALUES = [10, 20, 30, 40]
# (what, orgDir, nameFile, block words, newDir, outcome): outcome is the
# list of output means (the run goes on) or the output that is refused.
SHRINK_IN_PLACE = [
    ('ascending, Bz 1: each output replaces a slice already read', 'd', '-', ['1'], 'd', [10, 20, 30, 40]),
    ('ascending, Bz 2', 'd', '-', ['2'], 'd', [15, 35]),
    ('descending, Bz 1', 'd', '--r', ['1'], 'd', 'd/0.tif'),
    ('descending, Bz 2', 'd', '--r', ['2'], 'd', 'd/0.tif'),
    ('descending, Bx By Bz', 'd', '--r', ['1', '1', '1'], 'd', 'd/0.tif'),
    ('numeric descending', 'd', '--rn', ['1'], 'd', 'd/0.tif'),
    ('spelt ./d and d/../d', './d', '--r', ['1'], 'd/../d', 'd/../d/0.tif'),
    ('newDir a link to orgDir', 'd', '--r', ['1'], 'link', 'link/0.tif'),
    ('a name file that lists a slice again later', 'd', 'again.txt', ['1'], 'd', 'd/0.tif'),
    ('inline list, later slice first', 'd', '-1.tif 0.tif', ['1'], 'd', 'd/0.tif'),
]


def shrink_in_place(tmp):
    if 'shrinkvol' not in TOOLS:
        return
    for what, org, names, blocks, new, outcome in SHRINK_IN_PLACE:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            numbered_stack(cwd, VALUES)
            write(os.path.join(cwd, 'again.txt'), b'0.tif\n1.tif\n0.tif\n')
            os.symlink('d', os.path.join(cwd, 'link'))
            before = snapshot(os.path.join(cwd, 'd'))
            status, _, err = run('shrinkvol', [org, names] + blocks + [new], cwd)
            label = 'shrinkvol in place, %s' % what
            if isinstance(outcome, str):
                check((status, err) == (1, '%s : output would replace an input slice not yet read.\n' % outcome),
                      '%s: %r' % (label, (status, err)))
                check(snapshot(os.path.join(cwd, 'd')) == before, '%s: the directory changed' % label)
                check(not os.path.exists(os.path.join(cwd, 'cmd-hst.log')), '%s: logged' % label)
            else:
                check((status, err) == (0, ''), '%s: %r' % (label, (status, err)))
                means = [samples(os.path.join(cwd, 'd', '%d.tif' % k))[0] for k in range(len(outcome))]
                check(means == outcome, '%s: means %r' % (label, means))


# --- a write that fails midway ------------------------------------------------

# Every tool, in place where its documents allow it, and into another
# directory that already holds outputs of an earlier run. The limit cuts the
# first output slice (64 x 64 x 8 bits, over 4 KiB) in the middle.
MIDWAY = [
    ('shrinkvol', ['d', '-', '1', 'd'], 'd/0.tif'),
    ('turnvol', ['d', '-', '+x', '+y', '+z', 'd'], 'd/0.tif'),
    ('blurvol', ['d', '-', '1', 'd'], 'd/0.tif'),
    ('shrinkvol', ['d', '-', '1', 'out'], 'out/0.tif'),
    ('turnvol', ['d', '-', '+x', '+y', '+z', 'out'], 'out/0.tif'),
    ('blurvol', ['d', '-', '1', '5', 'out'], 'out/0.tif'),
]


def failing_midway(tmp):
    for tool, args, first in MIDWAY:
        if tool not in TOOLS:
            continue
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            numbered_stack(cwd, VALUES, side=64)
            os.mkdir(os.path.join(cwd, 'out'))
            for i in range(4):  # an earlier run's outputs
                write(os.path.join(cwd, 'out', '%d.tif' % i), flat_slice(99, 64))
            before = snapshot(cwd)
            status, _, err = run(tool, args, cwd, limit=2000)
            label = '%s %s, write cut at 2000 bytes' % (tool, ' '.join(args))
            check((status, err) == (1, '%s : file not stored.\n' % first), '%s: %r' % (label, (status, err)))
            check(snapshot(cwd) == before, '%s: a file changed or was left behind: %r' % (
                label, sorted(set(snapshot(cwd)) ^ set(before)) or 'contents'))


# --- links planted at output names ----------------------------------------------

def planted_links(tmp):
    victim = b'not a slice, and not to be written over'
    for tool in STACK_TOOLS:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            numbered_stack(cwd, VALUES)
            write(os.path.join(cwd, 'victim'), victim)
            os.mkdir(os.path.join(cwd, 'out'))
            os.symlink('../victim', os.path.join(cwd, 'out', '0.tif'))
            args = {'shrinkvol': ['d', '-', '1', 'out'], 'turnvol': ['d', '-', '+x', '+y', '+z', 'out'],
                    'blurvol': ['d', '-', '0', 'out']}[tool]
            status, _, err = run(tool, args, cwd)
            out0 = os.path.join(cwd, 'out', '0.tif')
            check((status, err) == (0, ''), 'planted link (%s): %r' % (tool, (status, err)))
            check(open(os.path.join(cwd, 'victim'), 'rb').read() == victim, 'planted link (%s): victim written' % tool)
            check(not os.path.islink(out0) and samples(out0) == [10] * 4, 'planted link (%s): output' % tool)


# --- names that lead to an open descriptor -------------------------------------------

# (what, newTIFF, how to make it in cwd): each leads to standard output, which
# is a regular file; the slice must land in that file and the name stay what
# it was (a link stays a link).
DESCRIPTOR_NAMES = [
    ('/dev/stdout', '/dev/stdout', None),
    ('/dev/fd/1', '/dev/fd/1', None),
    ('/proc/self/fd/1', '/proc/self/fd/1', None),
    ('a link to /dev/stdout', 'out.tif', lambda cwd: os.symlink('/dev/stdout', os.path.join(cwd, 'out.tif'))),
    ('a link to a link to /dev/fd/1', 'sub/out.tif', lambda cwd: (
        os.symlink('/dev/fd/1', os.path.join(cwd, 'fd1')), os.mkdir(os.path.join(cwd, 'sub')),
        os.symlink('../fd1', os.path.join(cwd, 'sub', 'out.tif')))),
]


def descriptor_names(tmp):
    if 'turnvol' not in TOOLS:
        return
    with tempfile.TemporaryDirectory(dir=tmp) as cwd:
        numbered_stack(cwd, VALUES, side=4)
        status, _, err = run('turnvol', ['d', '-', '+x', '+z', '+y', '1', 'plain.tif'], cwd)
        assert status == 0, err
        expected = open(os.path.join(cwd, 'plain.tif'), 'rb').read()
    dev_stdout = os.readlink('/dev/stdout') if os.path.islink('/dev/stdout') else None
    for what, name, make in DESCRIPTOR_NAMES:
        for mode in ('single slice', 'request line'):
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                numbered_stack(cwd, VALUES, side=4)
                if make:
                    make(cwd)
                links = {p: os.readlink(os.path.join(cwd, p)) for p in ('out.tif', 'fd1', 'sub/out.tif')
                         if os.path.islink(os.path.join(cwd, p))}
                target = os.path.join(cwd, 'o.tif')
                with open(target, 'wb') as out:
                    if mode == 'single slice':
                        args = ['d', '-', '+x', '+z', '+y', '1', name]
                        p = subprocess.run([TOOLS['turnvol']] + args, cwd=cwd, stdout=out, stderr=subprocess.PIPE,
                                           timeout=120)
                    else:
                        p = subprocess.run([TOOLS['turnvol'], 'd', '-'], cwd=cwd, stdout=out, stderr=subprocess.PIPE,
                                           input=('+x +z +y 1 %s\n' % name).encode(), timeout=120)
                label = '%s to %s' % (mode, what)
                check((p.returncode, p.stderr) == (0, b''), '%s: %r' % (label, (p.returncode, p.stderr)))
                check(open(target, 'rb').read() == expected, '%s: standard output does not hold the slice' % label)
                check({q: os.readlink(os.path.join(cwd, q)) for q in links if os.path.islink(os.path.join(cwd, q))}
                      == links, '%s: a link was replaced' % label)
                check(not any(n.startswith('.partial-') for _, _, ns in os.walk(cwd) for n in ns),
                      '%s: a temporary file was left' % label)
                # A build that replaces the name, run as root, turns the
                # machine's own /dev/stdout into a regular file: put the link
                # back at once, so that every later process writes where it
                # means to.
                if dev_stdout is not None and not (os.path.islink('/dev/stdout') and
                                                   os.readlink('/dev/stdout') == dev_stdout):
                    check(False, '%s: /dev/stdout is no longer the link it was' % label)
                    os.remove('/dev/stdout')
                    os.symlink(dev_stdout, '/dev/stdout')


# --- newDir faults before the heavy work ------------------------------------------

def lzw_slice_that_fails_when_read():
    """A slice whose header probes well and whose strip is no LZW stream."""
    data = open(os.path.join(SOURCE, 'fuzz', 'corpus', 'tiff_reader', 'lzw_le8.tif'), 'rb').read()[:-1]
    strip = make_seeds.strips_of(data)['data']
    at = data.find(strip)
    return data[:at] + b'\xff' * len(strip) + data[at + len(strip):]


# (what, how to spoil newDir "out" in cwd given the first output's name)
NEW_DIR_FAULTS = [
    ('missing', lambda cwd, first: None),
    ('a file', lambda cwd, first: write(os.path.join(cwd, 'out'), b'x')),
    ('first output name taken by a directory', lambda cwd, first: os.makedirs(os.path.join(cwd, 'out', first))),
]
if not ROOT:
    NEW_DIR_FAULTS.append(('read-only', lambda cwd, first: os.mkdir(os.path.join(cwd, 'out'), 0o500)))


def new_dir_faults(tmp):
    # The second slice fails only when read, so a fault of newDir found at
    # the first write would come after that slice's message.
    for what, spoil in NEW_DIR_FAULTS:
        for tool in STACK_TOOLS:
            with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                write(os.path.join(cwd, 'd', 'a.tif'), make_seeds.tiff(9, 6, 8))
                write(os.path.join(cwd, 'd', 'b.tif'), lzw_slice_that_fails_when_read())
                args, first = {'shrinkvol': (['d', '-', '2', 'out'], '0.tif'),
                               'turnvol': (['d', '-', '+x', '+y', '+z', 'out'], '0.tif'),
                               'blurvol': (['d', '-', '1', 'out'], 'a.tif')}[tool]
                spoil(cwd, first)
                status, _, err = run(tool, args, cwd)
                expected = 'out/%s : file not stored.\n' % first
                check((status, err) == (1, expected), 'newDir %s (%s): %r' % (what, tool, (status, err)))
    if 'turnvol' in TOOLS:  # the single-slice form's newTIFF
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            write(os.path.join(cwd, 'd', 'a.tif'), make_seeds.tiff(9, 6, 8))
            write(os.path.join(cwd, 'd', 'b.tif'), lzw_slice_that_fails_when_read())
            status, _, err = run('turnvol', ['d', '-', '+x', '+y', '+z', '0', 'no/s.tif'], cwd)
            check((status, err) == (1, 'no/s.tif : file not stored.\n'), 'newTIFF missing dir: %r' % ((status, err),))


# --- camsplit ----------------------------------------------------------------------

def his_bytes(frames=3):
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, 's.his')
        make_his.make_his(path, 8, 4, frames, 2)
        return open(path, 'rb').read()


# (what, input path, argument words after the input, the refused name)
CAMSPLIT_OWN_INPUT = [
    ('default head', 'a1.img', [], 'a1.img'),
    ('spelt ./a1.img', './a1.img', [], 'a1.img'),
    ('through a link', 'seq.his', [], 'a1.img'),
    ('head with a directory', 'sub/x2.img', ['sub/x'], 'sub/x2.img'),
]


def camsplit_own_input(tmp):
    for what, path, words, clash in CAMSPLIT_OWN_INPUT:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            target = 'a1.img' if path == 'seq.his' else path
            write(os.path.join(cwd, target), his_bytes())
            if path == 'seq.his':
                os.symlink('a1.img', os.path.join(cwd, 'seq.his'))
            before = snapshot(cwd)
            status, out, err = run('camsplit', [path] + words, cwd)
            label = 'camsplit next to its input, %s' % what
            check(status == 255 and out.endswith('can not write %s over the input file\n' % clash),
                  '%s: %r' % (label, (status, out, err)))
            check(snapshot(cwd) == before, '%s: files changed' % label)


def camsplit_failing_midway(tmp):
    with tempfile.TemporaryDirectory(dir=tmp) as cwd:
        write(os.path.join(cwd, 'seq.his'), his_bytes())
        write(os.path.join(cwd, 'f1.img'), b'an earlier conversion')
        before = snapshot(cwd)
        status, out, err = run('camsplit', ['seq.his', 'f'], cwd, limit=100)  # the IMG file is 64 + 64 bytes
        check((status, err) == (255, 'something wrong in data3 area 1  32\n'), 'camsplit cut midway: %r' % (
            (status, out, err),))
        check(snapshot(cwd) == before, 'camsplit cut midway: files changed')


def camsplit_standard_output(tmp):
    with tempfile.TemporaryDirectory(dir=tmp) as cwd:
        write(os.path.join(cwd, 'seq.his'), his_bytes(40))
        with open('/dev/full', 'wb') as full:
            status, _, err = run('camsplit', ['seq.his'], cwd, stdout=full)
        check((status, err) == (255, 'can not write to standard output\n'), 'stdout full: %r' % ((status, err),))
        # A reader that has gone: no silent death by SIGPIPE.
        r, w = os.pipe()
        os.close(r)
        with os.fdopen(w, 'wb') as gone:
            status, _, err = run('camsplit', ['seq.his'], cwd, stdout=gone)
        check((status, err) == (255, 'can not write to standard output\n'), 'stdout closed: %r' % ((status, err),))


with tempfile.TemporaryDirectory() as tmp:
    shrink_in_place(tmp)
    failing_midway(tmp)
    planted_links(tmp)
    descriptor_names(tmp)
    new_dir_faults(tmp)
    if 'camsplit' in TOOLS:
        camsplit_own_input(tmp)
        camsplit_failing_midway(tmp)
        camsplit_standard_output(tmp)
    print('%d failures' % len(failures))

exit_with_result()
