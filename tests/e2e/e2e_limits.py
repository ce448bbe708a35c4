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
import shutil
import struct
import subprocess
import tempfile

import checks
import sizing

MIB = 1 << 20
MEMORY_MESSAGE = {'blurvol': 'memory allocation error.\n', 'turnvol': 'no allocatable memory for cell.\n',
                  'shrinkvol': 'no allocatable memory for cell.\n'}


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
            checks.limits(address_space=self.mib * MIB)()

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


def phantom(directory, w, h, n):
    checks.phantom(directory, w, h, n, 16)


class _Limits(checks.ToolCase):
    programs = ('blurvol', 'turnvol', 'shrinkvol')


class _Unsanitized(_Limits):
    def setUp(self):
        super().setUp()
        if checks.sanitized():
            self.skipTest("the sanitizers' shadow memory is not the tools' and fits no such limit")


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


class SizedRequests(_Unsanitized):
    """The workflow's request as the job's limit: the run fits it, in memory
    (no scratch file can be made in /proc), with the bytes of an unlimited
    run; under a control group where this machine gives one, and under the
    address-space limit."""

    def fits(self, tool, args, extents, sample):
        stack = self.path('stack')
        (float_phantom if sample == 'f32' else phantom)(stack, *extents)
        argv = [self.program[tool], stack, '-'] + args
        expected = checks.fresh(self.path('free'))
        status, err = run(argv + [expected], self.tmp)
        self.assertEqual(status, 0, err)
        mib = sizing.job_mem_mb(tool, extents, args, sample_bytes=sizing.stack_sample_bytes(stack))
        for kind in (['cgroup'] if GROUPS else []) + ['address space']:
            with self.subTest(kind, mib=mib):
                out = checks.fresh(self.path('out'))
                limit = Limited(mib, kind)
                try:
                    status, err = run(argv + [out], self.tmp, {'SLICETOOLS_SCRATCH': '/proc/self'}, limit)
                finally:
                    limit.close()
                self.assertEqual((status, err), (0, ''))
                self.assertTrue(checks.files(out) == checks.files(expected), 'outputs differ from an unlimited run')

    def test_blurvol_small(self):
        self.fits(*SIZED[0])

    def test_blurvol_larger(self):
        self.fits(*SIZED[1])

    def test_turnvol_small(self):
        self.fits(*SIZED[2])

    def test_turnvol_larger(self):
        self.fits(*SIZED[3])

    def test_blurvol_floats(self):
        self.fits(*SIZED[4])

    def test_turnvol_floats(self):
        self.fits(*SIZED[5])


# --- threads under an address-space limit ------------------------------------------

THREAD_LIMITS_MIB = [8, 12, 16, 24, 32, 48, 64, 80, 96, 128]


class ThreadsUnderAddressLimits(_Unsanitized):
    """16 threads asked for under address-space limits: the outcome of one
    thread (fewer threads, or the tool's memory message), never an abort."""

    def outcomes(self, tool, args):
        stack = self.path('eight')
        phantom(stack, 256, 256, 8)
        inputs = checks.files(stack)
        for mib in THREAD_LIMITS_MIB:
            with self.subTest('ulimit -v %d MiB' % mib):
                outcome = {}
                for threads in ('1', '16'):
                    out = checks.fresh(self.path('out'))
                    limit = Limited(mib, 'address space')
                    status, err = run([self.program[tool], stack, '-'] + args + [out], self.tmp,
                                      {'SLICETOOLS_THREADS': threads}, limit)
                    outcome[threads] = (status, err, checks.files(out) if status == 0 else sorted(os.listdir(out)))
                status, err, _ = outcome['16']
                self.assertTrue(status in (0, 1) and (status == 0 or err == MEMORY_MESSAGE[tool] or err.endswith(
                    ': no allocatable memory.\n')), '16 threads: %r' % ((status, err[-200:]),))
                # Where one thread finishes, sixteen asked for finish too, with the same bytes.
                if outcome['1'][0] == 0:
                    self.assertTrue(outcome['16'] == outcome['1'], '16 threads %r, one thread %r' % (
                        outcome['16'][:2], outcome['1'][:2]))
        self.assertEqual(checks.files(stack), inputs, 'inputs changed')

    def test_shrinkvol(self):
        self.outcomes('shrinkvol', ['2'])

    def test_turnvol(self):
        self.outcomes('turnvol', ['+y', '+z', '+x'])

    def test_blurvol(self):
        self.outcomes('blurvol', ['1'])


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


