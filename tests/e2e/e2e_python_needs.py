"""The Python scripts that need numpy, tifffile, PIL or scipy ask for them
through scripts/python_needs.py: under a python3 that lacks them (one first
on PATH, here a virtual environment without Debian's packages) a script runs
again under /usr/bin/python3 when that one has them; where none has them it
ends with one message naming the Debian packages, never a traceback."""
import os
import re
import subprocess

import checks

SYSTEM = '/usr/bin/python3'


def has(python, module):
    return subprocess.run([python, '-c', 'import ' + module], capture_output=True).returncode == 0


class ImportsAsked(checks.ToolCase):
    def test_modules_imported_after_need(self):
        # Every script of ours that imports one of these modules goes through need().
        direct = re.compile(r'^(import (numpy|tifffile|scipy|PIL)\b|from (numpy|tifffile|scipy|PIL)\b)', re.M)
        for folder in ('scripts', 'bench'):
            for name in sorted(os.listdir(os.path.join(checks.SOURCE, folder))):
                if not name.endswith('.py'):
                    continue
                script = os.path.join(folder, name)
                with open(os.path.join(checks.SOURCE, script)) as f:
                    text = f.read()
                for m in direct.finditer(text):
                    # An import after need() has found the module is fine.
                    with self.subTest(script=script, module=m.group(2) or m.group(3)):
                        self.assertIn('need(', text[:m.start()])


class AnotherPython(checks.ToolCase):
    """A python3 first on PATH that does not see Debian's packages."""

    def setUp(self):
        super().setUp()
        if not os.access(SYSTEM, os.X_OK) or not has(SYSTEM, 'numpy') or not has(SYSTEM, 'PIL'):
            self.skipTest('%s without numpy or PIL' % SYSTEM)
        venv = self.path('venv')
        os.makedirs(os.path.join(venv, 'bin'))
        os.symlink(SYSTEM, os.path.join(venv, 'bin', 'python3'))
        checks.write(os.path.join(venv, 'pyvenv.cfg'), b'home = /usr/bin\ninclude-system-site-packages = false\n')
        self.env = dict(os.environ, PATH=os.path.join(venv, 'bin') + os.pathsep + os.environ.get('PATH', ''))
        self.env.pop('SLICE_PYTHON_NEEDS_RETRIED', None)
        self.other = os.path.join(venv, 'bin', 'python3')
        if has(self.other, 'numpy'):
            self.skipTest('a virtual environment here still sees numpy')
        # A module no interpreter has.
        self.driver = self.path('needs_much.py')
        checks.write(self.driver, ('import sys\nsys.path.insert(0, %r)\nfrom python_needs import need\n'
                                   'need("numpy", "tifffile", "no_such_module_here")\nprint("ran")\n'
                                   % os.path.join(checks.SOURCE, 'scripts')).encode())

    def test_runs_again_under_debian_python(self):
        # As the README says: python3 scripts/make_pictures.py (no demo output here).
        p = subprocess.run(['python3', os.path.join(checks.SOURCE, 'scripts', 'make_pictures.py'), self.path('none'),
                            self.tmp], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertNotIn('Traceback', p.stderr)
        self.assertTrue(p.stderr.startswith('make_pictures.py: %s has no numpy, PIL; running again under %s, which '
                                            'has them\n' % (self.other, SYSTEM)), 'no word of the second run: %r'
                        % p.stderr)
        self.assertIn('run scripts/demo first', p.stderr, 'make_pictures did not run its own check')

    def test_missing_everywhere_names_the_packages(self):
        # One message with the packages, status 1.
        p = subprocess.run(['python3', self.driver], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (
            1, '', 'needs_much.py: needs the Python modules numpy, tifffile, no_such_module_here; %s has no '
                   'numpy, tifffile, no_such_module_here.\nOn Debian or Ubuntu: sudo apt install python3-numpy '
                   'python3-tifffile python3-no_such_module_here\nthen run it with %s (Debian installs them for '
                   'that one).\n' % (self.other, SYSTEM)))

    def test_under_debian_python_no_other_python_named(self):
        # Under Debian's own python3 the message leaves out the last line.
        p = subprocess.run([SYSTEM, self.driver], capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr.count('\n')), (1, 2), p.stderr)
        self.assertIn('apt install', p.stderr)


checks.main()
