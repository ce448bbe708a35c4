"""A stack saved as one multi-page TIFF, given as orgDir, from the writers
labs use: tifffile (3-D arrays, strips of several rows, ImageJ hyperstacks,
ImageJ's layout past 4 GB with one directory, thumbnails between the pages)
and tiffcp (pages of single files, uncompressed, LZW with and without the
predictor, PackBits). Every page's samples, as shrinkvol writes them, equal
tifffile's decoding of the same page (of libtiff's for tiffcp's files); blurvol and turnvol write the same bytes
as for the pages split into a directory by tiffsplit; and the lines of a stack
file's faults."""
import os
import shutil
import subprocess
import sys
import tempfile

from checks import built_programs, check, exit_with_result

try:
    import numpy as np
    import tifffile
except ImportError:
    print('numpy or tifffile missing: skipped')
    sys.exit(77)
TIFFCP, TIFFSPLIT = shutil.which('tiffcp'), shutil.which('tiffsplit')
if not TIFFCP or not TIFFSPLIT:
    print('tiffcp or tiffsplit (libtiff-tools) missing: skipped')
    sys.exit(77)
TOOLS = built_programs(('blurvol', 'turnvol', 'shrinkvol'))
if len(TOOLS) < 3:
    print('a stack tool is not built: skipped')
    sys.exit(77)


