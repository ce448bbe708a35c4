"""Numbered slice names without zero padding, listed with "-": every stack
tool says once, in the warning form, that the names sort differently as
numbers and that --n orders them, and goes on in text order (the documented
output). With --n, or with padded names, not a byte more on standard error,
and the outputs are those of the padded stack."""
import os
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ['SLICE_BUILD_DIR']
TOOLS = {name: os.environ.get(name.upper()) for name in ('blurvol', 'turnvol', 'shrinkvol')}
PHANTOM = os.path.join(BUILD, 'make_phantom')
if not os.access(PHANTOM, os.X_OK) or not all(TOOLS.values()):
    print('SKIP: the stack tools or make_phantom not built')
    sys.exit(77)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def run(argv, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    p = subprocess.run(argv, cwd=cwd, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def outputs(directory):
    return {n: open(os.path.join(directory, n), 'rb').read() for n in sorted(os.listdir(directory))}


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# Each tool's arguments after orgDir and nameFile; a volume through each
# keeps the slice order visible in its outputs.
ARGS = {'shrinkvol': ['1', 'out'], 'blurvol': ['1', '100', 'out'], 'turnvol': ['+x', '+z', '+y', 'out']}
WARNING = b'%s : names sort differently as numbers; --n orders them by number (warning).\n'

with tempfile.TemporaryDirectory() as tmp:
    padded = os.path.join(tmp, 'padded')
    os.makedirs(padded)
    subprocess.run([PHANTOM, padded, '24', '16', '12', '16'], check=True, capture_output=True)
    # The same slices as s1.tif .. s12.tif: as text s1, s10, s11, s12, s2, ...
    unpadded = os.path.join(tmp, 'scan')
    os.makedirs(unpadded)
    for z, name in enumerate(sorted(os.listdir(padded))):
        shutil.copy(os.path.join(padded, name), os.path.join(unpadded, 's%d.tif' % (z + 1)))
    text_order = sorted(os.listdir(unpadded))
    check(text_order[:3] == ['s1.tif', 's10.tif', 's11.tif'], 'text order %r' % text_order)

    for tool, args in ARGS.items():
        out = os.path.join(tmp, 'out')
        fresh(out)
        status, _, err = run([TOOLS[tool], 'padded', '-'] + args, tmp)
        check((status, err) == (0, b''), '%s on padded names, "-": %d %r' % (tool, status, err))
        expected = outputs(out)

        fresh(out)
        status, _, err = run([TOOLS[tool], 'scan', '--n'] + args, tmp)
        check((status, err) == (0, b''), '%s on unpadded names, "--n": %d %r' % (tool, status, err))
        got = outputs(out)
        if tool == 'blurvol':  # output names are the input names
            got = {'slice_%03d.tif' % (int(n[1:-4]) - 1): v for n, v in got.items()}
        check(got == expected, '%s --n: outputs differ from the padded stack' % tool)

        fresh(out)
        status, _, err = run([TOOLS[tool], 'scan', '-'] + args, tmp)
        check((status, err) == (0, WARNING % b'scan'), '%s on unpadded names, "-": %d %r' % (tool, status, err))
        check(os.path.exists(os.path.join(tmp, 'cmd-hst.log')), '%s: the warned run is not logged' % tool)
        if tool == 'shrinkvol':
            # Text order, as documented: output slice 1 is input s10.
            scrambled = outputs(out)
            check(scrambled['01.tif'] == expected['09.tif'] and scrambled['00.tif'] == expected['00.tif'],
                  'shrinkvol "-": not in text order')

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('unpadded names: one warning with "-", none with --n or padded names')
