"""Runs under the limits of batch systems: a control group's memory limit (or,
where this machine gives no control group to the test, an address-space
limit in its place), an address-space limit with many threads, a scratch
directory held in memory, one that may not be written, and a file-size
limit.

Tables, by shape:
- the workflow's request (workflows/sizing.py) as the limit, for a small and
  a larger stack of blurvol and turnvol, and a stack of 32-bit floats (the
  request reads the kind from the stack): the run must fit its budget and run
  in memory (its scratch directory is one where no scratch file can be made,
  so a bounded run would fail) with the bytes of an unlimited run;
- address-space limits from 8 to 128 MiB with 16 threads asked for: the same
  outcome as one thread (fewer threads, or the tool's memory message), never
  an abort;
- scratch files on tmpfs, unwritable or past a file-size limit: one line
  naming the directory, status 1, and nothing left.
After every failed run: the inputs as they were and no output or scratch
file left.
"""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

from checks import SOURCE, built_programs, check, exit_with_result

TOOLS = built_programs(('blurvol', 'turnvol', 'shrinkvol'))
PHANTOM = os.path.join(os.environ['SLICE_BUILD_DIR'], 'make_phantom')
sys.path.insert(0, os.path.join(SOURCE, 'workflows'))
import sizing  # noqa: E402

MIB = 1 << 20
MEMORY_MESSAGE = {'blurvol': 'memory allocation error.\n', 'turnvol': 'no allocatable memory for cell.\n',
                  'shrinkvol': 'no allocatable memory for cell.\n'}


def sanitized_build():
    cache = os.path.join(os.environ.get('SLICE_BUILD_DIR', ''), 'CMakeCache.txt')
    return os.path.exists(cache) and re.search(r'^SLICE_SANITIZE(_THREAD)?:BOOL=ON$', open(cache).read(), re.M)


def memory_group_root():
    """A directory in which a memory control group may be made for a child
    (cgroup v1's memory hierarchy, or a v2 group that hands the memory
    controller down), or None."""
    try:
        lines = open('/proc/self/cgroup').read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(':', 2)
        if 'memory' in controllers.split(','):
            base = '/sys/fs/cgroup/memory' + path
        elif controllers == '' and os.path.exists('/sys/fs/cgroup/cgroup.controllers'):
            base = '/sys/fs/cgroup' + path
            try:
                if 'memory' not in open(os.path.join(base, 'cgroup.subtree_control')).read().split():
                    continue
            except OSError:
                continue
        else:
            continue
        probe = os.path.join(base, 'slicetools-probe-%d' % os.getpid())
        try:
            os.mkdir(probe)
        except OSError:
            continue
        os.rmdir(probe)
        return base
    return None


GROUPS = memory_group_root()


class Limited:
    """A child run under a memory limit: a control group of its own where the
    machine gives one, else the address-space limit."""

    def __init__(self, mib, kind=None):
        self.mib = mib
        self.kind = kind or ('cgroup' if GROUPS else 'address space')
        self.group = None
        if self.kind == 'cgroup':
            self.group = os.path.join(GROUPS, 'slicetools-%d-%d' % (os.getpid(), id(self)))
            os.mkdir(self.group)
            limit_file = 'memory.limit_in_bytes' if os.path.exists(
                os.path.join(self.group, 'memory.limit_in_bytes')) else 'memory.max'
            with open(os.path.join(self.group, limit_file), 'w') as f:
                f.write(str(mib * MIB))

    def enter(self):
        if self.group:
            with open(os.path.join(self.group, 'cgroup.procs'), 'w') as f:
                f.write(str(os.getpid()))
        else:
            resource.setrlimit(resource.RLIMIT_AS, (self.mib * MIB, self.mib * MIB))

    def close(self):
        if self.group:
            os.rmdir(self.group)


