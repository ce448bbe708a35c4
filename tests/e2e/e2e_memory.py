"""The memory budget as a process sees it: SLICETOOLS_MEMORY and
SLICETOOLS_SCRATCH from the environment, the automatic switch to a bounded
run (same bytes as in memory), a budget below the smallest run, a bad value,
and a scratch directory that a file-size limit makes too small. After each:
the inputs as they were, no file left in the scratch directory.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile

TOOLS = {name: os.environ.get(name.upper()) for name in ('turnvol', 'blurvol')}
PHANTOM = os.path.join(os.environ['SLICE_BUILD_DIR'], 'make_phantom')
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def files(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), 'rb') as f:
            out[name] = f.read()
    return out


def run(argv, cwd, env_extra, fsize=None):
    env = dict(os.environ)
    env.update(env_extra)

    def limit():
        if fsize is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, preexec_fn=limit, timeout=120)


def fresh(path):
    if os.path.isdir(path):
        for name in os.listdir(path):
            os.remove(os.path.join(path, name))
    else:
        os.makedirs(path)
    return path


def main():
    with tempfile.TemporaryDirectory() as tmp:
        stack = os.path.join(tmp, 'in')
        os.makedirs(stack)
        subprocess.run([PHANTOM, stack, '67', '45', '9', '12'], check=True, stdout=subprocess.DEVNULL)
        inputs = files(stack)
        runs = []
        if TOOLS['turnvol']:
            runs.append(('turnvol', lambda out: [TOOLS['turnvol'], 'in', '-', '+y', '+z', '-x', out], '12K'))
        if TOOLS['blurvol']:
            runs.append(('blurvol', lambda out: [TOOLS['blurvol'], 'in', '-', '2', '100', out], '300K'))
        for tool, argv, small in runs:
            mem = fresh(os.path.join(tmp, 'mem'))
            r = run(argv('mem'), tmp, {})
            check(r.returncode == 0, '%s in memory: %d %s' % (tool, r.returncode, r.stderr))
            expected = files(mem)
            bnd = fresh(os.path.join(tmp, 'bnd'))
            r = run(argv('bnd'), tmp, {'SLICETOOLS_MEMORY': small})
            check(r.returncode == 0 and r.stderr == '', '%s bounded: %d %s' % (tool, r.returncode, r.stderr))
            check(files(bnd) == expected, '%s bounded: outputs differ from the in-memory run' % tool)
            # Elsewhere for the scratch file: the output directory stays clean.
            scratch = fresh(os.path.join(tmp, 'scratch'))
            fresh(bnd)
            r = run(argv('bnd'), tmp, {'SLICETOOLS_MEMORY': small, 'SLICETOOLS_SCRATCH': scratch})
            check(r.returncode == 0 and files(bnd) == expected, '%s bounded, SLICETOOLS_SCRATCH: %s' % (tool, r.stderr))
            check(os.listdir(scratch) == [], '%s: scratch directory not empty' % tool)
            # Faults: before any output, nothing logged.
            least = 'SLICETOOLS_MEMORY : too small even for a bounded run, which needs '
            cases = [({'SLICETOOLS_MEMORY': '1K'}, None, least),
                     ({'SLICETOOLS_MEMORY': '12q'}, None, 'SLICETOOLS_MEMORY : bad value, not a size such as 512M, 64MiB or 4G.\n'),
                     ({'SLICETOOLS_SCRATCH': os.path.join(tmp, 'nowhere')}, None, 'SLICETOOLS_SCRATCH : bad value.\n'),
                     ({'SLICETOOLS_MEMORY': small}, 30000, 'bnd : no room for ')]
            for env, fsize, text in cases:
                fresh(bnd)
                if os.path.exists(os.path.join(tmp, 'cmd-hst.log')):
                    os.remove(os.path.join(tmp, 'cmd-hst.log'))
                r = run(argv('bnd'), tmp, env, fsize)
                what = '%s %s fsize %s' % (tool, env, fsize)
                check(r.returncode == 1, '%s: status %d' % (what, r.returncode))
                check(r.stderr.startswith(text) and r.stderr.count('\n') == 1, '%s: stderr %r' % (what, r.stderr))
                check(os.listdir(bnd) == [], '%s: outputs left %s' % (what, os.listdir(bnd)))
                check(not os.path.exists(os.path.join(tmp, 'cmd-hst.log')), '%s: logged' % what)
            # The budget the refusal names does: the run finishes with the same bytes.
            fresh(bnd)
            r = run(argv('bnd'), tmp, {'SLICETOOLS_MEMORY': '1K'})
            named = r.stderr[len(least):-2] if r.stderr.startswith(least) else '?'
            fresh(bnd)
            r = run(argv('bnd'), tmp, {'SLICETOOLS_MEMORY': named})
            check(r.returncode == 0 and files(bnd) == expected, '%s with the budget named, %s: %d %s' % (tool, named, r.returncode, r.stderr))
            check(files(stack) == inputs, '%s: inputs changed' % tool)
    if failures:
        print('%d failures' % len(failures))
        return 1
    print('ok')
    return 0


sys.exit(main())
