#!/usr/bin/env python3
"""blurvol with mirrored edges: pad the stack, smooth it, crop it back.

    python3 scripts/blur_mirrored.py orgDir nameFile radius [bias] newDir [--border N] [--blurvol PATH]

blurvol smooths circularly: along an axis whose extent is a power of two
(512, 1024, ...) the first and last columns (rows, slices) are smoothed
together, and along any other axis the edges meet the padding, at the level
of the bias. This script gives every edge a mirror instead: it writes the
stack with N voxels more on each side of every axis, copies of the voxels
inside the edge in mirror order (c b a | a b c), runs blurvol on that, and
cuts the result back to the stack's own extents. Near an edge the output is
then what a Gaussian gives over a stack continued by its mirror image;
inside, it is blurvol's own result.

The arguments are blurvol's (the same name file, inline list and sort
options, the same radius and bias); newDir gets one slice per input slice,
under its name and with its image description: 8-bit when every slice is
8-bit or less, else 16-bit. The border is 3 x radius voxels, rounded up,
unless --border says otherwise: the kernel puts less than 1e-5 of its
weight beyond it. blurvol is the one on PATH, else the one of a build in
build/release, unless --blurvol names it.

Cost: blurvol pads each axis to the next power of two, and the border can
push an axis past one: a 512-wide stack with a border of 6 is transformed
1024 wide, and its memory (or scratch file) doubles with each axis that
does. The padded stack and blurvol's output are written to a temporary
directory in SLICETOOLS_SCRATCH or else newDir (two copies of the padded
stack, removed at the end). On success the command line is appended to
cmd-hst.log, as the tools do.

Needs numpy and tifffile (Debian: python3-numpy python3-tifffile).
"""
import ctypes
import functools
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_needs import need  # noqa: E402

np, tifffile = need('numpy', 'tifffile')

USAGE = 'usage: blur_mirrored.py orgDir nameFile radius [bias] newDir [--border N] [--blurvol PATH]'


class Refused(Exception):
    pass


# The stack tools read a name's number with the C library's conversion; so
# does this, so that --n orders every name as blurvol would.
_libc = ctypes.CDLL(None)
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def number_of(name):
    """The number read at the first '+', '-' or digit of a name, or None."""
    m = re.search(rb'[-+0-9]', name)
    if not m:
        return None
    text = ctypes.create_string_buffer(name[m.start():])
    end = ctypes.c_char_p()
    value = _libc.strtod(text, ctypes.byref(end))
    read = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(text)
    return value if read > 0 else None


def compare_numeric(a, b):
    """--n's order: names without a number first (by name), then by number
    ("nan" last), equal numbers by name."""
    ka, kb = number_of(a), number_of(b)
    if ka is None or kb is None:
        if ka is None and kb is None:
            return (a > b) - (a < b)
        return -1 if ka is None else 1
    if math.isnan(ka) or math.isnan(kb):
        if math.isnan(ka) and math.isnan(kb):
            return (a > b) - (a < b)
        return 1 if math.isnan(ka) else -1
    if ka != kb:
        return -1 if ka < kb else 1
    return (a > b) - (a < b)


def slice_names(org_dir, name_file):
    """The slice names of the stack, in its order, as blurvol lists them."""
    if not name_file.startswith('-'):
        try:
            with open(name_file, 'rb') as f:
                names = [line.split()[0] for line in f if line.split()]
        except OSError as e:
            raise Refused('%s : name file not open (%s)' % (name_file, e.strerror))
    elif name_file != '-' and not name_file.startswith('--'):
        names = os.fsencode(name_file[1:]).split()
    else:
        try:
            names = [e for e in os.listdir(os.fsencode(org_dir)) if e != b'cmd-hst.log']
        except OSError as e:
            raise Refused('%s : directory not open (%s)' % (org_dir, e.strerror))
        option = name_file[2:] + '\0\0'
        if name_file == '-' or (option[0] == 'r' and option[1] == '\0'):
            names.sort(reverse=name_file != '-')
        elif option[:2] in ('n\0', 'nr', 'rn'):
            names.sort(key=functools.cmp_to_key(compare_numeric), reverse=option[:2] != 'n\0')
        else:
            raise Refused('%s : unknown sorting option.' % name_file[1:])
    if not names:
        raise Refused('%s : no image file name.' % name_file)
    return [os.fsdecode(n) for n in names]


def read_slice(path):
    """(samples, description) of the first image of a single-channel slice."""
    try:
        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            samples = page.asarray()
            description = page.description or None
    except (OSError, ValueError, tifffile.TiffFileError) as e:
        raise Refused('%s : not read (%s)' % (path, e))
    if samples.ndim != 2 or samples.dtype.kind not in 'ub' or samples.dtype.itemsize > 2:
        raise Refused('%s : not a single-channel slice of 1 to 16 bits' % path)
    return samples, description


