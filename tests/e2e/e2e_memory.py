"""The memory budget as a process sees it: SLICETOOLS_MEMORY and
SLICETOOLS_SCRATCH from the environment, the automatic switch to a bounded
run (same bytes as in memory), a budget below the smallest run, a bad value,
and a scratch directory that a file-size limit makes too small. After each:
the inputs as they were, no file left in the scratch directory.
"""
import os

import checks

LEAST = 'SLICETOOLS_MEMORY : too small even for a bounded run, which needs '


class _Budget:
    """The checks of one tool (a base of the cases): `args` of a run before
    its output directory, `small` a budget that forces a bounded run."""
    tool = None
    args = ()
    small = None

    def setUp(self):
        super().setUp()
        checks.phantom(self.path('in'), 67, 45, 9, 12)
        self.inputs = checks.files(self.path('in'))

    def tearDown(self):
        self.assertEqual(checks.files(self.path('in')), self.inputs, 'inputs changed')
        super().tearDown()

    def run_tool(self, out, fsize=None, **switches):
        """A run into a fresh (emptied) directory `out`."""
        path = self.path(out)
        os.makedirs(path, exist_ok=True)
        for name in os.listdir(path):
            os.remove(os.path.join(path, name))
        return self.run_program(self.tool, 'in', '-', *self.args, out, env=dict(os.environ, **switches), text=True,
                                preexec_fn=checks.limits(file_size=fsize, ignore_sigxfsz=True))

    def in_memory(self):
        r = self.run_tool('mem')
        self.assertEqual(r.returncode, 0, r.stderr)
        return checks.files(self.path('mem'))

    def test_bounded_run_gives_the_in_memory_bytes(self):
        expected = self.in_memory()
        r = self.run_tool('bnd', SLICETOOLS_MEMORY=self.small)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertEqual(checks.files(self.path('bnd')), expected, 'outputs differ from the in-memory run')
        # Elsewhere for the scratch file: the output directory stays clean.
        os.mkdir(self.path('scratch'))
        r = self.run_tool('bnd', SLICETOOLS_MEMORY=self.small, SLICETOOLS_SCRATCH=self.path('scratch'))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(checks.files(self.path('bnd')), expected, 'with SLICETOOLS_SCRATCH')
        self.assertEqual(os.listdir(self.path('scratch')), [], 'scratch directory not empty')

    def test_faults_come_before_any_output(self):
        # Status 1, one line, no output, nothing logged.
        for switches, fsize, text in (
                ({'SLICETOOLS_MEMORY': '1K'}, None, LEAST),
                ({'SLICETOOLS_MEMORY': '12q'}, None,
                 'SLICETOOLS_MEMORY : bad value, not a size such as 512M, 64MiB or 4G.\n'),
                ({'SLICETOOLS_SCRATCH': self.path('nowhere')}, None, 'SLICETOOLS_SCRATCH : bad value.\n'),
                ({'SLICETOOLS_MEMORY': self.small}, 30000, 'bnd : no room for ')):
            with self.subTest(switches=switches, fsize=fsize):
                r = self.run_tool('bnd', fsize, **switches)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(text) and r.stderr.count('\n') == 1, r.stderr)
                self.assertEqual(os.listdir(self.path('bnd')), [], 'outputs left')
                self.assertFalse(os.path.exists(self.path('cmd-hst.log')), 'logged')

    def test_the_budget_a_refusal_names_suffices(self):
        # The run finishes with the same bytes.
        expected = self.in_memory()
        r = self.run_tool('bnd', SLICETOOLS_MEMORY='1K')
        self.assertTrue(r.stderr.startswith(LEAST), r.stderr)
        named = r.stderr[len(LEAST):-2]
        r = self.run_tool('bnd', SLICETOOLS_MEMORY=named)
        self.assertEqual(r.returncode, 0, 'budget %s: %s' % (named, r.stderr))
        self.assertEqual(checks.files(self.path('bnd')), expected, 'budget %s' % named)


class Turnvol(_Budget, checks.ToolCase):
    tool = 'turnvol'
    programs = (tool,)
    args = ('+y', '+z', '-x')
    small = '12K'


class Blurvol(_Budget, checks.ToolCase):
    tool = 'blurvol'
    programs = (tool,)
    args = ('2', '100')
    small = '300K'


checks.main()
