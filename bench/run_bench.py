#!/usr/bin/env python3
"""Times the four programs against what users would run instead.

    run_bench.py --build DIR [--quick] [--runs N] [--doc FILE] [--keep] [--against DIR]

Every contender is one whole process (exec, read files, compute, write files,
exit). The workloads are generated in a RAM-backed temporary directory. Each
job runs every contender once as a warm-up, checks our output against the
peer's, then times rounds in which the contenders run one after the other
(the order reversing every round, A B, B A, ...), so that a ratio compares two
runs made moments apart on this shared machine. Ratios are medians of the
per-round ratios; times are medians; the launcher bench/timed_run measures
wall time, peak RSS and CPU time (wait4's rusage). The CPU times, and their
ratios taken the same way, are printed beside the wall times: on a loaded
machine they move far less. With --against, every job also runs the same
command with the programs of another Release build (same bytes, checked), to
measure a change side by side.
"""
import argparse
import datetime
import glob
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts'))
from python_needs import need  # noqa: E402

np, tifffile = need('numpy', 'tifffile')

MIB = 1 << 20
# Compressed workloads: name -> (stack it is made from, tiffcp's scheme).
# Each compression comes on the scan-like stack with noise in the air and on
# the one whose air is exactly zero, as reconstructions are.
COMPRESSED = {'lzw': ('stack16', 'lzw:2'), 'zero_lzw': ('zero16', 'lzw:2'),
              'packbits': ('stack16', 'packbits'), 'zero_packbits': ('zero16', 'packbits'),
              'zlib': ('stack16', 'zip:2'), 'zero_zlib': ('zero16', 'zip:2')}
COMPRESSIONS = (('LZW+predictor', 'lzw'), ('PackBits', 'packbits'), ('deflate+predictor', 'zlib'))
ZERO = ', zero background'
THREADS2 = '2 threads'
# A peer that decodes every strip and writes nothing: the least a read costs.
DECODE_ONLY = 'libtiff decode only'
BEGIN = '<!-- bench:begin -->'
END = '<!-- bench:end -->'


# ---------------------------------------------------------------- processes

def spawn_timed(launcher, argv, cwd, err_path):
    """Runs argv to completion through the launcher; (seconds, peak RSS bytes, status, CPU seconds)."""
    out = subprocess.run([launcher, err_path] + argv, cwd=cwd, capture_output=True, text=True, check=True).stdout
    seconds, rss_kib, status, cpu = out.split()
    return float(seconds), int(rss_kib) * 1024, int(status), float(cpu)


def run_quiet(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


# ---------------------------------------------------------------- workloads

class Workloads:
    def __init__(self, build, source, root, quick):
        self.build, self.source, self.root = build, source, root
        if quick:
            self.w, self.h, self.n, self.frames = 64, 48, 8, 4
            self.small = (16, 12, 20)
        else:
            self.w, self.h, self.n, self.frames = 512, 512, 128, 200
            self.small = (64, 64, 2000)  # frames of 8 KiB: the cost of each file shows

    def tool(self, *parts):
        return os.path.join(self.build, *parts)

    # Workloads by name: stack16 (make_phantom --scan) and zero16 (the same with the
    # air around the object exactly zero); signed16 and float32 (the volume
    # of stack16 as signed 16-bit and as 32-bit float slices); lzw and
    # packbits (tiffcp of stack16), zero_lzw and zero_packbits (of zero16),
    # zlib and zero_zlib (deflate with the predictor, likewise); noise_lzw
    # (tiffcp of make_phantom's noisier stack); pages16 (stack16 as one file
    # of N pages, tiffcp); his12 and his16 (make_his.py), and his_small (many
    # small frames). Each is made on first use.
    def path(self, name):
        return os.path.join(self.root, name + ('.his' if name.startswith('his') else ''))

    def make(self, name):
        path = self.path(name)
        if os.path.exists(path):
            return
        if name in ('stack16', 'zero16', 'signed16', 'float32'):
            if name in ('signed16', 'float32'):
                self.make('stack16')  # their jobs run the unsigned stack too
            os.makedirs(path)
            kind = {'signed16': ['s16'], 'float32': ['f32'], 'zero16': ['zero']}.get(name, [])
            run_quiet([self.tool('make_phantom'), '--scan', path, str(self.w), str(self.h), str(self.n)] + kind)
        elif name in COMPRESSED:
            base, scheme = COMPRESSED[name]
            self.make(base)
            self.compressed(self.path(base), path, scheme)
        elif name == 'pages16':
            self.make('stack16')
            run_quiet(['tiffcp'] + self.inputs('stack16') + [path])
        elif name == 'noise_lzw':
            phantom = self.path('noise16')
            os.makedirs(phantom)
            run_quiet([self.tool('make_phantom'), phantom, str(self.w), str(self.h), str(self.n), '16'])
            self.compressed(phantom, path, 'lzw:2')
            shutil.rmtree(phantom)
        elif name in ('his12', 'his16'):
            dtype = '6' if name == 'his12' else '2'
            run_quiet(['/usr/bin/python3', os.path.join(self.source, 'scripts', 'make_his.py'), path,
                       str(self.w), str(self.h), str(self.frames), dtype])
        elif name == 'his_small':
            run_quiet(['/usr/bin/python3', os.path.join(self.source, 'scripts', 'make_his.py'), path,
                       str(self.small[0]), str(self.small[1]), str(self.small[2]), '2'])
        else:
            raise KeyError(name)

    @staticmethod
    def compressed(base, out, scheme):
        os.makedirs(out)
        for f in sorted(glob.glob(os.path.join(base, '*.tif'))):
            run_quiet(['tiffcp', '-c', scheme, f, os.path.join(out, os.path.basename(f))])

    def inputs(self, name):
        if name.startswith('his') or name == 'pages16':
            return [self.path(name)]
        return sorted(glob.glob(os.path.join(self.path(name), '*.tif')))

    def stack_bytes(self, sample_bytes=2):
        return sample_bytes * self.w * self.h * self.n

    def his_sample_bytes(self):
        return 2 * self.w * self.h * self.frames


# ---------------------------------------------------------------- checks

def tiff_set(directory):
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(directory, '*.tif')))
    return names


