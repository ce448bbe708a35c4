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
import subprocess

import checks
import make_his
import make_seeds

STACK_TOOLS = ('shrinkvol', 'turnvol', 'blurvol')
ROOT = os.geteuid() == 0  # permissions do not stop root


def snapshot(directory):
    """Every file under directory (links not followed) with its bytes."""
    return checks.tree(directory, leave_out=())


def flat_slice(value, side=2):
    return make_seeds.tiff(side, side, 8, flat=True, salt=value)


def samples(path):
    s = make_seeds.strips_of(checks.read(path))
    return list(s['data']) if s['bits'] == 8 else None


def numbered_stack(cwd, values, side=2):
    for i, v in enumerate(values):
        checks.write(os.path.join(cwd, 'd', '%d.tif' % i), flat_slice(v, side))


def his(path, frames=3):
    make_his.make_his(path, 8, 4, frames, 2)


class _WriteSafety(checks.ToolCase):
    programs = STACK_TOOLS

    def run_tool(self, tool, args, cwd, file_size=None, stdout=subprocess.PIPE):
        """(status, standard output, standard error) of a run, whose every
        line must be in the message catalogue; file_size: a limit on the
        size of a file written, beyond which a write fails (no SIGXFSZ)."""
        p = self.run_program(tool, *args, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, capture_output=False,
                             preexec_fn=checks.limits(file_size=file_size, ignore_sigxfsz=True) if file_size else None)
        out = p.stdout.decode('latin-1') if p.stdout is not None else ''
        err = p.stderr.decode('latin-1')
        self.assertCatalogued(err, 'standard error')
        if tool == 'camsplit':
            self.assertCatalogued(out, 'standard output')
        return p.returncode, out, err

    def case_dir(self, label):
        return self.path(''.join(c if c.isalnum() else '_' for c in label))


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


class ShrinkInPlace(_WriteSafety):
    """shrinkvol into its own input directory: refused exactly when an output
    would replace a slice not yet read, however the paths are spelt."""
    programs = ('shrinkvol',)

    def test_refused_only_before_a_slice_is_read(self):
        for what, org, names, blocks, new, outcome in SHRINK_IN_PLACE:
            with self.subTest(what):
                cwd = self.case_dir(what)
                numbered_stack(cwd, VALUES)
                checks.write(os.path.join(cwd, 'again.txt'), b'0.tif\n1.tif\n0.tif\n')
                os.symlink('d', os.path.join(cwd, 'link'))
                before = snapshot(os.path.join(cwd, 'd'))
                status, _, err = self.run_tool('shrinkvol', [org, names] + blocks + [new], cwd)
                if isinstance(outcome, str):
                    self.assertEqual((status, err),
                                     (1, '%s : output would replace an input slice not yet read.\n' % outcome))
                    self.assertEqual(snapshot(os.path.join(cwd, 'd')), before, 'the directory changed')
                    self.assertFalse(os.path.exists(os.path.join(cwd, 'cmd-hst.log')), 'logged')
                else:
                    self.assertEqual((status, err), (0, ''))
                    self.assertEqual([samples(os.path.join(cwd, 'd', '%d.tif' % k))[0] for k in range(len(outcome))],
                                     outcome, 'means')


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


class FailingMidway(_WriteSafety):
    def test_inputs_and_earlier_outputs_kept(self):
        for tool, args, first in MIDWAY:
            with self.subTest(tool=tool, args=' '.join(args)):
                cwd = self.case_dir(tool + ' '.join(args))
                numbered_stack(cwd, VALUES, side=64)
                for i in range(4):  # an earlier run's outputs
                    checks.write(os.path.join(cwd, 'out', '%d.tif' % i), flat_slice(99, 64))
                before = snapshot(cwd)
                # The write cut at 2000 bytes.
                status, _, err = self.run_tool(tool, args, cwd, file_size=2000)
                self.assertEqual((status, err), (1, '%s : file not stored.\n' % first))
                self.assertEqual(snapshot(cwd), before, 'a file changed or was left behind')


