"""The workflow's reading of a table (workflows/sizing.py) against the tools.

Tables, by shape: turnvol axis tokens as turnvol itself reads them (either
case, nothing read after the axis letter), each row's output names and
extents against a real run of the tool; rows that cannot run (arguments the
tool refuses before any work, an input that is the row's own output or is
made from it) each give one line naming the row, from sizing and from
snakemake -n, never a traceback; and a directory listing that skips what the
tools' listings skip.
"""
import os
import subprocess

import checks
import sizing

# (tool, args) read as the tool reads them: the outputs sizing declares must
# be those the tool writes.
READINGS = [
    ('turnvol', '+X +Y +Z'),
    ('turnvol', '+xyz -y +z'),
    ('turnvol', '-Z +x +yy'),
    ('shrinkvol', '2'),
    ('shrinkvol', '3 1 2x'),
    ('blurvol', '1 5'),
]


def row(step, tool, args, inp='raw', out=None):
    return {'stack': 's', 'step': step, 'input': inp, 'names': '-', 'tool': tool, 'args': args,
            'output': out or 'results/' + step}


# (rows, the problems expected: data line number -> the end of its line)
BAD_TABLES = [
    ([row('a', 'turnvol', '+X +y +z'), row('b', 'turnvol', '+xyz -Y +z')], {}),
    ([row('a', 'turnvol', '+x +y'), row('b', 'turnvol', '+x +q +z'), row('c', 'turnvol', 'x y z'),
      row('d', 'turnvol', '+x -X +z')],
     {n: "turnvol %r is not three different axes, each + or - and x, y or z (as +x +z +y)" % args
      for n, args in enumerate(('+x +y', '+x +q +z', 'x y z', '+x -X +z'), start=1)}),
    ([row('a', 'shrinkvol', '2 2'), row('b', 'blurvol', '1 2 3'), row('c', 'blurvol', '')],
     {1: "shrinkvol takes one block size or three (Bx By Bz), not '2 2'",
      2: "blurvol takes a radius and an optional bias, not '1 2 3'",
      3: "blurvol takes a radius and an optional bias, not ''"}),
    ([row('a', 'shrinkvol', '2', inp='results/a')], {1: 'its input results/a is its own output'}),
    ([row('a', 'shrinkvol', '2', inp='results/b'), row('b', 'blurvol', '1', inp='results/a'),
      row('c', 'blurvol', '1', inp='results/b')],
     {1: 'its input results/b is made from its own output', 2: 'its input results/a is made from its own output'}),
]


def problem_lines(rows, expected):
    return ['t.tsv: data line %d (s %s): %s' % (n, rows[n - 1]['step'], text) for n, text in sorted(expected.items())]


class Readings(checks.ToolCase):
    programs = ('turnvol', 'shrinkvol', 'blurvol')

    def test_declared_outputs_are_written(self):
        stack = self.path('stack')
        checks.phantom(stack, 7, 5, 3, 8)
        extents = sizing.stack_extents(stack)
        names = sizing.slice_names(stack, '-')
        for tool, args in READINGS:
            with self.subTest(tool=tool, args=args):
                out = checks.fresh(self.path('out'))
                p = self.run_program(tool, stack, '-', *args.split(), out, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                declared = sizing.output_names(tool, args.split(), extents, names)
                w, h, n = sizing.output_extents(tool, args.split(), extents)
                written = sorted(os.listdir(out))
                self.assertEqual(sorted(declared), written)
                self.assertEqual([sizing._tiff_size(os.path.join(out, f))[:2] for f in written], [(w, h)] * n)


class BadRows(checks.ToolCase):
    def test_one_line_for_each_row_that_cannot_run(self):
        for rows, expected in BAD_TABLES:
            with self.subTest(args=[r['args'] for r in rows]):
                self.assertEqual(sizing.row_problems(rows, 't.tsv'), problem_lines(rows, expected))


class BadRowsPlanned(checks.ToolCase):
    programs = ('shrinkvol',)
    commands = ('snakemake',)

    def test_snakemake_dry_run_names_each_row(self):
        columns = ('stack', 'step', 'input', 'names', 'tool', 'args', 'output')
        for k, (rows, expected) in enumerate(BAD_TABLES[1:]):
            if any(r['args'] == '' for r in rows):
                continue  # an empty column is the table reader's own fault
            with self.subTest(args=[r['args'] for r in rows]):
                cwd = self.path('plan%d' % k)
                checks.phantom(os.path.join(cwd, 'raw'), 4, 4, 2, 8)
                checks.write(os.path.join(cwd, 't.tsv'), ('\t'.join(columns) + '\n' + ''.join(
                    '\t'.join(r[c] if r[c] else '-' for c in columns) + '\n' for r in rows)).encode())
                p = subprocess.run(
                    ['snakemake', '-s', os.path.join(checks.SOURCE, 'workflows', 'Snakefile'), '-n', '--config',
                     'stacks=t.tsv', 'bindir=%s' % os.path.dirname(self.program['shrinkvol'])],
                    cwd=cwd, capture_output=True, text=True, timeout=120)
                out = p.stdout + p.stderr
                self.assertNotEqual(p.returncode, 0, out[-800:])
                self.assertNotIn('Traceback', out)
                self.assertNotIn('RecursionError', out)
                for line in problem_lines(rows, expected):
                    self.assertIn(line, out)


class Listing(checks.ToolCase):
    def test_skips_what_the_tools_skip(self):
        d = self.path('listed')
        checks.phantom(d, 4, 4, 2, 8)
        slices = sorted(os.listdir(d))
        for name in ('cmd-hst.log', '.partial-ab12cd34ef', '.slicetools-scratch-0123456789'):
            checks.write(os.path.join(d, name), b'x')
        checks.write(os.path.join(d, '.partial-other'), b'x')  # not a tool's name: listed, as the tools list it
        self.assertEqual(sizing.slice_names(d, '-'), sorted(slices + ['.partial-other']))


checks.main()