def read_samples(path):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        return page.asarray(), page.bitspersample


def compare_tiffs(ours, peer, tolerance, from_peer=None):
    """Same names and sizes, and depths; samples equal, or within tolerance.
    With from_peer (the peer ran on the same volume in another kind: a
    function of its samples giving ours), depths may differ."""
    a, b = tiff_set(ours), tiff_set(peer)
    if not a or a != b:
        return False, 'file names differ (%d vs %d files)' % (len(a), len(b))
    worst = 0
    wide = lambda v: v.astype(np.float64 if v.dtype.kind == 'f' else np.int64)
    for name in a:
        x, bx = read_samples(os.path.join(ours, name))
        y, by = read_samples(os.path.join(peer, name))
        if x.shape != y.shape or (bx != by and from_peer is None):
            return False, '%s: %s %d-bit vs %s %d-bit' % (name, x.shape, bx, y.shape, by)
        x, y = wide(x), wide(y)
        if from_peer is not None:
            y = from_peer(y)
        d = np.max(np.abs(x - y)) if x.size else 0
        worst = max(worst, d)
        if not d <= tolerance:
            return False, '%s: samples differ by up to %g' % (name, d)
    return True, 'exact' if worst == 0 else 'max diff %g' % worst


def compare_bytes(ours, peer):
    a = sorted(os.listdir(ours))
    b = sorted(os.listdir(peer))
    if not a or a != b:
        return False, 'file names differ (%d vs %d files)' % (len(a), len(b))
    for name in a:
        with open(os.path.join(ours, name), 'rb') as f, open(os.path.join(peer, name), 'rb') as g:
            if f.read() != g.read():
                return False, '%s differs' % name
    return True, 'exact'


def output_size(directory):
    files = [os.path.join(directory, n) for n in os.listdir(directory)]
    return len(files), sum(os.path.getsize(f) for f in files)


# ---------------------------------------------------------------- jobs

class Contender:
    def __init__(self, name, argv_of, check=None):
        self.name = name
        self.argv_of = argv_of  # out_dir -> argv
        self.check = check      # (our_dir, this_dir) -> (ok, text); None: not compared
        self.times, self.rss, self.cpu = [], [], []
        self.verdict = None


