"""The Python scripts that need numpy, tifffile, PIL or scipy ask for them
through scripts/python_needs.py: under a python3 that lacks them (one first
on PATH, here a virtual environment without Debian's packages) a script runs
again under /usr/bin/python3 when that one has them; where none has them it
ends with one message naming the Debian packages, never a traceback."""
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.environ['SLICE_SOURCE_DIR']
SYSTEM = '/usr/bin/python3'
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def has(python, module):
    return subprocess.run([python, '-c', 'import ' + module], capture_output=True).returncode == 0


# Every script of ours that imports one of these modules goes through need().
scripts = [os.path.join(d, n) for d in ('scripts', 'bench') for n in sorted(os.listdir(os.path.join(SOURCE, d)))
           if n.endswith('.py')]
direct = re.compile(r'^(import (numpy|tifffile|scipy|PIL)\b|from (numpy|tifffile|scipy|PIL)\b)', re.M)
for script in scripts:
    text = open(os.path.join(SOURCE, script)).read()
    for m in direct.finditer(text):
        # An import after need() has found the module is fine.
        check('need(' in text[:m.start()], '%s imports %s before need()' % (script, m.group(2) or m.group(3)))

if not os.access(SYSTEM, os.X_OK) or not has(SYSTEM, 'numpy') or not has(SYSTEM, 'PIL'):
    print('SKIP: %s without numpy or PIL' % SYSTEM)
    sys.exit(77)

with tempfile.TemporaryDirectory() as tmp:
    # A python3 first on PATH that does not see Debian's packages.
    venv = os.path.join(tmp, 'venv')
    os.makedirs(os.path.join(venv, 'bin'))
    os.symlink(SYSTEM, os.path.join(venv, 'bin', 'python3'))
    with open(os.path.join(venv, 'pyvenv.cfg'), 'w') as f:
        f.write('home = /usr/bin\ninclude-system-site-packages = false\n')
    env = dict(os.environ, PATH=os.path.join(venv, 'bin') + os.pathsep + os.environ.get('PATH', ''))
    env.pop('SLICE_PYTHON_NEEDS_RETRIED', None)
    other = os.path.join(venv, 'bin', 'python3')
    if has(other, 'numpy'):
        print('SKIP: a virtual environment here still sees numpy')
        sys.exit(77)

    # As the README says: python3 scripts/make_pictures.py (no demo output here).
    p = subprocess.run(['python3', os.path.join(SOURCE, 'scripts', 'make_pictures.py'), os.path.join(tmp, 'none'),
                        tmp], env=env, capture_output=True, text=True, timeout=60)
    check(p.returncode == 1 and 'Traceback' not in p.stderr, 'make_pictures under the other python3: %r' % p.stderr)
    check(p.stderr.startswith('make_pictures.py: %s has no numpy, PIL; running again under %s, which has them\n'
                              % (other, SYSTEM)), 'no word of the second run: %r' % p.stderr)
    check('run scripts/demo first' in p.stderr, 'make_pictures did not run its own check: %r' % p.stderr)

    # A module no interpreter has: one message with the packages, status 1.
    driver = os.path.join(tmp, 'needs_much.py')
    with open(driver, 'w') as f:
        f.write('import sys\nsys.path.insert(0, %r)\nfrom python_needs import need\n'
                'need("numpy", "tifffile", "no_such_module_here")\nprint("ran")\n' % os.path.join(SOURCE, 'scripts'))
    p = subprocess.run(['python3', driver], env=env, capture_output=True, text=True, timeout=60)
    check(p.returncode == 1 and p.stdout == '', 'missing everywhere: %d %r' % (p.returncode, p.stdout))
    check(p.stderr == 'needs_much.py: needs the Python modules numpy, tifffile, no_such_module_here; %s has no '
                      'numpy, tifffile, no_such_module_here.\nOn Debian or Ubuntu: sudo apt install python3-numpy '
                      'python3-tifffile python3-no_such_module_here\nthen run it with %s (Debian installs them for '
                      'that one).\n' % (other, SYSTEM), 'message: %r' % p.stderr)
    # Under Debian's own python3 the message leaves out the last line.
    p = subprocess.run([SYSTEM, driver], capture_output=True, text=True, timeout=60)
    check(p.returncode == 1 and p.stderr.count('\n') == 2 and 'apt install' in p.stderr, 'system: %r' % p.stderr)

if failures:
    print('%d failure(s)' % len(failures))
    sys.exit(1)
print('python scripts: modules found, or the packages named')
