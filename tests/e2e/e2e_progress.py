"""The progress line, for every program: drawn on standard error when it is
a terminal (a pseudo-terminal here), erased before any message and at the
end; with standard error on a pipe, or SLICETOOLS_PROGRESS=0, not one byte
more than the documented output. Outputs are the same bytes either way."""
import os
import re
import shutil
import struct
import subprocess

import checks
import make_his

ERASE = b'\r\x1b[K'


def settings(progress=None, memory=None):
    """The run's environment: none of the caller's SLICETOOLS_* settings but
    these."""
    chosen = {'SLICETOOLS_PROGRESS': progress, 'SLICETOOLS_MEMORY': memory}
    return checks.environment(**{k: v for k, v in chosen.items() if v is not None})


def run_piped(argv, cwd, stdin=b'', progress=None, memory=None):
    p = subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True, env=settings(progress, memory), timeout=120)
    return p.returncode, p.stdout, p.stderr


def run_on_terminal(argv, cwd, stdin=b'', progress=None, memory=None):
    """Standard error on a raw pseudo-terminal (no newline translation),
    standard output and input on pipes."""
    return checks.on_terminal(argv, cwd, settings(progress, memory), input=stdin)


def progress_lines(stderr, tool):
    """The drawn lines: each '\\r<text>\\x1b[K' that is not an erase."""
    return [m.group(1).decode() for m in re.finditer(rb'\r([^\r\x1b]+)\x1b\[K', stderr)]


def spoil_photometric(path):
    """Rewrites a little-endian slice's PhotometricInterpretation to 2 (RGB):
    the probe, which measures the header's size against the file's data,
    lets it through; the full read refuses it."""
    data = bytearray(checks.read(path))
    assert data[:2] == b'II'
    ifd = struct.unpack_from('<I', data, 4)[0]
    for i in range(struct.unpack_from('<H', data, ifd)[0]):
        entry = ifd + 2 + 12 * i
        tag, kind, count = struct.unpack_from('<HHI', data, entry)
        if tag == 262:
            assert kind == 3 and count == 1
            struct.pack_into('<H', data, entry + 8, 2)
    checks.write(path, bytes(data))


def lengthen_strip(path, extra):
    """Adds `extra` to a little-endian slice's one strip byte count (the
    bytes are there: the directory follows the strip)."""
    data = bytearray(checks.read(path))
    ifd = struct.unpack_from('<I', data, 4)[0]
    for i in range(struct.unpack_from('<H', data, ifd)[0]):
        entry = ifd + 2 + 12 * i
        tag, kind, count = struct.unpack_from('<HHI', data, entry)
        if tag == 279:
            assert kind == 4 and count == 1
            struct.pack_into('<I', data, entry + 8, struct.unpack_from('<I', data, entry + 8)[0] + extra)
    checks.write(path, bytes(data))


def undrawn(shown):
    """What a terminal shows once every drawn line and erase is taken away."""
    return re.sub(rb'\r[^\r\x1b]+\x1b\[K', b'', shown).replace(ERASE, b'')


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



class _Progress(checks.ToolCase):
    programs = ('blurvol', 'turnvol', 'shrinkvol', 'camsplit')

    def setUp(self):
        super().setUp()
        checks.phantom(self.path('stack'), 40, 32, 12, 16)
        make_his.make_his(self.path('seq.his'), 16, 12, 30, 2)

    def work(self, label, *entries):
        """A fresh folder with out/ (and its xz, yz, frames) that sees each
        of `entries` (paths) under its own name."""
        work = self.path(label)
        for sub in ('xz', 'yz', 'frames'):
            os.makedirs(os.path.join(work, 'out', sub))
        for entry in entries:
            os.symlink(entry, os.path.join(work, os.path.basename(entry)))
        return work

    def run_both(self, label, stack_dir, argv):
        """(piped, on a terminal) runs of argv in fresh folders that see
        stack_dir under its own name."""
        return [runner(argv, self.work('%s_%s' % (label, runner.__name__), stack_dir))
                for runner in (run_piped, run_on_terminal)]


