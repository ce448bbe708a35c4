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
import shutil
import subprocess
import sys
import tempfile

from checks import SOURCE, built_programs, check, exit_with_result, write

TOOLS = built_programs(('turnvol', 'shrinkvol', 'blurvol'))
PHANTOM = os.path.join(os.environ['SLICE_BUILD_DIR'], 'make_phantom')
sys.path.insert(0, os.path.join(SOURCE, 'workflows'))
import sizing  # noqa: E402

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


def phantom(directory, *shape):
    os.makedirs(directory, exist_ok=True)
    subprocess.run([PHANTOM, directory] + [str(v) for v in shape], check=True, stdout=subprocess.DEVNULL)


def extents_of(path):
    return sizing._tiff_size(path)[:2]


def readings(tmp):
    stack = os.path.join(tmp, 'stack')
    phantom(stack, 7, 5, 3, 8)
    extents = sizing.stack_extents(stack)
    names = sizing.slice_names(stack, '-')
    for tool, args in READINGS:
        if tool not in TOOLS:
            continue
        out = os.path.join(tmp, 'out')
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        p = subprocess.run([TOOLS[tool], stack, '-', *args.split(), out], cwd=tmp, capture_output=True, text=True)
        label = '%s %s' % (tool, args)
        check(p.returncode == 0, '%s: %r' % (label, p.stderr))
        try:
            declared = sizing.output_names(tool, args.split(), extents, names)
            w, h, n = sizing.output_extents(tool, args.split(), extents)
        except Exception as e:  # the fault this table is about
            check(False, '%s: sizing fails with %r' % (label, e))
            continue
        written = sorted(os.listdir(out))
        check(sorted(declared) == written, '%s: declares %s, writes %s' % (label, declared, written))
        check(len(written) == n and all(extents_of(os.path.join(out, f)) == (w, h) for f in written),
              '%s: extents %r' % (label, (w, h, n)))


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


def bad_rows(tmp):
    for rows, expected in BAD_TABLES:
        lines = sizing.row_problems(rows, 't.tsv')
        wanted = ['t.tsv: data line %d (s %s): %s' % (n, rows[n - 1]['step'], text) for n, text in sorted(expected.items())]
        check(lines == wanted, 'rows %r: %r' % ([r['args'] for r in rows], lines))
    snakemake = shutil.which('snakemake')
    if snakemake is None:
        print('snakemake -n part skipped: snakemake is not installed (Debian package snakemake)')
        return
    for rows, expected in BAD_TABLES[1:]:
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            phantom(os.path.join(cwd, 'raw'), 4, 4, 2, 8)
            columns = ('stack', 'step', 'input', 'names', 'tool', 'args', 'output')
            write(os.path.join(cwd, 't.tsv'), ('\t'.join(columns) + '\n' + ''.join(
                '\t'.join(r[c] if r[c] else '-' for c in columns) + '\n' for r in rows)).encode())
            if any(r['args'] == '' for r in rows):
                continue  # an empty column is the table reader's own fault
            p = subprocess.run([snakemake, '-s', os.path.join(SOURCE, 'workflows', 'Snakefile'), '-n',
                                '--config', 'stacks=t.tsv', 'bindir=%s' % os.path.dirname(TOOLS['shrinkvol'])],
                               cwd=cwd, capture_output=True, text=True, timeout=120)
            out = p.stdout + p.stderr
            label = 'snakemake -n, rows %r' % [r['args'] for r in rows]
            check(p.returncode != 0 and 'Traceback' not in out and 'RecursionError' not in out, '%s: %s' % (
                label, out[-800:]))
            for n, text in expected.items():
                check(('t.tsv: data line %d (s %s): %s' % (n, rows[n - 1]['step'], text)) in out,
                      '%s: line %d not told: %s' % (label, n, out[-800:]))


def listing(tmp):
    d = os.path.join(tmp, 'listed')
    phantom(d, 4, 4, 2, 8)
    slices = sorted(os.listdir(d))
    for name in ('cmd-hst.log', '.partial-ab12cd34ef', '.slicetools-scratch-0123456789'):
        write(os.path.join(d, name), b'x')
    write(os.path.join(d, '.partial-other'), b'x')  # not a tool's name: listed, as the tools list it
    check(sizing.slice_names(d, '-') == sorted(slices + ['.partial-other']), 'listing: %r' % sizing.slice_names(d, '-'))


with tempfile.TemporaryDirectory() as tmp:
    readings(tmp)
    bad_rows(tmp)
    listing(tmp)
exit_with_result()
