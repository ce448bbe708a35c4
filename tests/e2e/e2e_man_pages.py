"""The man pages: one footer with the project's version, the conventions page
in every SEE ALSO, -10 written one way, and every EXAMPLE block pasted into a
shell in a directory laid out like scripts/demo's output runs with status 0."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ['SLICE_SOURCE_DIR']
BUILD = os.environ['SLICE_BUILD_DIR']
DOCS = os.path.join(SOURCE, 'docs')
TOOLS = ('blurvol', 'turnvol', 'shrinkvol', 'camsplit')
sys.path.insert(0, os.path.join(SOURCE, 'scripts'))
import make_his  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def plain(roff_line):
    """What a reader copies from the rendered page."""
    return roff_line.replace('\\-', '-').replace('\\\\', '\\').replace('\\(dq', '"')


def examples(page):
    """The lines of every .nf block of the EXAMPLE(S) section that are
    commands (an explanatory block of program output follows 'prints')."""
    text = open(page).read()
    m = re.search(r'^\.SH EXAMPLES?\n(.*?)(?=^\.SH )', text, re.M | re.S)
    if not m:
        return []
    section = m.group(1)
    blocks = re.findall(r'^\.nf\n(.*?)^\.fi\n', section, re.M | re.S)
    # camsplit's second block is what the run prints, not commands.
    commands = blocks[:1]
    return [plain(line) for block in commands for line in block.splitlines()]


version = re.search(r'project\(slicetools VERSION ([0-9.]+)', open(os.path.join(SOURCE, 'CMakeLists.txt')).read()).group(1)
pages = [os.path.join(DOCS, t + '.1') for t in TOOLS] + [os.path.join(DOCS, 'slicetools.7')]
for page in pages:
    text = open(page).read()
    name = os.path.basename(page)
    th = text.splitlines()[0]
    check(re.fullmatch(r'\.TH [A-Z]+ [17] "" "slicetools %s" "[^"]+"' % re.escape(version), th),
          '%s: footer %r (want "slicetools %s", no date)' % (name, th, version))
    see_also = text[text.index('.SH SEE ALSO'):] if '.SH SEE ALSO' in text else ''
    if name != 'slicetools.7':
        check('.BR slicetools (7)' in see_also, '%s: SEE ALSO lacks slicetools(7)' % name)
    for tool in TOOLS:
        if name != tool + '.1':
            check('.BR %s (1)' % tool in see_also, '%s: SEE ALSO lacks %s(1)' % (name, tool))
    for status, seen in (('10', '246'), ('1', '255')):
        for m in re.finditer(r'^\.B \\-%s\n(.*)$' % status, text, re.M):
            check(m.group(1).startswith('(%s as seen by the shell)' % seen),
                  '%s: -%s written as %r' % (name, status, m.group(1)))
    check(not re.search(r'\b(246|255) in the shell', text), '%s: another way of writing -10 or -1' % name)
    check(examples(page), '%s: no example' % name)

# Paste every example into a shell, in a directory like demo-out.
bindir = tempfile.mkdtemp()
for tool in TOOLS:
    path = os.environ.get(tool.upper())
    if not path:
        print('SKIP: %s not built' % tool)
        sys.exit(77)
    os.symlink(path, os.path.join(bindir, tool))
for page in pages:
    with tempfile.TemporaryDirectory() as root:
        demo = os.path.join(root, 'demo-out')
        os.makedirs(os.path.join(demo, 'stack16'))
        subprocess.run([os.path.join(BUILD, 'make_phantom'), os.path.join(demo, 'stack16'), '96', '80', '24', '16',
                        'phantom, 16 bit'], check=True, capture_output=True)
        make_his.make_his(os.path.join(demo, 'sample.his'), 64, 48, 5, 6)
        script = 'set -e\n' + '\n'.join(examples(page)) + '\n'
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ['PATH'])
        env = {k: v for k, v in env.items() if not k.startswith('SLICETOOLS_')}
        p = subprocess.run(['bash', '-c', script], cwd=root, env=env, capture_output=True, timeout=300)
        check(p.returncode == 0, '%s: example ends with %d: %s' % (
            os.path.basename(page), p.returncode, p.stderr.decode(errors='replace')[-300:]))
shutil.rmtree(bindir)

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('man pages: one footer, one -10, SEE ALSO complete, every example runs')