def find_blurvol(given):
    if given:
        return os.path.abspath(given) if os.sep in given else given
    on_path = shutil.which('blurvol')
    if on_path:
        return on_path
    built = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build', 'release', 'blurvol', 'blurvol')
    if os.access(built, os.X_OK):
        return os.path.normpath(built)
    raise Refused('blurvol is neither on PATH nor in build/release (run scripts/demo, or give --blurvol PATH)')


def parse_arguments(argv):
    words, border, blurvol = [], None, None
    i = 0
    while i < len(argv):
        if argv[i] in ('--border', '--blurvol') and i + 1 < len(argv):
            if argv[i] == '--border':
                if not argv[i + 1].isdigit():
                    raise Refused('--border takes a number of voxels')
                border = int(argv[i + 1])
            else:
                blurvol = argv[i + 1]
            i += 2
        else:
            words.append(argv[i])
            i += 1
    if len(words) not in (4, 5):
        raise Refused(USAGE)
    org_dir, name_file, radius = words[:3]
    bias = words[3] if len(words) == 5 else '0'
    try:
        r, level = float(radius), float(bias)
    except ValueError:
        raise Refused('radius and bias are numbers here (%s, %s)' % (radius, bias))
    if border is None:
        border = math.ceil(3 * r) if r > 0 else 0
    return org_dir, name_file, radius, bias, level, words[-1], border, find_blurvol(blurvol)


def blur_mirrored(argv):
    org_dir, name_file, radius, bias, bias_level, new_dir, border, blurvol = parse_arguments(argv)
    if not os.path.isdir(new_dir):
        raise Refused('%s : no such directory (newDir must exist)' % new_dir)
    names = slice_names(org_dir, name_file)
    paths = [org_dir + '/' + n for n in names]
    # Extents first, as blurvol takes them: the largest width and height.
    shapes = []
    for p in paths:
        samples = read_slice(p)[0]
        shapes.append(samples.shape + (samples.dtype.itemsize,))
    height, width = max(s[0] for s in shapes), max(s[1] for s in shapes)
    count = len(paths)
    dtype = np.uint8 if all(s[2] == 1 for s in shapes) else np.uint16
    level = min(max(bias_level, 0.0), float(np.iinfo(dtype).max))
    b = border

    def pow2(n):
        return 1 << max(n - 1, 0).bit_length()
    padded = (width + 2 * b, height + 2 * b, count + 2 * b)
    print('blur_mirrored: %d x %d x %d, mirrored %d voxels out on every side: %d x %d x %d, transformed at %d x %d x %d'
          % (width, height, count, b, *padded, *(pow2(n) for n in padded)))

    scratch = os.environ.get('SLICETOOLS_SCRATCH') or new_dir
    with tempfile.TemporaryDirectory(prefix='.blur_mirrored_', dir=os.path.abspath(scratch)) as work:
        os.makedirs(os.path.join(work, 'in'))
        os.makedirs(os.path.join(work, 'out'))
        padded_names = ['p%06d.tif' % k for k in range(count + 2 * b)]
        with open(os.path.join(work, 'names.txt'), 'w') as f:
            f.write(''.join(n + '\n' for n in padded_names))
        # Padded slice k is input slice z(k): the same mirror along z.
        source = np.pad(np.arange(count), b, mode='symmetric')
        descriptions = [None] * count
        for k, z in enumerate(source):
            samples, descriptions[z] = read_slice(paths[z])
            # A smaller slice fills the extents at the bias level, as in blurvol.
            full = np.full((height, width), level, dtype=dtype)
            full[:samples.shape[0], :samples.shape[1]] = samples
            tifffile.imwrite(os.path.join(work, 'in', padded_names[k]), np.pad(full, b, mode='symmetric'),
                             metadata=None)
        run = subprocess.run([blurvol, os.path.join(work, 'in'), os.path.join(work, 'names.txt'), radius, bias,
                              os.path.join(work, 'out')], cwd=work)
        if run.returncode != 0:
            raise Refused('blurvol on the padded stack ended with status %d' % run.returncode)
        for z, name in enumerate(names):
            out = tifffile.imread(os.path.join(work, 'out', padded_names[z + b]))
            cropped = np.ascontiguousarray(out[b:b + height, b:b + width]).astype(dtype)
            target = os.path.join(new_dir, name)
            part = target + '.part'
            tifffile.imwrite(part, cropped, description=descriptions[z], metadata=None)
            os.replace(part, target)
    with open('cmd-hst.log', 'a') as log:
        log.write(''.join(w + ' ' for w in [sys.argv[0]] + argv) + '\n')
    return 0


def main(argv):
    if len(argv) == 1 or argv[1:] in (['--help'], ['-h']):
        print(__doc__.strip())
        return 0 if len(argv) > 1 else 1
    try:
        return blur_mirrored(argv[1:])
    except Refused as e:
        print(e, file=sys.stderr)
        return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