class Drawn(_Progress):
    """Drawn on a terminal, erased at the end; on a pipe, or with
    SLICETOOLS_PROGRESS=0, not a byte; the same outputs either way."""

    def drawn(self, tool, memory=None):
        for k, (case_tool, args, stdin, phases, case_memory) in enumerate(CASES):
            if (case_tool, case_memory) != (tool, memory):
                continue
            with self.subTest(' '.join(args)):
                self.check_case(k, tool, args, stdin, phases, memory)

    def check_case(self, k, tool, args, stdin, phases, memory):
        results = {}
        for how, runner, progress in (('pipe', run_piped, None), ('pipe, PROGRESS=1', run_piped, '1'),
                                      ('terminal', run_on_terminal, None),
                                      ('terminal, PROGRESS=0', run_on_terminal, '0')):
            work = self.work('w%d_%s' % (k, how), self.path('stack'), self.path('seq.his'))
            cwd = os.path.join(work, 'out') if tool == 'camsplit' else work
            status, out, err = runner([self.program[tool]] + args, cwd, stdin, progress, memory)
            results[how] = (status, out, err, checks.tree(os.path.join(work, 'out')))
        status, out, err, files = results['pipe']
        self.assertEqual(status, 0)
        self.assertTrue(files, 'no output')
        self.assertEqual(err, b'', 'standard error on a pipe')
        for how in ('pipe, PROGRESS=1', 'terminal', 'terminal, PROGRESS=0'):
            other = results[how]
            self.assertTrue(other[0] == status and other[1] == out and other[3] == files,
                            '%s: status, stdout or files differ from the pipe run' % how)
        self.assertEqual(results['pipe, PROGRESS=1'][2], b'', 'SLICETOOLS_PROGRESS=1 draws on a pipe')
        self.assertEqual(results['terminal, PROGRESS=0'][2], b'', 'SLICETOOLS_PROGRESS=0 still draws')

        shown = results['terminal'][2]
        lines = progress_lines(shown, tool)
        self.assertTrue(lines, 'no progress line on a terminal: %r' % shown[:200])
        self.assertTrue(shown.endswith(ERASE), 'the line is not erased at the end: %r' % shown[-60:])
        self.assertEqual(undrawn(shown), b'', 'stray bytes on the terminal')
        pattern = r'^(\S+  )?%s: (%s) \d+/\d+ [a-z ]+, \d+:\d\d elapsed(, about \d+:\d\d left)?$' % (
            tool, '|'.join(phases))
        self.assertTrue(all(re.match(pattern, line) for line in lines), 'lines %r' % lines[:5])
        self.assertTrue([p for p in phases if any((': %s ' % p) in line for line in lines)] == phases[:1] or
                        len(lines) > 1, 'phases shown %r' % lines)

    def test_blurvol(self):
        self.drawn('blurvol')

    def test_shrinkvol(self):
        self.drawn('shrinkvol')

    def test_turnvol(self):
        self.drawn('turnvol')

    def test_turnvol_bounded(self):
        self.drawn('turnvol', BOUNDED)

    def test_camsplit(self):
        self.drawn('camsplit')


STACK_RUNS = (('shrinkvol', ['1', 'out']), ('blurvol', ['1', 'out']), ('turnvol', ['+x', '+z', '+y', 'out']))


class MidRun(_Progress):
    def test_fault_erases_the_line_first(self):
        # Slice 9 claims to be RGB, which only the full read finds. The line
        # is erased before the one documented line.
        broken = self.path('broken')
        shutil.copytree(self.path('stack'), broken)
        spoil_photometric(os.path.join(broken, 'slice_009.tif'))
        for tool, args in STACK_RUNS:
            with self.subTest(tool):
                piped, shown = self.run_both('fault_' + tool, broken, [self.program[tool], 'broken', '-'] + args)
                self.assertEqual(piped[:3], (1, b'', b'broken/slice_009.tif : bad photometric interpretation.\n'))
                self.assertEqual(shown[0], 1)
                self.assertTrue(progress_lines(shown[2], tool), 'no line drawn: %r' % (shown,))
                self.assertTrue(shown[2].endswith(ERASE + piped[2]), 'not erased before the message: %r'
                                % shown[2][-120:])

    def test_warning_on_a_clean_line(self):
        # Slice 6's strip count claims two bytes more than its rows use: on a
        # terminal the line is erased first, and the warning is all that
        # remains once the drawing is taken away.
        warned = self.path('warned')
        shutil.copytree(self.path('stack'), warned)
        lengthen_strip(os.path.join(warned, 'slice_006.tif'), 2)
        warning = b'warned/slice_006.tif : too many codes (warning).\n'
        for tool, args in STACK_RUNS:
            with self.subTest(tool):
                piped, shown = self.run_both('warn_' + tool, warned, [self.program[tool], 'warned', '-'] + args)
                self.assertEqual(piped[:3], (0, b'', warning))
                self.assertEqual(shown[0], 0)
                self.assertIn(ERASE + warning, shown[2], 'the warning is not on a clean line')
                self.assertEqual(undrawn(shown[2]), warning)


class OneTerminal(_Progress):
    """Standard output and standard error on the same raw pseudo-terminal,
    as in a terminal window."""

    def test_camsplit_names_are_the_progress(self):
        # Its names are the progress there, so the window shows exactly what
        # standard output says and no line is drawn over them.
        work = self.work('one_terminal', self.path('seq.his'))
        argv = [self.program['camsplit'], '../seq.his', 'frames/f_']
        piped = run_piped(argv, os.path.join(work, 'out'))
        self.assertEqual(piped[0], 0)
        status, _, seen = checks.on_terminal(argv, os.path.join(work, 'out'), settings(), both=True)
        self.assertEqual((status, seen), (0, piped[1]), 'the window shows more than standard output')
        self.assertNotIn(b'\x1b[K', seen)

    def test_stack_tool_still_draws(self):
        # A stack tool prints nothing on standard output: its line is drawn.
        work = self.work('one_terminal_stack', self.path('stack'))
        status, _, seen = checks.on_terminal([self.program['shrinkvol'], 'stack', '-', '2', 'out'], work, settings(),
                                             both=True)
        self.assertEqual(status, 0)
        self.assertTrue(progress_lines(seen, 'shrinkvol') and seen.endswith(ERASE), seen[:200])


checks.main()
