"""Runs ended by a signal at exact points: what they leave behind.

A small library loaded into the program (kill_point.cpp, LD_PRELOAD) sends
the signal at one call: with an output's temporary file open, with it
complete just before its rename, with an unnamed output just linked under
its temporary name for a replace, and with the scratch file's name not yet
removed (the last three on a file system without unnamed files, as NFS and
most cluster file systems are, emulated by refusing O_TMPFILE). Tables, by
shape: kill points x runs x SIGTERM, SIGINT and SIGHUP, where the run must
end with the signal's status and leave every input byte-identical, every
output name empty, as it was or complete, and no name of its own; SIGKILL,
which no program can answer, where what it leaves must not become a slice
of the next listing; and the progress line on a terminal, erased and ended
with a newline.
"""
import os
import signal
import subprocess
import unittest

import checks
import make_his
import make_seeds

OWN_NAMES = ('.partial-', '.slicetools-scratch-')
VALUES = [10, 20, 30, 40]

# (what, SLICE_KILL_AT, no unnamed files, only for runs with a scratch file)
KILL_POINTS = [
    ('temporary file open', 'open:after:.partial-', True, False),
    ('temporary file complete, before its rename', 'rename:before:', True, False),
    ('unnamed output linked under its temporary name', 'linkat:after:.partial-', False, False),
    ('scratch file still named', 'open:after:.slicetools-scratch-', True, True),
]

# (what, tool, arguments, extra environment, the directory its outputs go to,
# whether it has a scratch file). Every run replaces outputs of an earlier
# run (or, in place, its own inputs), so every kill point is met.
RUNS = [
    ('shrinkvol', 'shrinkvol', ['d', '-', '1', 'out'], {}, 'out', False),
    ('turnvol', 'turnvol', ['d', '-', '+x', '+y', '+z', 'out'], {}, 'out', False),
    ('blurvol in place', 'blurvol', ['d', '-', '1', 'd'], {}, 'd', False),
    ('blurvol bounded', 'blurvol', ['d', '-', '1', 'out'], {'SLICETOOLS_MEMORY': '64K', 'SLICETOOLS_SCRATCH': 'scr'},
     'out', True),
    ('turnvol bounded', 'turnvol', ['d', '-', '+x', '+y', '+z', 'out'],
     {'SLICETOOLS_MEMORY': '16K', 'SLICETOOLS_SCRATCH': 'scr'}, 'out', True),
    ('camsplit', 'camsplit', ['seq.his', 'img/f'], {}, 'img', False),
]




def lay_out(cwd):
    """The stack d/0.tif .. d/3.tif, an HIS sequence, and an earlier run's
    outputs of other bytes: slices in out/, IMG files in img/."""
    for i, v in enumerate(VALUES):
        checks.write(os.path.join(cwd, 'd', '%d.tif' % i), make_seeds.tiff(64, 64, 8, flat=True, salt=v))
        checks.write(os.path.join(cwd, 'out', '%d.tif' % i), make_seeds.tiff(64, 64, 8, flat=True, salt=99))
        checks.write(os.path.join(cwd, 'img', 'f%d.img' % (i + 1)), b'an earlier conversion')
    make_his.make_his(os.path.join(cwd, 'seq.his'), 8, 4, 4, 2)
    os.mkdir(os.path.join(cwd, 'scr'))


def own_names_left(cwd):
    return [p for base, _, names in os.walk(cwd) for n in names if n.startswith(OWN_NAMES)
            for p in [os.path.join(os.path.relpath(base, cwd), n)]]


def kill_at(at, sig, no_tmpfile=True, **settings):
    """The settings that make the kill point library send `sig` at `at`."""
    env = dict(settings, LD_PRELOAD=os.environ['KILL_POINT'], SLICE_KILL_AT=at, SLICE_KILL_SIGNAL=str(int(sig)))
    if no_tmpfile:
        env['SLICE_NO_TMPFILE'] = '1'
    return env


class _Signals(checks.ToolCase):
    programs = ('shrinkvol', 'turnvol', 'blurvol', 'camsplit')

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.exists(os.environ.get('KILL_POINT', '')):
            raise unittest.SkipTest('the kill point library was not built')

    def environment(self, settings):
        env = dict(os.environ, **settings)
        # The sanitizer runtimes want to be loaded first; the kill point only
        # wraps a few calls and may come before them.
        env['ASAN_OPTIONS'] = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'verify_asan_link_order=0']))
        return env

    def run_tool(self, tool, args, cwd, settings):
        return self.run_program(tool, *args, cwd=cwd, env=self.environment(settings), stdout=subprocess.DEVNULL,
                                capture_output=False, stderr=subprocess.PIPE)