class ScratchFaults(_Limits):
    """Scratch files on tmpfs, unwritable or past a file-size limit: one line
    naming the directory, status 1, nothing left, the inputs as they were."""

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.stack = self.path('small')
        phantom(self.stack, 67, 45, 9)
        self.inputs = checks.files(self.stack)
        self.shm = tempfile.mkdtemp(dir='/dev/shm') if held_in_memory('/dev/shm') else None
        if self.shm:
            self.addCleanup(shutil.rmtree, self.shm, ignore_errors=True)

    def tearDown(self):
        self.assertEqual(checks.files(self.stack), self.inputs, 'inputs changed')
        super().tearDown()

    def scratch_faults(self, tool, args, small):
        argv = [self.program[tool], self.stack, '-'] + args
        out = checks.fresh(self.path('out'))
        os.chmod(out, 0o777)
        readonly = checks.fresh(self.path('readonly'))
        os.chmod(readonly, 0o555)
        root = os.geteuid() == 0
        # (what, environment, newDir, what else the child does, the line expected)
        cases = [
            ('read-only SLICETOOLS_SCRATCH', {'SLICETOOLS_MEMORY': small, 'SLICETOOLS_SCRATCH': readonly}, out,
             as_nobody if root else None, '%s : scratch directory cannot be written.\n' % readonly),
            # SIGXFSZ left as it is.
            ('scratch past a file-size limit', {'SLICETOOLS_MEMORY': small}, out, checks.limits(file_size=30000),
             '%s : no room for ' % out),
        ]
        if self.shm:
            os.chmod(self.shm, 0o777)
            cases += [
                ('newDir on tmpfs', {'SLICETOOLS_MEMORY': small}, self.shm, None,
                 '%s : no room in memory for ' % self.shm),
                ('SLICETOOLS_SCRATCH on tmpfs', {'SLICETOOLS_MEMORY': small, 'SLICETOOLS_SCRATCH': self.shm}, out,
                 None, '%s : no room in memory for ' % self.shm),
            ]
        for what, env, new_dir, preexec, expected in cases:
            with self.subTest(what):
                for d in (out, self.shm):
                    if d:
                        for n in os.listdir(d):
                            os.remove(os.path.join(d, n))
                status, err = run(argv + [new_dir], self.tmp, env, preexec=preexec)
                self.assertTrue(status == 1 and err.startswith(expected) and err.count('\n') == 1, (status, err))
                if 'in memory' in expected:
                    self.assertTrue(err.endswith(
                        'bytes of scratch data (set SLICETOOLS_SCRATCH to a directory on disk).\n'), err)
                for d in (out, readonly, self.shm):
                    if d:
                        self.assertEqual(os.listdir(d), [], 'left in %s' % d)
        # Under a control group's limit, with the budget measured: refused, not killed.
        if self.shm and GROUPS and not checks.sanitized():
            with self.subTest('newDir on tmpfs under a control group'):
                # Beyond the in-memory needs of the 512 x 512 x 64 stack
                # (blurvol 128 MiB, turnvol 33 MiB) and room for a bounded run.
                limit = Limited({'blurvol': 96, 'turnvol': 32}[tool], 'cgroup')
                big = self.path('big')
                phantom(big, 512, 512, 64)
                try:
                    status, err = run([self.program[tool], big, '-'] + args + [self.shm], self.tmp, {}, limit)
                finally:
                    limit.close()
                self.assertTrue(status == 1 and err.startswith('%s : no room in memory for ' % self.shm),
                                (status, err))
                self.assertEqual(os.listdir(self.shm), [], 'left in %s' % self.shm)

    def test_blurvol(self):
        self.scratch_faults('blurvol', ['2'], '300K')

    def test_turnvol(self):
        self.scratch_faults('turnvol', ['+y', '+z', '+x'], '12K')

    def test_outputs_past_a_file_size_limit(self):
        # The documented line, not SIGXFSZ.
        for tool, args in (('blurvol', ['1']), ('turnvol', ['+x', '+y', '+z']), ('shrinkvol', ['1'])):
            with self.subTest(tool):
                out = checks.fresh(self.path('out'))
                status, err = run([self.program[tool], self.stack, '-'] + args + [out], self.tmp,
                                  preexec=checks.limits(file_size=2000))
                self.assertTrue(status == 1 and err.endswith(' : file not stored.\n'), (status, err))
                self.assertEqual(os.listdir(out), [])


# --- the documented thread cap -------------------------------------------------------

class ThreadCap(_Limits):
    programs = ('shrinkvol',)

    def test_documented_cap(self):
        with open(os.path.join(checks.SOURCE, 'docs', 'slicetools.7')) as f:
            m = re.search(r'a positive integer up to (\d+)', f.read())
        self.assertIsNotNone(m, 'slicetools(7) states the largest SLICETOOLS_THREADS')
        cap = int(m.group(1))
        stack = self.path('small')
        phantom(stack, 67, 45, 9)
        cases = [(str(cap + 1), (1, 'SLICETOOLS_THREADS : bad value.\n'))]
        if not checks.sanitized():  # thousands of threads under a sanitizer take minutes
            cases.append((str(cap), (0, '')))
        for value, outcome in cases:
            with self.subTest(SLICETOOLS_THREADS=value):
                out = checks.fresh(self.path('out'))
                self.assertEqual(run([self.program['shrinkvol'], stack, '-', '1', out], self.tmp,
                                     {'SLICETOOLS_THREADS': value}), outcome)


checks.main()