class PlantedLinks(_WriteSafety):
    def test_link_at_an_output_name_replaced_not_followed(self):
        victim = b'not a slice, and not to be written over'
        for tool in STACK_TOOLS:
            with self.subTest(tool):
                cwd = self.case_dir(tool)
                numbered_stack(cwd, VALUES)
                checks.write(os.path.join(cwd, 'victim'), victim)
                os.mkdir(os.path.join(cwd, 'out'))
                os.symlink('../victim', os.path.join(cwd, 'out', '0.tif'))
                args = {'shrinkvol': ['d', '-', '1', 'out'], 'turnvol': ['d', '-', '+x', '+y', '+z', 'out'],
                        'blurvol': ['d', '-', '0', 'out']}[tool]
                status, _, err = self.run_tool(tool, args, cwd)
                out0 = os.path.join(cwd, 'out', '0.tif')
                self.assertEqual((status, err), (0, ''))
                self.assertEqual(checks.read(os.path.join(cwd, 'victim')), victim, 'victim written')
                self.assertFalse(os.path.islink(out0), 'the link is still there')
                self.assertEqual(samples(out0), [10] * 4)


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


class DescriptorNames(_WriteSafety):
    programs = ('turnvol',)

    def test_written_through_in_single_slice_mode_and_request_lines(self):
        expected_dir = self.path('expected')
        numbered_stack(expected_dir, VALUES, side=4)
        status, _, err = self.run_tool('turnvol', ['d', '-', '+x', '+z', '+y', '1', 'plain.tif'], expected_dir)
        self.assertEqual(status, 0, err)
        expected = checks.read(os.path.join(expected_dir, 'plain.tif'))
        dev_stdout = os.readlink('/dev/stdout') if os.path.islink('/dev/stdout') else None
        for what, name, make in DESCRIPTOR_NAMES:
            for mode in ('single slice', 'request line'):
                with self.subTest(what, mode=mode):
                    cwd = self.case_dir(what + mode)
                    numbered_stack(cwd, VALUES, side=4)
                    if make:
                        make(cwd)
                    links = {p: os.readlink(os.path.join(cwd, p)) for p in ('out.tif', 'fd1', 'sub/out.tif')
                             if os.path.islink(os.path.join(cwd, p))}
                    target = os.path.join(cwd, 'o.tif')
                    with open(target, 'wb') as out:
                        if mode == 'single slice':
                            p = self.run_program('turnvol', 'd', '-', '+x', '+z', '+y', '1', name, cwd=cwd,
                                                 capture_output=False, stdout=out, stderr=subprocess.PIPE)
                        else:
                            p = self.run_program('turnvol', 'd', '-', cwd=cwd, capture_output=False, stdout=out,
                                                 stderr=subprocess.PIPE, input=('+x +z +y 1 %s\n' % name).encode())
                    try:
                        self.assertEqual((p.returncode, p.stderr), (0, b''))
                        self.assertEqual(checks.read(target), expected, 'standard output does not hold the slice')
                        self.assertEqual({q: os.readlink(os.path.join(cwd, q)) for q in links
                                          if os.path.islink(os.path.join(cwd, q))}, links, 'a link was replaced')
                        self.assertFalse(any(n.startswith('.partial-') for _, _, ns in os.walk(cwd) for n in ns),
                                         'a temporary file was left')
                    finally:
                        # A build that replaces the name, run as root, turns
                        # the machine's own /dev/stdout into a regular file:
                        # put the link back at once, so that every later
                        # process writes where it means to.
                        if dev_stdout is not None and not (os.path.islink('/dev/stdout') and
                                                           os.readlink('/dev/stdout') == dev_stdout):
                            os.remove('/dev/stdout')
                            os.symlink(dev_stdout, '/dev/stdout')
                            self.fail('/dev/stdout is no longer the link it was')


# --- newDir faults before the heavy work ------------------------------------------

def lzw_slice_that_fails_when_read():
    """A slice whose header probes well and whose strip is no LZW stream."""
    data = checks.read(os.path.join(checks.SOURCE, 'fuzz', 'corpus', 'tiff_reader', 'lzw_le8.tif'))[:-1]
    strip = make_seeds.strips_of(data)['data']
    at = data.find(strip)
    return data[:at] + b'\xff' * len(strip) + data[at + len(strip):]


# (what, how to spoil newDir "out" in cwd given the first output's name)
NEW_DIR_FAULTS = [
    ('missing', lambda cwd, first: None),
    ('a file', lambda cwd, first: checks.write(os.path.join(cwd, 'out'), b'x')),
    ('first output name taken by a directory', lambda cwd, first: os.makedirs(os.path.join(cwd, 'out', first))),
]
if not ROOT:
    NEW_DIR_FAULTS.append(('read-only', lambda cwd, first: os.mkdir(os.path.join(cwd, 'out'), 0o500)))