class Killed(_Signals):
    """Runs ended by SIGTERM, SIGINT or SIGHUP at each kill point: the
    signal's status, every input byte-identical, every output name as it was
    or complete, and no name of the run's own left."""

    def killed_runs(self, what):
        _, tool, args, settings, _, scratch = next(r for r in RUNS if r[0] == what)
        # What a run that is not killed leaves.
        lay_out(self.path('complete'))
        p = self.run_tool(tool, args, self.path('complete'), settings)
        self.assertEqual(p.returncode, 0, p.stderr)
        after = checks.tree(self.path('complete'))
        for point, at, no_tmpfile, for_scratch in KILL_POINTS:
            if for_scratch and not scratch:
                continue
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(point, signal=sig.name):
                    cwd = self.path('%s-%s' % (at.replace('/', '_'), sig.name))
                    lay_out(cwd)
                    before = checks.tree(cwd)
                    p = self.run_tool(tool, args, cwd, kill_at(at, sig, no_tmpfile, **settings))
                    self.assertEqual((p.returncode, p.stderr), (-sig, b''))
                    now = checks.tree(cwd)
                    for name in sorted(set(now) | set(before) | set(after)):
                        if not name.split('/')[-1].startswith(OWN_NAMES):
                            self.assertIn(now.get(name), (before.get(name), after.get(name)),
                                          '%s is neither as it was nor complete' % name)
                    self.assertEqual(own_names_left(cwd), [])

    def test_shrinkvol(self):
        self.killed_runs('shrinkvol')

    def test_turnvol(self):
        self.killed_runs('turnvol')

    def test_blurvol_in_place(self):
        self.killed_runs('blurvol in place')

    def test_blurvol_bounded(self):
        self.killed_runs('blurvol bounded')

    def test_turnvol_bounded(self):
        self.killed_runs('turnvol bounded')

    def test_camsplit(self):
        self.killed_runs('camsplit')


class KilledOutright(_Signals):
    def test_sigkill_leaves_no_slice_of_the_next_listing(self):
        # Nothing can remove the temporary name; listings skip it.
        for what, tool, args, settings, out, _ in RUNS:
            if tool == 'camsplit':
                continue
            with self.subTest(what):
                cwd = self.path(what.replace(' ', '_'))
                lay_out(cwd)
                p = self.run_tool(tool, args, cwd, kill_at('rename:before:', signal.SIGKILL, **settings))
                self.assertEqual(p.returncode, -signal.SIGKILL)
                self.assertTrue(own_names_left(cwd), 'no temporary name left to list')
                # The next step reads the directory by listing it: four slices.
                os.mkdir(os.path.join(cwd, 'next'))
                p = self.run_tool('shrinkvol', [out, '-', '1', 'next'], cwd, {})
                self.assertEqual((p.returncode, p.stderr, sorted(os.listdir(os.path.join(cwd, 'next')))),
                                 (0, b'', ['0.tif', '1.tif', '2.tif', '3.tif']), 'the next listing')
                # A rerun in place over the same directory smooths four slices.
                if tool == 'blurvol' and out == 'd':
                    p = self.run_tool('blurvol', ['d', '-', '1', 'd'], cwd, {})
                    self.assertEqual((p.returncode, p.stderr), (0, b''), 'rerun in place')


class Terminal(_Signals):
    def test_progress_line_erased_on_sigint(self):
        for tool, args in (('shrinkvol', ['d', '-', '1', 'out']), ('blurvol', ['d', '-', '1', 'd'])):
            with self.subTest(tool):
                cwd = self.path(tool)
                lay_out(cwd)
                # Not raw: the terminal turns the newline into a carriage return and a line feed.
                status, _, shown = checks.on_terminal(
                    [self.program[tool], *args], cwd, self.environment(kill_at('rename:before:', signal.SIGINT)),
                    raw=False)
                self.assertEqual(status, -signal.SIGINT)
                self.assertTrue(shown.startswith(b'\r' + tool.encode() + b': ') and
                                shown.endswith(b'\x1b[K\r\x1b[K\r\n'), shown)
                self.assertEqual(own_names_left(cwd), [])


checks.main()