class Job:
    def __init__(self, name, ours, peers, data_bytes, model, model_text, workload, runs):
        self.name, self.ours, self.peers = name, ours, peers
        self.data_bytes, self.model, self.model_text = data_bytes, model, model_text
        self.workload = workload  # what the job reads (Workloads name)
        self.runs = runs
        self.failed = None
        self.ratios = {}
        self.cpu_ratios = {}
        self.rss_slack = 4 * MIB  # peak RSS may pass the model by 5 % and this

    def contenders(self):
        return [self.ours] + self.peers


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def run_job(job, work, log):
    scratch = fresh(os.path.join(work, 'run'))
    out = {c.name: os.path.join(work, 'out-' + str(i)) for i, c in enumerate(job.contenders())}
    err = os.path.join(work, 'stderr.txt')

    def once(c):
        fresh(out[c.name])
        seconds, rss, status, cpu = spawn_timed(job.launcher, c.argv_of(out[c.name]), scratch, err)
        if status != 0:
            with open(err) as f:
                raise RuntimeError('%s: %s exited with %d: %s' % (job.name, c.name, status, f.read()[-2000:]))
        return seconds, rss, cpu

    # Warm-up round; its outputs are the ones checked. Another build (--against)
    # may not read every workload (a compression it predates): it then sits
    # the job out.
    for c in job.contenders():
        if c.argv_of is not None:
            try:
                once(c)
            except RuntimeError as e:
                if not getattr(c, 'optional', False):
                    raise
                log('  %s: %s sits this job out (%s)' % (job.name, c.name, str(e).splitlines()[0][-200:]))
                job.peers.remove(c)
    count, size = output_size(out[job.ours.name])
    floor = next((c for c in job.peers if c.name == 'I/O floor'), None)
    if floor is not None:
        floor.argv_of = lambda d, n=count, s=size: [job.floor_tool, d, str(n), str(s)] + job.inputs
        once(floor)
    # Another build whose output differs (one that predates a mended misread,
    # such as signed samples read as unsigned) is left out of the job, said
    # loudly; a peer whose output differs fails the job.
    for c in list(job.peers):
        if c.check is None:
            continue
        ok, text = c.check(out[job.ours.name], out[c.name])
        c.verdict = text
        if not ok and getattr(c, 'optional', False):
            log('  %s: %s LEFT OUT, its output differs: %s' % (job.name, c.name, text))
            job.peers.remove(c)
        elif not ok:
            job.failed = 'output differs from %s: %s' % (c.name, text)
            log('  %s: CHECK FAILED against %s: %s' % (job.name, c.name, text))
            return
    order = job.contenders()
    for r in range(job.runs):
        for c in (order if r % 2 == 0 else order[::-1]):
            seconds, rss, cpu = once(c)
            c.times.append(seconds)
            c.rss.append(rss)
            c.cpu.append(cpu)
    for c in job.peers:
        job.ratios[c.name] = statistics.median(a / b for a, b in zip(job.ours.times, c.times))
        job.cpu_ratios[c.name] = statistics.median(a / max(b, 1e-6) for a, b in zip(job.ours.cpu, c.cpu))
    log('  %-34s %s' % (job.name, '  '.join('%s %.3fs (CPU %.3fs)' % (c.name, statistics.median(c.times),
                                                                      statistics.median(c.cpu))
                                              for c in job.contenders())))


