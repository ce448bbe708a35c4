"""--help, -h and --version of every program, and the SLICETOOLS_* switches
read before any work: what the shell sees (streams, status, files left)."""
import os
import subprocess

import checks

USAGE = {
    'blurvol': 'usage : blurvol orgDir nameFile radius {bias} newDir\n',
    'turnvol': 'usage : turnvol orgDir nameFile\n'
               '        turnvol orgDir nameFile hAxis vAxis dAxis newDir\n'
               '        turnvol orgDir nameFile hAxis vAxis dAxis sliceNo newTIFF\n',
    'shrinkvol': 'usage : shrinkvol orgDir nameFile Bxyz newDir\n'
                 '        shrinkvol orgDir nameFile Bx By Bz newDir\n',
    'camsplit': "Usage is 'camsplit hisfile (head)'\n",
}
# An argument list that would do work (and fail on a missing input).
WORK = {
    'blurvol': ['nodir', '-', '2', 'out'],
    'turnvol': ['nodir', '-', '+x', '+z', '+y', 'out'],
    'shrinkvol': ['nodir', '-', '2', 'out'],
    'camsplit': ['no.his'],
}

# The switches each program acts on, in the order its help lists them.
ENVIRONMENT = {
    'blurvol': ['SLICETOOLS_THREADS', 'SLICETOOLS_MEMORY', 'SLICETOOLS_SCRATCH', 'SLICETOOLS_PROGRESS'],
    'turnvol': ['SLICETOOLS_THREADS', 'SLICETOOLS_MEMORY', 'SLICETOOLS_SCRATCH', 'SLICETOOLS_PROGRESS'],
    'shrinkvol': ['SLICETOOLS_THREADS', 'SLICETOOLS_PROGRESS'],
    'camsplit': ['SLICETOOLS_PROGRESS'],
}

# The options count only as the only argument; anywhere else they are
# ordinary words. (arguments, what the run gives: status, stdout and, where
# given, stderr)
NOT_ALONE = {
    'blurvol': [(['--help', '--version'], (1, '', USAGE['blurvol']))],
    'shrinkvol': [(['--help', '--version'], (1, '', USAGE['shrinkvol']))],
    'turnvol': [(['-h', 'x', 'y'], (1, '', USAGE['turnvol']))],
    'camsplit': [(['--help', 'x'], (255, 'can not open --help for input\nerror, read his-head - -20')),
                 ([], (255, USAGE['camsplit'], ''))],
}


class _HelpAndSwitches:
    """The checks of one program, named by `tool` (a base of the cases)."""
    tool = None

    def run_tool(self, *args, **switches):
        return self.outcome(self.tool, *args, env=checks.environment(**switches), stdin=subprocess.DEVNULL,
                            timeout=60)

    def test_help(self):
        # The documented usage first, a description, the pointers last.
        status, out, err = self.run_tool('--help')
        self.assertEqual((status, err), (0, ''))
        self.assertTrue(out.startswith(USAGE[self.tool] + '\n'), out[:120])
        self.assertTrue(out.endswith('\nSee %s(1) and slicetools(7).\n' % self.tool), out[-80:])
        lines = out.splitlines()
        self.assertGreaterEqual(len(lines), 8, 'a few lines')
        self.assertLessEqual(max(len(line) for line in lines), 80, 'none wider than 80')
        self.assertEqual(self.run_tool('-h'), (0, out, ''), '-h differs from --help')
        # What a stack tool reads, and the switches it acts on, one line each.
        if self.tool != 'camsplit':
            reads = out.split('\nReads:\n', 1)[-1].split('\n\n', 1)[0]
            for word in ('one slice per file', 'unsigned 1-16 bits', 'signed 8/16', 'float 32', 'LZW', 'PackBits',
                         'deflate', 'strips', 'tiles', 'BigTIFF'):
                self.assertIn(word, reads, 'under Reads')
        env = out.split('\nEnvironment:\n', 1)[-1].split('\n\n', 1)[0].splitlines()
        self.assertEqual([line.split()[0].split('=')[0] for line in env], ENVIRONMENT[self.tool], env)
        self.assertEqual(os.listdir(self.tmp), [], 'help leaves no file')

    def test_version(self):
        self.assertEqual(self.run_tool('--version'), (0, '%s (slicetools) %s\n' % (self.tool, checks.project_version()), ''))
        # Help and version come before the switches: a bad one does not hide them.
        status, out, err = self.run_tool('--version', SLICETOOLS_THREADS='many')
        self.assertEqual((status, err), (0, ''), 'with a bad switch')
        self.assertEqual(os.listdir(self.tmp), [], 'version leaves no file')

    def test_bad_switch_refused_before_work(self):
        # One line, status 1.
        for name, value in (('SLICETOOLS_THREADS', 'many'), ('SLICETOOLS_MEMORY', '1.5G'),
                            ('SLICETOOLS_SCRATCH', self.path('none')), ('SLICETOOLS_PROGRESS', 'yes')):
            with self.subTest(switch=name, value=value):
                text = 'bad value, not a size such as 512M, 64MiB or 4G' if name == 'SLICETOOLS_MEMORY' else 'bad value'
                self.assertEqual(self.run_tool(*WORK[self.tool], **{name: value}), (1, '', '%s : %s.\n' % (name, text)))

    def test_good_switches_change_nothing(self):
        # Nothing of what the documents say about a failed run.
        good = {'SLICETOOLS_THREADS': '2', 'SLICETOOLS_MEMORY': '64M', 'SLICETOOLS_SCRATCH': self.tmp,
                'SLICETOOLS_PROGRESS': '1'}
        self.assertEqual(self.run_tool(*WORK[self.tool], **good), self.run_tool(*WORK[self.tool]))

    def test_options_only_as_the_only_argument(self):
        for args, want in NOT_ALONE[self.tool]:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(*args)[:len(want)], want)
        self.assertEqual(os.listdir(self.tmp), [], 'no file left')


class Blurvol(_HelpAndSwitches, checks.ToolCase):
    tool = 'blurvol'
    programs = (tool,)


class Turnvol(_HelpAndSwitches, checks.ToolCase):
    tool = 'turnvol'
    programs = (tool,)


class Shrinkvol(_HelpAndSwitches, checks.ToolCase):
    tool = 'shrinkvol'
    programs = (tool,)


class Camsplit(_HelpAndSwitches, checks.ToolCase):
    tool = 'camsplit'
    programs = (tool,)


checks.main()
