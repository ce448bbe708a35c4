"""The Python modules a script of ours needs, found or asked for by name.

    from python_needs import need
    np, tifffile = need('numpy', 'tifffile')

Debian installs numpy, tifffile, PIL and scipy for its own interpreter,
/usr/bin/python3. Another python3 first on PATH (pyenv, conda, a virtual
environment) does not see them: then the script runs again under
/usr/bin/python3 when that one has them, saying so in one line. Where no
interpreter has them, the script ends with one message naming the Debian
packages to install, instead of a traceback.
"""
import importlib
import os
import subprocess
import sys

SYSTEM_PYTHON = '/usr/bin/python3'
DEBIAN_PACKAGES = {'numpy': 'python3-numpy', 'tifffile': 'python3-tifffile', 'PIL': 'python3-pil',
                   'scipy': 'python3-scipy'}
# Set for the second run, so that a failing import there ends in the message.
_RETRIED = 'SLICE_PYTHON_NEEDS_RETRIED'


def _missing(names):
    missing = []
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return missing


def need(*names):
    """The modules named, imported; or this process ends (re-run under
    Debian's python3, or a message and status 1)."""
    missing = _missing(names)
    if not missing:
        return [importlib.import_module(n) for n in names] if len(names) > 1 else importlib.import_module(names[0])
    script = os.path.basename(sys.argv[0]) or 'this script'
    elsewhere = sys.executable != SYSTEM_PYTHON and os.access(SYSTEM_PYTHON, os.X_OK)
    if elsewhere and not os.environ.get(_RETRIED):
        probe = subprocess.run([SYSTEM_PYTHON, '-c', 'import ' + ', '.join(names)], capture_output=True)
        if probe.returncode == 0:
            print('%s: %s has no %s; running again under %s, which has them' % (script, sys.executable, ', '.join(missing),
                                                                   SYSTEM_PYTHON), file=sys.stderr)
            sys.stderr.flush()
            os.environ[_RETRIED] = '1'
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    packages = ' '.join(DEBIAN_PACKAGES.get(n, 'python3-' + n.lower()) for n in names)
    lines = ['%s: needs the Python modules %s; %s has no %s.' % (script, ', '.join(names), sys.executable,
                                                                 ', '.join(missing)),
             'On Debian or Ubuntu: sudo apt install %s' % packages]
    if sys.executable != SYSTEM_PYTHON:
        lines.append('then run it with %s (Debian installs them for that one).' % SYSTEM_PYTHON)
    sys.exit('\n'.join(lines))