def run(argv, cwd, env_extra=None, limit=None, preexec=None):
    env = dict(os.environ)
    env.update(env_extra or {})

    def before():
        if limit:
            limit.enter()
        if preexec:
            preexec()
    p = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, preexec_fn=before, timeout=300)
    return p.returncode, p.stderr


def files(directory):
    return {n: open(os.path.join(directory, n), 'rb').read() for n in sorted(os.listdir(directory))}


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def phantom(directory, w, h, n):
    os.makedirs(directory, exist_ok=True)
    subprocess.run([PHANTOM, directory, str(w), str(h), str(n), '16'], check=True, stdout=subprocess.DEVNULL)


# --- the workflow's request as the job's limit -----------------------------------

def float_phantom(directory, w, h, n):
    """n slices of w x h 32-bit floats (little-endian, one strip), values of
    both signs and fractions; slice z is the first one rolled by z rows."""
    os.makedirs(directory, exist_ok=True)
    entries = [(256, 4, w), (257, 4, h), (258, 3, 32), (259, 3, 1), (262, 3, 1), (273, 4, 8 + 2 + 11 * 12 + 4),
               (277, 3, 1), (278, 4, h), (279, 4, 4 * w * h), (284, 3, 1), (339, 3, 3)]
    ifd = struct.pack('<H', len(entries)) + b''.join(
        struct.pack('<HHI', tag, kind, 1) + (struct.pack('<HH', value, 0) if kind == 3 else struct.pack('<I', value))
        for tag, kind, value in entries) + b'\0' * 4
    first = struct.pack('<%df' % (w * h), *((x - 0.5 * w) * 0.25 + y * 0.125 for y in range(h) for x in range(w)))
    for z in range(n):
        cut = 4 * w * (z % h)
        with open(os.path.join(directory, 'f%03d.tif' % z), 'wb') as f:
            f.write(b'II*\0' + struct.pack('<I', 8) + ifd + first[cut:] + first[:cut])


# (tool, its arguments, extents, samples): a small and a larger stack, and floats.
SIZED = [
    ('blurvol', ['2'], (128, 128, 32), 'u16'),
    ('blurvol', ['2'], (512, 512, 64), 'u16'),
    ('turnvol', ['+y', '+z', '+x'], (128, 128, 32), 'u16'),
    ('turnvol', ['+y', '+z', '+x'], (512, 512, 64), 'u16'),
    ('blurvol', ['2'], (128, 128, 32), 'f32'),
    ('turnvol', ['+y', '+z', '+x'], (512, 512, 64), 'f32'),
]


def sized_requests(tmp):
    if sanitized_build():
        return  # the sanitizers' shadow memory is not the tools'
    for tool, args, extents, sample in SIZED:
        if tool not in TOOLS:
            continue
        stack = os.path.join(tmp, 'stack-%d-%d-%d-%s' % (extents + (sample,)))
        if not os.path.isdir(stack):
            (float_phantom if sample == 'f32' else phantom)(stack, *extents)
        argv = [TOOLS[tool], stack, '-'] + args
        expected = fresh(os.path.join(tmp, 'free'))
        status, err = run(argv + [expected], tmp)
        assert status == 0, err
        mib = sizing.job_mem_mb(tool, extents, args, sample_bytes=sizing.stack_sample_bytes(stack))
        for kind in (['cgroup'] if GROUPS else []) + ['address space']:
            out = fresh(os.path.join(tmp, 'out'))
            limit = Limited(mib, kind)
            try:
                # No scratch file can be made in /proc: only a run in memory succeeds.
                status, err = run(argv + [out], tmp, {'SLICETOOLS_SCRATCH': '/proc/self'}, limit)
            finally:
                limit.close()
            label = '%s %s %s under the %d MiB the workflow asks for (%s)' % (
                tool, 'x'.join(map(str, extents)), sample, mib, kind)
            check((status, err) == (0, ''), '%s: %r' % (label, (status, err)))
            check(files(out) == files(expected), '%s: outputs differ from an unlimited run' % label)


# --- threads under an address-space limit ------------------------------------------

