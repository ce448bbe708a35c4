"""What the plain end-to-end checks share: the programs the build made, the
list of failures with its check, and the folders of the repository's
generators (fuzz/make_seeds.py, scripts/make_his.py) on the import path.
(The table-driven real-world checks keep their cells in realworld/harness.py.)"""
import os
import re
import subprocess
import sys

SOURCE = os.environ['SLICE_SOURCE_DIR']
for folder in ('fuzz', 'scripts'):
    sys.path.insert(0, os.path.join(SOURCE, folder))


def built_programs(names):
    """Name -> path of each of `names` that the build made (its path comes in
    the variable of its name in capitals); ends the check as skipped (77)
    when there is none."""
    tools = {name: os.environ.get(name.upper()) for name in names}
    tools = {name: path for name, path in tools.items() if path and os.path.exists(path)}
    if not tools:
        print('skipped: no program built')
        sys.exit(77)
    return tools


failures = []


_catalogue = None


def _catalogue_pattern():
    """One pattern for any run of the catalogue's messages, from the build's
    print_catalogue; a "{}" of a form stands for a value on one line."""
    global _catalogue
    if _catalogue is None:
        forms = subprocess.run([os.environ['SLICE_CATALOGUE']], capture_output=True, check=True).stdout
        alternatives = []
        for form in forms.decode('latin-1').split('\0')[:-1]:
            alternatives.append('[^\n]*?'.join(re.escape(piece) for piece in form.split('{}')))
        _catalogue = re.compile('(?:%s)*' % '|'.join(alternatives))
    return _catalogue


def catalogued(text):
    """Whether `text` (a whole stream as str or bytes) is nothing but
    messages of the catalogue."""
    if isinstance(text, bytes):
        text = text.decode('latin-1')
    return _catalogue_pattern().fullmatch(text) is not None


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)
    return cond


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def exit_with_result():
    sys.exit(1 if failures else 0)