class NewDirFaults(_WriteSafety):
    """A missing or unwritable newDir is reported before the slices are
    read: the second slice fails only when read, so a fault of newDir found
    at the first write would come after that slice's message."""

    def stack(self, label):
        cwd = self.case_dir(label)
        checks.write(os.path.join(cwd, 'd', 'a.tif'), make_seeds.tiff(9, 6, 8))
        checks.write(os.path.join(cwd, 'd', 'b.tif'), lzw_slice_that_fails_when_read())
        return cwd

    def test_new_dir(self):
        for what, spoil in NEW_DIR_FAULTS:
            for tool in STACK_TOOLS:
                with self.subTest(what, tool=tool):
                    cwd = self.stack(what + tool)
                    args, first = {'shrinkvol': (['d', '-', '2', 'out'], '0.tif'),
                                   'turnvol': (['d', '-', '+x', '+y', '+z', 'out'], '0.tif'),
                                   'blurvol': (['d', '-', '1', 'out'], 'a.tif')}[tool]
                    spoil(cwd, first)
                    status, _, err = self.run_tool(tool, args, cwd)
                    self.assertEqual((status, err), (1, 'out/%s : file not stored.\n' % first))

    def test_single_slice_new_tiff_in_a_missing_directory(self):
        cwd = self.stack('single')
        status, _, err = self.run_tool('turnvol', ['d', '-', '+x', '+y', '+z', '0', 'no/s.tif'], cwd)
        self.assertEqual((status, err), (1, 'no/s.tif : file not stored.\n'))


# --- camsplit ----------------------------------------------------------------------

# (what, input path, argument words after the input, the refused name)
CAMSPLIT_OWN_INPUT = [
    ('default head', 'a1.img', [], 'a1.img'),
    ('spelt ./a1.img', './a1.img', [], 'a1.img'),
    ('through a link', 'seq.his', [], 'a1.img'),
    ('head with a directory', 'sub/x2.img', ['sub/x'], 'sub/x2.img'),
]


class Camsplit(_WriteSafety):
    programs = ('camsplit',)

    def test_refuses_to_write_over_its_input(self):
        for what, path, words, clash in CAMSPLIT_OWN_INPUT:
            with self.subTest(what):
                cwd = self.case_dir(what)
                target = 'a1.img' if path == 'seq.his' else path
                os.makedirs(os.path.dirname(os.path.join(cwd, target)), exist_ok=True)
                his(os.path.join(cwd, target))
                if path == 'seq.his':
                    os.symlink('a1.img', os.path.join(cwd, 'seq.his'))
                before = snapshot(cwd)
                status, out, err = self.run_tool('camsplit', [path] + words, cwd)
                self.assertEqual(status, 255, (out, err))
                self.assertTrue(out.endswith('can not write %s over the input file\n' % clash), out)
                self.assertEqual(snapshot(cwd), before, 'files changed')

    def test_failing_midway_keeps_earlier_files(self):
        his(self.path('seq.his'))
        checks.write(self.path('f1.img'), b'an earlier conversion')
        before = snapshot(self.tmp)
        # An IMG file is 64 + 64 bytes.
        status, out, err = self.run_tool('camsplit', ['seq.his', 'f'], self.tmp, file_size=100)
        self.assertEqual((status, err), (255, 'something wrong in data3 area 1  32\n'), out)
        self.assertEqual(snapshot(self.tmp), before, 'files changed')

    def test_standard_output_that_fails(self):
        his(self.path('seq.his'), 40)
        with open('/dev/full', 'wb') as full:
            status, _, err = self.run_tool('camsplit', ['seq.his'], self.tmp, stdout=full)
        self.assertEqual((status, err), (255, 'can not write to standard output\n'), 'standard output full')
        # A reader that has gone: no silent death by SIGPIPE.
        r, w = os.pipe()
        os.close(r)
        with os.fdopen(w, 'wb') as gone:
            status, _, err = self.run_tool('camsplit', ['seq.his'], self.tmp, stdout=gone)
        self.assertEqual((status, err), (255, 'can not write to standard output\n'), 'standard output closed')


checks.main()