def build_jobs(wl, runs, blur_runs):
    b = wl.tool
    W, H, N = wl.w, wl.h, wl.n
    prog = {t: b(t, t) for t in ('shrinkvol', 'turnvol', 'blurvol', 'camsplit')}
    peer = {p: b('bench', p) for p in ('peer_rewrite', 'peer_decode', 'peer_shrink', 'peer_reslice', 'peer_blur_fftw', 'peer_his')}
    scipy_peer = os.path.join(wl.source, 'bench', 'peer_blur_scipy.py')
    exact = lambda o, p: compare_tiffs(o, p, 0)
    within1 = lambda o, p: compare_tiffs(o, p, 1)
    floor = lambda: Contender('I/O floor', None)
    # The same program on two threads: same bytes, checked exactly.
    two = lambda argv_of: Contender(THREADS2, lambda d: ['/usr/bin/env', 'SLICETOOLS_THREADS=2'] + argv_of(d), exact)
    jobs = []

    def shrink_model(bx, by):
        ow, oh = (W - 1) // bx + 1, (H - 1) // by + 1
        return 2 * W * H + 8 * ow * oh

    stack = wl.path('stack16')
    jobs.append(Job('shrinkvol Bxyz 2 (uncompressed)',
                    Contender('shrinkvol', lambda d: [prog['shrinkvol'], stack, '-', '2', d]),
                    [Contender('libtiff peer', lambda d: [peer['peer_shrink'], '2', '2', '2', stack, d], exact),
                     floor()],
                    wl.stack_bytes(), shrink_model(2, 2), '2WH + 8·OW·OH', 'stack16', runs))
    stacks = [(label + zero, ('zero_' if zero else '') + name) for label, name in COMPRESSIONS for zero in ('', ZERO)]
    for label, name in stacks + [('uncompressed', 'stack16'), ('LZW+predictor, noise', 'noise_lzw')]:
        d_in = wl.path(name)
        ours = lambda d, i=d_in: [prog['shrinkvol'], i, '-', '1', d]
        jobs.append(Job('shrinkvol Bxyz 1 (%s)' % label,
                        Contender('shrinkvol', ours),
                        [Contender('libtiff peer', lambda d, i=d_in: [peer['peer_rewrite'], i, d], exact), floor(),
                         Contender(DECODE_ONLY, lambda d, i=d_in: [peer['peer_decode'], i, d])]
                        + ([two(ours)] if name == 'lzw' else []),
                        wl.stack_bytes(), shrink_model(1, 1), '2WH + 8·OW·OH', name, runs))
    n = max(W, H, N)
    # The same decode-and-rewrite through the library without shrinkvol's
    # block arithmetic: turnvol's identity reslice copies rows.
    for label, name in stacks:
        d_in = wl.path(name)
        ours = lambda d, i=d_in: [prog['turnvol'], i, '-', '+x', '+y', '+z', d]
        jobs.append(Job('turnvol +x +y +z (%s)' % label,
                        Contender('turnvol', ours),
                        [Contender('libtiff peer', lambda d, i=d_in: [peer['peer_rewrite'], i, d], exact), floor()]
                        + ([two(ours)] if name == 'lzw' else []),
                        wl.stack_bytes(), 2 * W * H * N + 2 * n * n, '2WHD + 2n²', name, runs))
    for axes in (('+x', '+z', '+y'), ('+y', '+z', '-x')):
        jobs.append(Job('turnvol %s (directory)' % ' '.join(axes),
                        Contender('turnvol', lambda d, a=axes: [prog['turnvol'], stack, '-', *a, d]),
                        [Contender('libtiff peer', lambda d, a=axes: [peer['peer_reslice'], *a, stack, d], exact),
                         floor()],
                        wl.stack_bytes(), 2 * W * H * N + 2 * n * n, '2WHD + 2n²', 'stack16', runs))
    # The stack saved as one file of N pages against the same slices one per
    # file: what walking and reading the pages costs.
    pages = wl.path('pages16')
    for label, args, model, model_text in (
            ('turnvol +y +z -x', ['+y', '+z', '-x'], 2 * W * H * N + 2 * n * n, '2WHD + 2n²'),
            ('shrinkvol Bxyz 2', ['2'], shrink_model(2, 2), '2WH + 8·OW·OH')):
        name = label.split()[0]
        jobs.append(Job('%s (stack file)' % label,
                        Contender(name, lambda d, t=prog[name], a=args: [t, pages, '-', *a, d]),
                        [Contender('directory', lambda d, t=prog[name], a=args: [t, stack, '-', *a, d], exact)],
                        wl.stack_bytes(), model, model_text, 'pages16', runs))
    for bits in (12, 16):
        his = wl.path('his%d' % bits)
        frame_bytes = (3 * W * H // 2) if bits == 12 else 2 * W * H
        jobs.append(Job('camsplit %d-bit' % bits,
                        Contender('camsplit', lambda d, h=his: [prog['camsplit'], h, d + '/f']),
                        [Contender('fread peer', lambda d, h=his: [peer['peer_his'], h, d + '/f'],
                                   compare_bytes), floor()],
                        wl.his_sample_bytes(), frame_bytes + 64 + 2 * W * H, 'frame + 64 + 2WH', 'his%d' % bits, runs))
    # Many small outputs: what each file costs beyond its bytes.
    his = wl.path('his_small')
    sw, sh, sn = wl.small
    jobs.append(Job('camsplit 16-bit, %d frames of %d x %d' % (sn, sw, sh),
                    Contender('camsplit', lambda d: [prog['camsplit'], his, d + '/f']),
                    [Contender('fread peer', lambda d: [peer['peer_his'], his, d + '/f'], compare_bytes), floor()],
                    2 * sw * sh * sn, 2 * sw * sh + 64 + 2 * sw * sh, 'frame + 64 + 2WH', 'his_small', runs))
    jobs.append(Job('shrinkvol Bx By Bz 16 16 1 (small outputs)',
                    Contender('shrinkvol', lambda d: [prog['shrinkvol'], stack, '-', '16', '16', '1', d]),
                    [Contender('libtiff peer', lambda d: [peer['peer_shrink'], '16', '16', '1', stack, d], exact),
                     floor()],
                    wl.stack_bytes(), shrink_model(16, 16), '2WH + 8·OW·OH', 'stack16', runs))
    nx, ny = 1 << (W - 1).bit_length(), 1 << (H - 1).bit_length()
    blur = lambda d: [prog['blurvol'], stack, '-', '3', d]
    jobs.append(Job('blurvol radius 3',
                    Contender('blurvol', blur),
                    [Contender('FFTW peer', lambda d: [peer['peer_blur_fftw'], '3', '0', stack, d], within1),
                     Contender('scipy', lambda d: ['/usr/bin/python3', scipy_peer, '3', '0', stack, d], within1),
                     floor(), two(blur)],
                    wl.stack_bytes(), 8 * N * ny * nx, '8·N·Ny·Nx', 'stack16', blur_runs))
    # Bounded memory: a budget of an eighth of the in-memory model, scratch
    # file on disk (in the build directory: one on the RAM-backed work
    # directory would count against the budget and be refused), against the
    # in-memory run of the same program (same bytes).
    scratch = os.path.join(wl.build, 'bench-scratch')
    os.makedirs(scratch, exist_ok=True)

    def bounded(name, model, argv_of, runs_of):
        # The tiny stacks of --quick need more than an eighth: a bounded run
        # has a least budget of its own (about 1 MiB for them).
        budget = max(model // 8, 2 * MIB)
        job = Job(name + ' (bounded, 1/8 budget)',
                  Contender(name.split()[0], lambda d: ['/usr/bin/env', 'SLICETOOLS_MEMORY=%d' % budget,
                                                        'SLICETOOLS_SCRATCH=' + scratch] + argv_of(d)),
                  [Contender('in memory', argv_of, compare_bytes)],
                  wl.stack_bytes(), budget, 'budget = model/8', 'stack16', runs_of)
        job.rss_slack = 8 * MIB
        jobs.append(job)

    bounded('blurvol radius 3', 8 * N * ny * nx, lambda d: [prog['blurvol'], stack, '-', '3', d], blur_runs)
    bounded('turnvol +y +z -x', 2 * W * H * N + 2 * n * n,
            lambda d: [prog['turnvol'], stack, '-', '+y', '+z', '-x', d], runs)
    # Sample formats: the volume of stack16 as signed 16-bit slices (the
    # values less 2048) and as 32-bit float slices (the values times 0.01),
    # from the same writer. A signed run is timed against the unsigned run of
    # the same tool in the same rounds; both outputs must be the same values
    # 2048 apart (blurvol: the unsigned run with a bias of 2048, so both
    # transform the same numbers; within one grey level, the rounding after
    # adding the bias back sees other values). Float runs go against the
    # libtiff peer and the I/O floor on the same voxels (4 bytes each).
    signed, floats = wl.path('signed16'), wl.path('float32')
    shifted = lambda tol: (lambda o, p: compare_tiffs(o, p, tol, lambda v: v - 2048))
    # Unsigned outputs are rounded to whole grey levels: a hundredth of half
    # a level, and a thousandth for the single-precision arithmetic.
    scaled = lambda o, p: compare_tiffs(o, p, 0.006, lambda v: v * 0.01)
    for label, args, unsigned_args, model, model_text, runs_of in (
            ('shrinkvol Bxyz 2', ['2'], ['2'], shrink_model(2, 2), '2WH + 8·OW·OH', runs),
            ('turnvol +y +z -x', ['+y', '+z', '-x'], ['+y', '+z', '-x'], 2 * W * H * N + 2 * n * n, '2WHD + 2n²',
             runs),
            ('blurvol radius 3', ['3', '0'], ['3', '2048'], 8 * N * ny * nx, '8·N·Ny·Nx', blur_runs)):
        name = label.split()[0]
        jobs.append(Job('%s (signed 16)' % label,
                        Contender(name, lambda d, t=prog[name], a=args: [t, signed, '-', *a, d]),
                        [Contender('unsigned 16', lambda d, t=prog[name], a=unsigned_args: [t, stack, '-', *a, d],
                                   shifted(1 if name == 'blurvol' else 0))],
                        wl.stack_bytes(), model, model_text, 'signed16', runs_of))
    for axes in (('+x', '+z', '+y'), ('+y', '+z', '-x')):
        jobs.append(Job('turnvol %s (float32)' % ' '.join(axes),
                        Contender('turnvol', lambda d, a=axes: [prog['turnvol'], floats, '-', *a, d]),
                        [Contender('libtiff peer', lambda d, a=axes: [peer['peer_reslice'], *a, floats, d], exact),
                         floor()],
                        wl.stack_bytes(4), 4 * W * H * N + 4 * n * n, '4WHD + 4n²', 'float32', runs))
    jobs.append(Job('shrinkvol Bxyz 2 (float32)',
                    Contender('shrinkvol', lambda d: [prog['shrinkvol'], floats, '-', '2', d]),
                    [floor(), Contender('unsigned 16', lambda d: [prog['shrinkvol'], stack, '-', '2', d], scaled)],
                    wl.stack_bytes(4), shrink_model(2, 2) + 2 * W * H, '4WH + 8·OW·OH', 'float32',
                    runs))
    jobs.append(Job('blurvol radius 3 (float32)',
                    Contender('blurvol', lambda d: [prog['blurvol'], floats, '-', '3', d]),
                    [Contender('unsigned 16', blur, scaled)],
                    wl.stack_bytes(4), 8 * N * ny * nx, '8·N·Ny·Nx', 'float32', blur_runs))
    # What a second thread may add to the memory model: blurvol's two sample
    # slices and one more set of work lines; shrinkvol one decoded slice;
    # turnvol its second output buffer, one output slice of +x +y +z (slices
    # are decoded in place).
    nz = 1 << (N - 1).bit_length()
    work_lines = 128 * (max(nx, 2 * ny, nz) + nz)
    extra = {'blurvol': 4 * W * H + work_lines, 'shrinkvol': 2 * W * H, 'turnvol': 2 * W * H}
    for j in jobs:
        for c in j.peers:
            if c.name == THREADS2:
                c.extra_model = extra[j.ours.name]
    for j in jobs:
        j.floor_tool = b('bench', 'io_floor')
        j.launcher = b('bench', 'timed_run')
    return jobs


# ---------------------------------------------------------------- targets

def targets(jobs):
    """(text, measured, limit) for every target; measured None when unmeasured."""
    by = {j.name: j for j in jobs}
    out = []

    def ratio(job, peer, limit, text):
        j = by.get(job)
        if j is None:
            return
        out.append((text, None if j.failed else j.ratios.get(peer), limit))

    ratio('shrinkvol Bxyz 2 (uncompressed)', 'libtiff peer', 1.1, 'shrinkvol Bxyz 2 vs libtiff streaming peer')
    ratio('shrinkvol Bxyz 2 (uncompressed)', 'I/O floor', 1.3, 'shrinkvol Bxyz 2 vs I/O floor')
    for axes in ('+x +z +y', '+y +z -x'):
        ratio('turnvol %s (directory)' % axes, 'libtiff peer', 0.65, 'turnvol %s vs cache-blocked peer' % axes)
        ratio('turnvol %s (directory)' % axes, 'I/O floor', 1.5, 'turnvol %s vs I/O floor' % axes)
    for label, _ in COMPRESSIONS:
        for zero in ('', ZERO):
            ratio('shrinkvol Bxyz 1 (%s%s)' % (label, zero), 'libtiff peer', 1.0,
                  '%s%s read (shrinkvol 1) vs libtiff' % (label, zero))
    for zero in ('', ZERO):
        ratio('shrinkvol Bxyz 1 (LZW+predictor%s)' % zero, DECODE_ONLY, 0.9,
              'LZW+predictor%s read+write (shrinkvol 1) vs libtiff decode only' % zero)
        ratio('shrinkvol Bxyz 1 (deflate+predictor%s)' % zero, DECODE_ONLY, 1.0,
              'deflate+predictor%s read+write (shrinkvol 1) vs libtiff decode only' % zero)
    ratio('camsplit 12-bit', 'fread peer', 1.05, 'camsplit 12-bit vs fread/unpack/fwrite')
    ratio('camsplit 16-bit', 'fread peer', 1.05, 'camsplit 16-bit vs fread/unpack/fwrite')
    small = next((j.name for j in jobs if j.name.startswith('camsplit 16-bit, ')), None)
    if small:
        ratio(small, 'fread peer', 1.05, '%s vs fread/unpack/fwrite' % small)
    for label in ('turnvol +y +z -x', 'shrinkvol Bxyz 2'):
        ratio('%s (stack file)' % label, 'directory', 1.1, '%s: stack file vs directory' % label)
    ratio('blurvol radius 3', 'scipy', 0.3, 'blurvol radius 3 vs scipy gaussian_filter')
    ratio('blurvol radius 3', 'FFTW peer', 2.0, 'blurvol radius 3 vs FFTW peer')
    ratio('blurvol radius 3 (bounded, 1/8 budget)', 'in memory', 1.5, 'blurvol bounded (1/8 budget) vs in memory')
    ratio('turnvol +y +z -x (bounded, 1/8 budget)', 'in memory', 2.0, 'turnvol bounded (1/8 budget) vs in memory')
    for label in ('shrinkvol Bxyz 2', 'turnvol +y +z -x', 'blurvol radius 3'):
        ratio(label + ' (signed 16)', 'unsigned 16', 1.05, '%s: signed 16 / unsigned 16' % label)
    for axes in ('+x +z +y', '+y +z -x'):
        ratio('turnvol %s (float32)' % axes, 'libtiff peer', 0.7, 'turnvol %s, float32 vs cache-blocked peer' % axes)
    ratio('shrinkvol Bxyz 2 (float32)', 'I/O floor', 1.3, 'shrinkvol Bxyz 2, float32 vs I/O floor')

    def threads(job, limit, text):
        j = by.get(job)
        if j is not None:
            r = j.ratios.get(THREADS2)
            out.append((text, None if j.failed or not r else 1 / r, limit))

    threads('blurvol radius 3', 0.60, 'blurvol radius 3: 2 threads / 1 thread')
    threads('turnvol +x +y +z (LZW+predictor)', 0.65, 'turnvol +x +y +z (LZW): 2 threads / 1 thread')
    threads('shrinkvol Bxyz 1 (LZW+predictor)', 0.65, 'shrinkvol Bxyz 1 (LZW): 2 threads / 1 thread')
    j = by.get('blurvol radius 3')
    if j is not None:
        two, fftw = (next((c for c in j.peers if c.name == n), None) for n in (THREADS2, 'FFTW peer'))
        if two and fftw:
            out.append(('blurvol radius 3, 2 threads vs FFTW peer (1 thread)',
                        None if j.failed else statistics.median(a / b for a, b in zip(two.times, fftw.times)), 1.0))
    for j in jobs:
        if j.failed or not j.ours.rss:
            continue
        limit = j.model * 1.05 + j.rss_slack
        out.append(('%s peak RSS vs %s + 5%% + %d MiB' % (j.name, j.model_text, j.rss_slack // MIB),
                    max(j.ours.rss) / limit, 1.0))
        for c in j.peers:
            if c.name == THREADS2 and c.rss:
                limit = (j.model + c.extra_model) * 1.05 + j.rss_slack
                out.append(('%s, 2 threads, peak RSS vs %s + %s MiB for the second thread + 5%% + %d MiB'
                            % (j.name, j.model_text, mib(c.extra_model), j.rss_slack // MIB), max(c.rss) / limit, 1.0))
    return out


def scaling(jobs):
    """Amdahl's estimate from the two-thread ratio r: parallel fraction
    p = 2 (1 - r), and on n cores a time of (1 - p) + p / n of one thread's."""
    lines = ['| job | 1 thread s | 2 threads s | 2 threads / 1 | parallel fraction | est. 4 | est. 8 | est. 16 |',
             '|---|---:|---:|---:|---:|---:|---:|---:|']
    for j in jobs:
        c = next((c for c in j.peers if c.name == THREADS2), None)
        if j.failed or c is None or not c.times:
            continue
        r = 1 / j.ratios[THREADS2]
        p = min(1.0, max(0.0, 2 * (1 - r)))
        est = ['%.2f' % ((1 - p) + p / n) for n in (4, 8, 16)]
        lines.append('| %s | %.3f | %.3f | %.2f | %.2f | %s |' % (
            j.name, statistics.median(j.ours.times), statistics.median(c.times), r, p, ' | '.join(est)))
    return lines


# ---------------------------------------------------------------- report

def machine(load_at_start):
    model, cores = platform.processor() or 'unknown', os.cpu_count()
    try:
        lscpu = subprocess.run(['lscpu'], capture_output=True, text=True).stdout
        for line in lscpu.splitlines():
            if line.startswith('Model name:'):
                model = line.split(':', 1)[1].strip()
    except OSError:
        pass
    ram = 0
    with open('/proc/meminfo') as f:
        for line in f:
            if line.startswith('MemTotal:'):
                ram = int(line.split()[1]) * 1024
    return '%s, %d cores, %.1f GiB RAM, Linux %s; load average %.2f at the start, %.2f at the end' % (
        model, cores, ram / (1 << 30), platform.release(), load_at_start, os.getloadavg()[0])


def mib(x):
    return '%.1f' % (x / MIB)


def table(jobs, wl, runs, blur_runs, started, load_at_start):
    lines = []
    lines.append('Latest run: %s. Machine: %s.' % (started, machine(load_at_start)))
    lines.append('')
    lines.append('Workloads: stack %d x %d x %d, 16 bits (%s MiB of samples); HIS sequences of %d frames of %d x %d. '
                 'Timed rounds: %d (blurvol: %d) after one warm-up round. MB/s = sample bytes of the data '
                 '(decoded: 2 bytes a sample, 4 in the float32 jobs) / median time, 10^6 bytes.'
                 % (wl.w, wl.h, wl.n, mib(wl.stack_bytes()), wl.frames, wl.w, wl.h, runs, blur_runs))
    lines.append('')
    lines.append('| job | contender | median s | ours / this | CPU s | ours / this, CPU | MB/s | peak RSS MiB '
                 '| memory model MiB (limit) | output check |')
    lines.append('|---|---|---:|---:|---:|---:|---:|---:|---|---|')
    for j in jobs:
        if j.failed:
            lines.append('| %s | | | | | | | | | **%s** |' % (j.name, j.failed))
            continue
        for c in j.contenders():
            med = statistics.median(c.times)
            cpu = statistics.median(c.cpu)
            mbs = j.data_bytes / med / 1e6
            rss = mib(max(c.rss))
            if c is j.ours:
                limit = j.model * 1.05 + j.rss_slack
                model = '%s: %s (%s)' % (j.model_text, mib(j.model), mib(limit))
                lines.append('| %s | **%s** | %.3f | | %.3f | | %.0f | %s | %s | |' % (j.name, c.name, med, cpu, mbs,
                                                                                      rss, model))
            else:
                check = c.verdict or '(not compared)'
                lines.append('| | %s | %.3f | %.2f | %.3f | %.2f | %.0f | %s | | %s |' % (
                    c.name, med, j.ratios[c.name], cpu, j.cpu_ratios[c.name], mbs, rss, check))
    lines.append('')
    lines.append('Threads (SLICETOOLS_THREADS=2 against the same program on one thread, in the same rounds), '
                 'and what the measured parallel fraction predicts for more cores (time as a share of one '
                 "thread's; the machine's own load and memory bandwidth will cut into it):")
    lines.append('')
    lines.extend(scaling(jobs))
    lines.append('')
    lines.append('| target | measured | limit | |')
    lines.append('|---|---:|---:|---|')
    for text, measured, limit in targets(jobs):
        if measured is None:
            lines.append('| %s | n/a | %.2f | not measured |' % (text, limit))
        else:
            lines.append('| %s | %.2f | %.2f | %s |' % (text, measured, limit, 'met' if measured <= limit else '**missed**'))
    return '\n'.join(lines)


DOC_HEAD = '''# Benchmarks

`scripts/bench` builds the programs and the benchmark peers in Release
(`build/bench`, with `-DSLICE_BENCH=ON`), generates the workloads in a
RAM-backed temporary directory, and times every program against what a user
would run instead. `scripts/bench --quick` is a smoke run on tiny inputs
(one round, this page left alone).

'''


def write_doc(path, body):
    text = DOC_HEAD + BEGIN + '\n' + body + '\n' + END + '\n'
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if BEGIN in old and END in old:
            text = old[:old.index(BEGIN)] + BEGIN + '\n' + body + '\n' + old[old.index(END):]
    with open(path, 'w') as f:
        f.write(text)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--build', required=True, help='Release build directory with SLICE_BENCH=ON')
    p.add_argument('--source', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument('--quick', action='store_true', help='tiny workloads, one round, no page written')
    p.add_argument('--runs', type=int, default=7, help='timed rounds per job (default 7)')
    p.add_argument('--blur-runs', type=int, default=5, help='timed rounds of the blurvol job (default 5)')
    p.add_argument('--only', action='append',
                   help='run only the jobs whose name contains this text (given again: any of the texts)')
    p.add_argument('--doc', help='page to write the table into (default docs/benchmarks.md; not with --quick)')
    p.add_argument('--keep', action='store_true', help='keep the work directory')
    p.add_argument('--data', help='directory for the workloads, kept and reused (default: inside the work directory)')
    p.add_argument('--against', help='another Release build whose programs every job also runs, as a contender')
    a = p.parse_args(argv)
    runs, blur_runs = (1, 1) if a.quick else (a.runs, a.blur_runs)
    doc = a.doc or (None if a.quick or a.only else os.path.join(a.source, 'docs', 'benchmarks.md'))

    base = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
    work = tempfile.mkdtemp(prefix='slicebench-', dir=base)
    started = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    load_at_start = os.getloadavg()[0]
    log = lambda s: print(s, flush=True)
    try:
        log('work directory %s' % work)
        data = os.path.abspath(a.data) if a.data else os.path.join(work, 'data')
        wl = Workloads(os.path.abspath(a.build), a.source, data, a.quick)
        os.makedirs(wl.root, exist_ok=True)
        jobs = build_jobs(wl, runs, blur_runs)
        if a.only:
            jobs = [j for j in jobs if any(text in j.name for text in a.only)]
        if a.against:
            other, ours = os.path.abspath(a.against), wl.build + os.sep
            swap = lambda argv: [other + os.sep + w[len(ours):] if w.startswith(ours) else w for w in argv]
            for j in jobs:
                c = Contender('build %s' % other, lambda d, f=j.ours.argv_of: swap(f(d)), compare_bytes)
                c.optional = True
                j.peers.append(c)
        for j in jobs:
            t0 = time.perf_counter()
            wl.make(j.workload)
            if time.perf_counter() - t0 > 1:
                log('  (workload %s made in %.1f s)' % (j.workload, time.perf_counter() - t0))
            j.inputs = wl.inputs(j.workload)
            run_job(j, work, log)
        body = table(jobs, wl, runs, blur_runs, started, load_at_start)
        print()
        print(body)
        if doc:
            write_doc(doc, body)
            log('\nwritten to %s' % doc)
        return 1 if any(j.failed for j in jobs) else 0
    finally:
        if a.keep:
            log('kept %s' % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
