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
import pty
import signal
import subprocess
import tempfile

from checks import built_programs, check, exit_with_result, write
import make_his  # noqa: E402
import make_seeds  # noqa: E402

TOOLS = built_programs(('shrinkvol', 'turnvol', 'blurvol', 'camsplit'))
KILL_POINT = os.environ.get('KILL_POINT')
OWN_NAMES = ('.partial-', '.slicetools-scratch-')
VALUES = [10, 20, 30, 40]
ENV = dict(os.environ)
# The sanitizer runtimes want to be loaded first; the kill point only wraps
# a few calls and may come before them.
ENV['ASAN_OPTIONS'] = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'verify_asan_link_order=0']))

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


def tree(cwd):
    """Every file under cwd with its bytes (cmd-hst.log left out)."""
    files = {}
    for base, _, names in os.walk(cwd):
        for n in names:
            p = os.path.join(base, n)
            if n != 'cmd-hst.log':
                files[os.path.relpath(p, cwd)] = open(p, 'rb').read()
    return files


def his_bytes():
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, 's.his')
        make_his.make_his(path, 8, 4, 4, 2)
        return open(path, 'rb').read()


def lay_out(cwd):
    """The stack d/0.tif .. d/3.tif, an HIS sequence, and an earlier run's
    outputs of other bytes: slices in out/, IMG files in img/."""
    for i, v in enumerate(VALUES):
        write(os.path.join(cwd, 'd', '%d.tif' % i), make_seeds.tiff(64, 64, 8, flat=True, salt=v))
        write(os.path.join(cwd, 'out', '%d.tif' % i), make_seeds.tiff(64, 64, 8, flat=True, salt=99))
        write(os.path.join(cwd, 'img', 'f%d.img' % (i + 1)), b'an earlier conversion')
    write(os.path.join(cwd, 'seq.his'), his_bytes())
    os.mkdir(os.path.join(cwd, 'scr'))


def run(tool, args, cwd, env_extra, stderr=subprocess.PIPE):
    env = dict(ENV)
    env.update(env_extra)
    return subprocess.run([TOOLS[tool]] + args, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                          timeout=120)


def complete_outputs(tmp, tool, args, env_extra):
    """What a run that is not killed leaves: the tree after it."""
    with tempfile.TemporaryDirectory(dir=tmp) as cwd:
        lay_out(cwd)
        p = run(tool, args, cwd, env_extra)
        assert p.returncode == 0, (tool, args, p.stderr)
        return tree(cwd)


def own_names_left(cwd):
    return [p for base, _, names in os.walk(cwd) for n in names if n.startswith(OWN_NAMES)
            for p in [os.path.join(os.path.relpath(base, cwd), n)]]


def check_leftovers(label, cwd, before, after):
    """Every file as before or as a complete run leaves it; nothing else."""
    now = tree(cwd)
    for name in sorted(set(now) | set(before) | set(after)):
        if name.split('/')[-1].startswith(OWN_NAMES):
            continue
        check(now.get(name) in (before.get(name), after.get(name)),
              '%s: %s is neither as it was nor complete' % (label, name))
    check(not own_names_left(cwd), '%s: left %s' % (label, own_names_left(cwd)))


def killed_runs(tmp):
    for what, tool, args, env_extra, _, scratch in RUNS:
        if tool not in TOOLS:
            continue
        after = complete_outputs(tmp, tool, args, env_extra)
        for point, at, no_tmpfile, for_scratch in KILL_POINTS:
            if for_scratch and not scratch:
                continue
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with tempfile.TemporaryDirectory(dir=tmp) as cwd:
                    lay_out(cwd)
                    before = tree(cwd)
                    env = dict(env_extra, LD_PRELOAD=KILL_POINT, SLICE_KILL_AT=at, SLICE_KILL_SIGNAL=str(int(sig)))
                    if no_tmpfile:
                        env['SLICE_NO_TMPFILE'] = '1'
                    p = run(tool, args, cwd, env)
                    label = '%s, %s, %s' % (what, point, sig.name)
                    check((p.returncode, p.stderr) == (-sig, b''), '%s: %r' % (label, (p.returncode, p.stderr)))
                    check_leftovers(label, cwd, before, after)


# --- SIGKILL: nothing can remove the temporary name; listings skip it -----------

def sigkill_leftovers(tmp):
    for what, tool, args, env_extra, out, _ in RUNS:
        if tool not in TOOLS or 'shrinkvol' not in TOOLS or tool == 'camsplit':
            continue
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            lay_out(cwd)
            env = dict(env_extra, LD_PRELOAD=KILL_POINT, SLICE_KILL_AT='rename:before:', SLICE_NO_TMPFILE='1',
                       SLICE_KILL_SIGNAL=str(int(signal.SIGKILL)))
            p = run(tool, args, cwd, env)
            label = '%s, SIGKILL before a rename' % what
            check(p.returncode == -signal.SIGKILL and own_names_left(cwd), '%s: %r, left %r' % (
                label, p.returncode, own_names_left(cwd)))
            # The next step reads the directory by listing it: four slices.
            os.mkdir(os.path.join(cwd, 'next'))
            p = run('shrinkvol', [out, '-', '1', 'next'], cwd, {})
            check((p.returncode, p.stderr) == (0, b'') and sorted(os.listdir(os.path.join(cwd, 'next'))) == [
                '0.tif', '1.tif', '2.tif', '3.tif'], '%s: the next listing: %r %r' % (
                label, p.stderr, sorted(os.listdir(os.path.join(cwd, 'next')))))
            # A rerun in place over the same directory smooths four slices.
            if tool == 'blurvol' and out == 'd':
                p = run('blurvol', ['d', '-', '1', 'd'], cwd, {})
                check((p.returncode, p.stderr) == (0, b''), '%s: rerun in place: %r' % (label, p.stderr))


# --- the progress line on a terminal ---------------------------------------------

def progress_line(tmp):
    for tool, args in (('shrinkvol', ['d', '-', '1', 'out']), ('blurvol', ['d', '-', '1', 'd'])):
        if tool not in TOOLS:
            continue
        with tempfile.TemporaryDirectory(dir=tmp) as cwd:
            lay_out(cwd)
            master, slave = pty.openpty()
            env = dict(LD_PRELOAD=KILL_POINT, SLICE_KILL_AT='rename:before:', SLICE_NO_TMPFILE='1',
                       SLICE_KILL_SIGNAL=str(int(signal.SIGINT)))
            p = run(tool, args, cwd, env, stderr=slave)
            os.close(slave)
            shown = b''
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(master)
            label = '%s on a terminal, SIGINT' % tool
            check(p.returncode == -signal.SIGINT, '%s: status %r' % (label, p.returncode))
            # The terminal turns the newline into a carriage return and a line feed.
            check(shown.startswith(b'\r' + tool.encode() + b': ') and shown.endswith(b'\x1b[K\r\x1b[K\r\n'),
                  '%s: %r' % (label, shown))
            check(not own_names_left(cwd), '%s: left %s' % (label, own_names_left(cwd)))


if not KILL_POINT or not os.path.exists(KILL_POINT):
    print('skipped: the kill point library was not built')
    raise SystemExit(77)
with tempfile.TemporaryDirectory() as tmp:
    killed_runs(tmp)
    sigkill_leftovers(tmp)
    progress_line(tmp)
exit_with_result()