THREAD_LIMITS_MIB = [8, 12, 16, 24, 32, 48, 64, 80, 96, 128]
THREAD_RUNS = [('shrinkvol', ['2']), ('turnvol', ['+y', '+z', '+x']), ('blurvol', ['1'])]


def threads_under_address_limits(tmp):
    if sanitized_build():
        return  # a sanitizer cannot start under such limits
    stack = os.path.join(tmp, 'eight')
    phantom(stack, 256, 256, 8)
    inputs = files(stack)
    for tool, args in THREAD_RUNS:
        if tool not in TOOLS:
            continue
        for mib in THREAD_LIMITS_MIB:
            outcome = {}
            for threads in ('1', '16'):
                out = fresh(os.path.join(tmp, 'out'))
                limit = Limited(mib, 'address space')
                status, err = run([TOOLS[tool], stack, '-'] + args + [out], tmp, {'SLICETOOLS_THREADS': threads}, limit)
                outcome[threads] = (status, err, files(out) if status == 0 else sorted(os.listdir(out)))
            label = '%s under ulimit -v %d MiB' % (tool, mib)
            status, err, _ = outcome['16']
            check(status in (0, 1) and (status == 0 or err == MEMORY_MESSAGE[tool] or err.endswith(
                ': no allocatable memory.\n')), '%s, 16 threads: %r' % (label, (status, err[-200:])))
            # Where one thread finishes, sixteen asked for finish too, with the same bytes.
            if outcome['1'][0] == 0:
                check(outcome['16'] == outcome['1'], '%s: 16 threads %r, one thread %r' % (
                    label, outcome['16'][:2], outcome['1'][:2]))
    check(files(stack) == inputs, 'threads under limits: inputs changed')


# --- scratch files: in memory, unwritable, past a file-size limit --------------------

def held_in_memory(path):
    """Whether path lies on tmpfs (or ramfs), as the tools tell."""
    try:
        with open('/proc/self/mounts') as f:
            mounts = [line.split()[1:3] for line in f]
    except OSError:
        return False
    best = max((m for m in mounts if path == m[0] or path.startswith(m[0].rstrip('/') + '/')),
               key=lambda m: len(m[0]), default=None)
    return best is not None and best[1] in ('tmpfs', 'ramfs')


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def file_size_limit(nbytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))  # SIGXFSZ left as it is
    return apply