def run(tool, args, cwd, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    clean.update(env)
    p = subprocess.run([TOOLS[tool]] + args, cwd=cwd, capture_output=True, env=clean, timeout=120)
    return p.returncode, p.stderr.decode()


def outputs(folder):
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


rng = np.random.default_rng(24)
vol16 = rng.integers(0, 65536, size=(6, 13, 21), dtype=np.uint16)
vol8 = rng.integers(0, 256, size=(5, 9, 11), dtype=np.uint8)

with tempfile.TemporaryDirectory() as tmp:
    def path(*parts):
        return os.path.join(tmp, *parts)

    # Each producer's file, and the slices tifffile decodes from it in order.
    made = {}

    tifffile.imwrite(path('tf3d.tif'), vol16)
    made['tf3d.tif'] = list(vol16)
    tifffile.imwrite(path('tf_rows.tif'), vol8, rowsperstrip=2, byteorder='>')
    made['tf_rows.tif'] = list(vol8)
    tifffile.imwrite(path('ij.tif'), vol16, imagej=True)
    made['ij.tif'] = list(vol16)
    # ImageJ's own layout past 4 GB, in small: one directory, images=6.
    tifffile.imwrite(path('ij_one_ifd.tif'), vol16, imagej=True, truncate=True, byteorder='>')
    made['ij_one_ifd.tif'] = list(vol16)
    # A reduced-resolution copy after every page, as some microscopes store.
    with tifffile.TiffWriter(path('thumbs.tif')) as w:
        for page in vol8:
            w.write(page, photometric='minisblack')
            w.write(page[::3, ::3], photometric='minisblack', subfiletype=1)
    made['thumbs.tif'] = list(vol8)
    # tiffcp joining single files: every page keeps its own tags.
    singles = []
    for k, page in enumerate(vol16):
        singles.append(path('single%d.tif' % k))
        tifffile.imwrite(singles[-1], page)
    for name, codec in (('cp_none.tif', 'none'), ('cp_lzw.tif', 'lzw'), ('cp_lzw2.tif', 'lzw:2'),
                        ('cp_packbits.tif', 'packbits')):
        subprocess.run([TIFFCP, '-c', codec, '-r', '5'] + singles + [path(name)], check=True)
        made[name] = list(vol16)

    check(len(tifffile.TiffFile(path('ij_one_ifd.tif')).pages) == 1, 'ImageJ file: not one directory')
    for name, expected in made.items():
        # tifffile reads no LZW here: libtiff decodes tiffcp's pages for it.
        plain = path('plain_' + name)
        subprocess.run([TIFFCP, '-c', 'none', path(name), plain], check=True)
        with tifffile.TiffFile(plain if name.startswith('cp_') else path(name)) as f:
            decoded = [p.asarray() for p in f.pages if not (p.subfiletype & 1)]
            if name == 'ij_one_ifd.tif':
                decoded = list(f.series[0].asarray())
        check(len(decoded) == len(expected) and all(np.array_equal(a, b) for a, b in zip(decoded, expected)),
              '%s: tifffile does not read the pages written' % name)
        # Every page through shrinkvol, one voxel per block: the page as read.
        for env in ({}, {'SLICETOOLS_THREADS': '2'}):
            out = path('out_' + name)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            status, err = run('shrinkvol', [name, '-', '1', out], tmp, **env)
            check((status, err) == (0, ''), '%s %s: %r' % (name, env, (status, err)))
            got = [tifffile.imread(p) for p in outputs(out)]
            check(len(got) == len(decoded) and all(np.array_equal(a, b) for a, b in zip(got, decoded)),
                  '%s %s: pages differ from tifffile\'s' % (name, env))

    # blurvol and turnvol on a stack file and on its pages split into files.
    os.makedirs(path('split'))
    subprocess.run([TIFFSPLIT, path('cp_lzw2.tif'), path('split', 'p_')], check=True)
    for tool, args in (('blurvol', ['1.5', '100']), ('turnvol', ['+z', '-x', '+y']), ('turnvol', ['-y', '+z', '-x'])):
        runs = []
        for org_dir in ('cp_lzw2.tif', 'split'):
            out = path('out_%s_%s' % (tool, org_dir))
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            runs.append((run(tool, [org_dir, '-'] + args + [out], tmp), out))
        (file_run, file_out), (dir_run, dir_out) = runs
        check(file_run == dir_run == (0, ''), '%s %s: %r %r' % (tool, args, file_run, dir_run))
        file_bytes = [open(p, 'rb').read() for p in outputs(file_out)]
        dir_bytes = [open(p, 'rb').read() for p in outputs(dir_out)]
        check(file_bytes == dir_bytes and file_bytes, '%s %s: not the bytes of the split stack' % (tool, args))
        if tool == 'blurvol':
            check(sorted(os.listdir(file_out)) == ['cp_lzw2_%d.tif' % k for k in range(6)],
                  'blurvol names: %r' % sorted(os.listdir(file_out)))

    # The lines of a stack file's faults.
    data = bytearray(open(path('tf3d.tif'), 'rb').read())
    with tifffile.TiffFile(path('tf3d.tif')) as f:
        offsets = [p.offset for p in f.pages]
    # The last directory links back to the first.
    entries = int.from_bytes(data[offsets[-1]:offsets[-1] + 2], 'little')
    link = offsets[-1] + 2 + 12 * entries
    loop = bytearray(data)
    loop[link:link + 4] = offsets[0].to_bytes(4, 'little')
    open(path('loop.tif'), 'wb').write(bytes(loop))
    # The last page's strip claims fewer bytes than its rows hold.
    with tifffile.TiffFile(path('tf3d.tif')) as f:
        tag = f.pages[-1].tags['StripByteCounts']
        size = 2 if tag.dtype == 3 else 4
        short = bytearray(data)
        short[tag.valueoffset:tag.valueoffset + size] = (tag.value[0] - 1).to_bytes(size, 'little')
    open(path('short.tif'), 'wb').write(bytes(short))
    os.makedirs(path('o'))
    for args, line in ((['loop.tif', '-'], 'loop.tif : image file directories form a loop.\n'),
                       (['short.tif', '-'], 'short.tif (page 5) : too few codes.\n'),
                       (['tf3d.tif', 'list.txt'], 'tf3d.tif : a stack file as orgDir takes - as nameFile.\n'),
                       (['tf3d.tif', '--n'], 'tf3d.tif : a stack file as orgDir takes - as nameFile.\n')):
        for tool in ('shrinkvol', 'turnvol'):
            tail = ['1', 'o'] if tool == 'shrinkvol' else ['+x', '+y', '+z', 'o']
            check(run(tool, args + tail, tmp) == (1, line), '%s %s: %r' % (tool, args, run(tool, args + tail, tmp)))

exit_with_result()
