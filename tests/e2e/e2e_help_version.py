"""--help, -h and --version of every program, and the SLICETOOLS_* switches
read before any work: what the shell sees (streams, status, files left)."""
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.environ['SLICE_SOURCE_DIR']
TOOLS = {name: os.environ.get(name.upper()) for name in ('blurvol', 'turnvol', 'shrinkvol', 'camsplit')}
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

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def project_version():
    text = open(os.path.join(SOURCE, 'CMakeLists.txt')).read()
    return re.search(r'project\(slicetools VERSION ([0-9.]+)', text).group(1)


def run(tool, args, cwd, env=None):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    full_env.update(env or {})
    p = subprocess.run([TOOLS[tool]] + args, cwd=cwd, env=full_env, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1')


version = project_version()
missing = [name for name, path in TOOLS.items() if not path]
if len(missing) == len(TOOLS):
    print('SKIP: no program built')
    sys.exit(77)

for tool, path in TOOLS.items():
    if not path:
        continue
    with tempfile.TemporaryDirectory() as cwd:
        # Help: the documented usage first, a description, the pointers last.
        status, out, err = run(tool, ['--help'], cwd)
        check(status == 0 and err == '', '%s --help: status %d, stderr %r' % (tool, status, err))
        check(out.startswith(USAGE[tool] + '\n'), '%s --help starts %r' % (tool, out[:120]))
        check(out.endswith('\nSee %s(1) and slicetools(7).\n' % tool), '%s --help ends %r' % (tool, out[-80:]))
        check(len(out.splitlines()) >= 8 and max(len(line) for line in out.splitlines()) <= 80,
              '%s --help: a few lines, none wider than 80' % tool)
        check(run(tool, ['-h'], cwd) == (0, out, ''), '%s -h differs from --help' % tool)
        # What a stack tool reads, and the switches it acts on, one line each.
        if tool != 'camsplit':
            reads = out.split('\nReads:\n', 1)[-1].split('\n\n', 1)[0]
            for word in ('one slice per file', 'unsigned 1-16 bits', 'signed 8/16', 'float 32', 'LZW', 'PackBits',
                         'deflate', 'strips', 'tiles', 'BigTIFF'):
                check(word in reads, '%s --help: %r not under Reads' % (tool, word))
        env = out.split('\nEnvironment:\n', 1)[-1].split('\n\n', 1)[0].splitlines()
        names = [line.split()[0].split('=')[0] for line in env]
        check(names == ENVIRONMENT[tool], '%s --help: environment %r' % (tool, env))

        status, out, err = run(tool, ['--version'], cwd)
        check((status, out, err) == (0, '%s (slicetools) %s\n' % (tool, version), ''),
              '%s --version: %r' % (tool, (status, out, err)))

        # Help and version come before the switches: a bad one does not hide them.
        status, out, err = run(tool, ['--version'], cwd, {'SLICETOOLS_THREADS': 'many'})
        check(status == 0 and err == '', '%s --version with a bad switch: %r' % (tool, (status, err)))
        check(os.listdir(cwd) == [], '%s: help and version leave no file (%r)' % (tool, os.listdir(cwd)))

        # A bad switch is refused before any work, in one line, status 1.
        for name, value in (('SLICETOOLS_THREADS', 'many'), ('SLICETOOLS_MEMORY', '1.5G'),
                            ('SLICETOOLS_SCRATCH', os.path.join(cwd, 'none')), ('SLICETOOLS_PROGRESS', 'yes')):
            status, out, err = run(tool, WORK[tool], cwd, {name: value})
            text = 'bad value, not a size such as 512M, 64MiB or 4G' if name == 'SLICETOOLS_MEMORY' else 'bad value'
            check((status, out, err) == (1, '', '%s : %s.\n' % (name, text)),
                  '%s with %s=%s: %r' % (tool, name, value, (status, out, err)))
        # Good switches change nothing of what the documents say.
        good = {'SLICETOOLS_THREADS': '2', 'SLICETOOLS_MEMORY': '64M', 'SLICETOOLS_SCRATCH': cwd,
                'SLICETOOLS_PROGRESS': '1'}
        check(run(tool, WORK[tool], cwd, good) == run(tool, WORK[tool], cwd),
              '%s: good switches change a failed run' % tool)

# The options only as the only argument; anywhere else they are ordinary words.
with tempfile.TemporaryDirectory() as cwd:
    for tool in ('blurvol', 'shrinkvol'):
        if TOOLS[tool]:
            check(run(tool, ['--help', '--version'], cwd) == (1, '', USAGE[tool]), '%s --help --version' % tool)
    if TOOLS['turnvol']:
        check(run('turnvol', ['-h', 'x', 'y'], cwd) == (1, '', USAGE['turnvol']), 'turnvol -h x y')
    if TOOLS['camsplit']:
        status, out, err = run('camsplit', ['--help', 'x'], cwd)
        check((status, out) == (255, 'can not open --help for input\nerror, read his-head - -20'), 'camsplit --help x: %r' % ((status, out, err),))
        check(run('camsplit', [], cwd) == (255, USAGE['camsplit'], ''), 'camsplit without arguments')
    check(os.listdir(cwd) == [], 'no file left: %r' % os.listdir(cwd))

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('help, version and switches: every tool as expected')