def scratch_faults(tmp):
    stack = os.path.join(tmp, 'small')
    phantom(stack, 67, 45, 9)
    inputs = files(stack)
    os.chmod(tmp, 0o755)
    runs = [(t, a, m) for t, a, m in (('blurvol', ['2'], '300K'), ('turnvol', ['+y', '+z', '+x'], '12K'))
            if t in TOOLS]
    shm = tempfile.mkdtemp(dir='/dev/shm') if held_in_memory('/dev/shm') else None
    try:
        for tool, args, small in runs:
            argv = [TOOLS[tool], stack, '-'] + args
            out = fresh(os.path.join(tmp, 'out'))
            os.chmod(out, 0o777)
            readonly = fresh(os.path.join(tmp, 'readonly'))
            os.chmod(readonly, 0o555)
            root = os.geteuid() == 0
            # (what, environment, newDir, what else the child does, the line expected)
            cases = [
                ('read-only SLICETOOLS_SCRATCH', {'SLICETOOLS_MEMORY': small, 'SLICETOOLS_SCRATCH': readonly}, out,
                 as_nobody if root else None, '%s : scratch directory cannot be written.\n' % readonly),
                ('scratch past a file-size limit', {'SLICETOOLS_MEMORY': small}, out, file_size_limit(30000),
                 '%s : no room for ' % out),
            ]
            if shm:
                os.chmod(shm, 0o777)
                cases += [
                    ('newDir on tmpfs', {'SLICETOOLS_MEMORY': small}, shm, None,
                     '%s : no room in memory for ' % shm),
                    ('SLICETOOLS_SCRATCH on tmpfs', {'SLICETOOLS_MEMORY': small, 'SLICETOOLS_SCRATCH': shm}, out,
                     None, '%s : no room in memory for ' % shm),
                ]
            for what, env, new_dir, preexec, expected in cases:
                for d in (out, shm):
                    if d:
                        for n in os.listdir(d):
                            os.remove(os.path.join(d, n))
                status, err = run(argv + [new_dir], tmp, env, preexec=preexec)
                label = '%s, %s' % (tool, what)
                check(status == 1 and err.startswith(expected) and err.count('\n') == 1, '%s: %r' % (
                    label, (status, err)))
                if 'in memory' in expected:
                    check(err.endswith('bytes of scratch data (set SLICETOOLS_SCRATCH to a directory on disk).\n'),
                          '%s: %r' % (label, err))
                for d in (out, readonly, shm):
                    check(not d or os.listdir(d) == [], '%s: left %s' % (label, d and os.listdir(d)))
            # Under a control group's limit, with the budget measured: refused, not killed.
            if shm and GROUPS and not sanitized_build():
                # Beyond the in-memory needs of the 512 x 512 x 64 stack
                # (blurvol 128 MiB, turnvol 33 MiB) and room for a bounded run.
                limit = Limited({'blurvol': 96, 'turnvol': 32}[tool], 'cgroup')
                big = os.path.join(tmp, 'big')
                if not os.path.isdir(big):
                    phantom(big, 512, 512, 64)
                try:
                    status, err = run([TOOLS[tool], big, '-'] + args + [shm], tmp, {}, limit)
                finally:
                    limit.close()
                check(status == 1 and err.startswith('%s : no room in memory for ' % shm), '%s, newDir on tmpfs '
                      'under a control group: %r' % (tool, (status, err)))
                check(os.listdir(shm) == [], '%s under a control group: left %s' % (tool, os.listdir(shm)))
        # Outputs past a file-size limit: the documented line, not SIGXFSZ.
        for tool in TOOLS:
            out = fresh(os.path.join(tmp, 'out'))
            args = {'blurvol': ['1'], 'turnvol': ['+x', '+y', '+z'], 'shrinkvol': ['1']}[tool]
            status, err = run([TOOLS[tool], stack, '-'] + args + [out], tmp, preexec=file_size_limit(2000))
            check(status == 1 and err.endswith(' : file not stored.\n') and os.listdir(out) == [],
                  '%s, an output past a file-size limit: %r' % (tool, (status, err)))
    finally:
        if shm:
            shutil.rmtree(shm)
    check(files(stack) == inputs, 'scratch faults: inputs changed')


# --- the documented thread cap -------------------------------------------------------

def thread_cap(tmp):
    page = open(os.path.join(SOURCE, 'docs', 'slicetools.7')).read()
    m = re.search(r'a positive integer up to (\d+)', page)
    check(m is not None, 'slicetools(7) states the largest SLICETOOLS_THREADS')
    if not m or 'shrinkvol' not in TOOLS:
        return
    cap = int(m.group(1))
    stack = os.path.join(tmp, 'small')
    cases = [(str(cap + 1), (1, 'SLICETOOLS_THREADS : bad value.\n'))]
    if not sanitized_build():  # thousands of threads under a sanitizer take minutes
        cases.append((str(cap), (0, '')))
    for value, outcome in cases:
        out = fresh(os.path.join(tmp, 'out'))
        got = run([TOOLS['shrinkvol'], stack, '-', '1', out], tmp, {'SLICETOOLS_THREADS': value})
        check(got == outcome, 'SLICETOOLS_THREADS=%s: %r' % (value, got))


with tempfile.TemporaryDirectory() as tmp:
    print('memory limits through %s' % ('control groups' if GROUPS else 'the address-space limit only'))
    sized_requests(tmp)
    threads_under_address_limits(tmp)
    scratch_faults(tmp)
    thread_cap(tmp)
exit_with_result()
