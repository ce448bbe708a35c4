"""The one harness of the end-to-end checks. Each script is a unittest module
whose cases derive from ToolCase and which ends with `checks.main()`; ctest
runs every case as a test of its own (tests/e2e/list_cases.py names them), so
a failure names its case and a case that cannot run (a program not built, a
Python module or command-line tool missing) is reported as skipped, never as
passed. The folders of the repository's generators (fuzz/make_seeds.py,
scripts/make_his.py, ...) and of the workflow (workflows/sizing.py) are on
the import path."""
import importlib
import os
import pty
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import tty
import unittest

SOURCE = os.environ['SLICE_SOURCE_DIR']
for folder in ('fuzz', 'scripts', 'workflows'):
    sys.path.insert(0, os.path.join(SOURCE, folder))

SKIPPED = 77

# The Debian package of each Python module or command a case may ask for.
DEBIAN_PACKAGE = {
    'numpy': 'python3-numpy',
    'tifffile': 'python3-tifffile',
    'PIL': 'python3-pil',
    'tiffcp': 'libtiff-tools',
    'tiffinfo': 'libtiff-tools',
    'tiffdump': 'libtiff-tools',
    'tiffsplit': 'libtiff-tools',
    'snakemake': 'snakemake',
}


def optional(name):
    """The Python module, or None when it is not installed: a script imports
    what its cases may need with this, and the cases that need it name it in
    `modules`, so they are skipped rather than the script failing to load."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def program_path(name):
    """The built program's path (ctest gives it in the variable of its name in
    capitals), or None."""
    path = os.environ.get(name.upper())
    return path if path and os.access(path, os.X_OK) else None


class ToolCase(unittest.TestCase):
    """A case that runs the built programs in a fresh temporary directory.

    programs: names of the programs the case runs, looked up as
        `self.program[name]`; modules: Python modules it needs; commands:
        command-line tools it needs. A missing one skips the case with the
        reason and the Debian package that brings it."""
    programs = ()
    modules = ()
    commands = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = []
        for name in cls.modules:
            if optional(name) is None:
                missing.append('Python module %s (%s)' % (name, DEBIAN_PACKAGE.get(name, 'Debian')))
        for name in cls.commands:
            if shutil.which(name) is None:
                missing.append('%s (%s)' % (name, DEBIAN_PACKAGE.get(name, 'Debian')))
        cls.program = {name: program_path(name) for name in cls.programs}
        missing += ['%s (not built)' % name for name, path in cls.program.items() if path is None]
        if missing:
            raise unittest.SkipTest('missing ' + ', '.join(missing))

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix='slice-e2e-')
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        """A path inside the case's temporary directory."""
        return os.path.join(self.tmp, *parts)

    def run_program(self, name, *args, cwd=None, **options):
        """One run of a built program in the case's directory (or `cwd`), its
        output captured; options go to subprocess.run (input, env, timeout,
        text, ...)."""
        options.setdefault('capture_output', True)
        options.setdefault('timeout', 120)
        return subprocess.run([self.program[name], *map(str, args)], cwd=cwd or self.tmp, **options)

    def outcome(self, name, *args, **options):
        """(status, stdout, stderr) of one run of a built program, the streams
        as text byte for byte (latin-1), ready to compare as one tuple."""
        r = self.run_program(name, *args, **options)
        return r.returncode, r.stdout.decode('latin-1'), r.stderr.decode('latin-1')

    def assertCatalogued(self, text, what=''):
        """`text` (a whole stream, str or bytes) is nothing but messages of
        the catalogue."""
        self.assertTrue(catalogued(text), '%s not in the catalogue: %r' % (what or 'output', text))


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


def project_version():
    """The version the build gives the programs, from the top CMakeLists.txt."""
    with open(os.path.join(SOURCE, 'CMakeLists.txt')) as f:
        return re.search(r'project\(slicetools VERSION ([0-9.]+)', f.read()).group(1)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


# --- what several scripts make, run or compare ---------------------------------

def phantom(directory, width, height, depth, bits=16, description=None):
    """A synthetic stack of `depth` slices in `directory`, from the build's
    generator; `description` goes into every slice."""
    os.makedirs(directory, exist_ok=True)
    generator = os.path.join(os.environ['SLICE_BUILD_DIR'], 'make_phantom')
    arguments = (width, height, depth, bits) + (() if description is None else (description,))
    subprocess.run([generator, directory, *map(str, arguments)], check=True, capture_output=True)


def write_stack(folder, slices, name='s%02d.tif', **options):
    """Slice z (a numpy array) as folder/<name % z> by tifffile, with
    `options` for its imwrite; returns the names in stack order."""
    import tifffile
    os.makedirs(folder, exist_ok=True)
    names = []
    for z, samples in enumerate(slices):
        names.append(name % z)
        tifffile.imwrite(os.path.join(folder, names[-1]), samples, **options)
    return names


def environment(**settings):
    """The environment of a run: the caller's without its SLICETOOLS_*
    settings (a developer's shell may hold some), plus `settings`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith('SLICETOOLS_')}
    env.update(settings)
    return env


def sanitized():
    """Whether the build under test is instrumented by a sanitizer, whose
    shadow memory no memory limit or measurement of the tools allows for."""
    cache = os.path.join(os.environ.get('SLICE_BUILD_DIR', ''), 'CMakeCache.txt')
    return os.path.exists(cache) and re.search(rb'^SLICE_SANITIZE(_THREAD)?:BOOL=ON$', read(cache),
                                               re.M) is not None


def limits(address_space=None, file_size=None, ignore_sigxfsz=False):
    """A preexec_fn that puts a child under resource limits (bytes): of its
    address space, of the size of a file it writes (and, with
    ignore_sigxfsz, without the signal that such a write raises)."""
    def apply():
        if ignore_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return apply


def run_measured(argv, cwd, env=None, preexec_fn=None):
    """Runs argv with standard output discarded; (status, standard error as
    text, the child's peak resident memory in bytes)."""
    p = subprocess.Popen(argv, cwd=cwd, env=env, preexec_fn=preexec_fn, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    err = p.stderr.read().decode(errors='replace')
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss * 1024


def on_terminal(argv, cwd, env=None, input=b'', both=False, raw=True, timeout=120):
    """Runs argv with standard error on a pseudo-terminal, standard output
    too with `both` (as in a terminal window) or else on a pipe; raw: no
    newline translation. Returns (status, standard output or None, every
    byte the terminal got, in order)."""
    master, slave = pty.openpty()
    if raw:
        tty.setraw(slave)
    seen = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last holder of the terminal closed it
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL if both else subprocess.PIPE,
                         stdout=slave if both else subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        if both:
            p.wait(timeout=timeout)
            out = None
        else:
            out, _ = p.communicate(input, timeout=timeout)
    finally:
        reader.join(timeout=30)
        os.close(master)
    return p.returncode, out, bytes(seen)


def files(directory):
    """Name -> bytes of every file in `directory` (not below it)."""
    return {n: read(os.path.join(directory, n)) for n in sorted(os.listdir(directory))}


def tree(directory, leave_out=('cmd-hst.log',)):
    """Relative path -> bytes of every file under `directory`, a link as the
    text it holds (not followed); names in `leave_out` are left out."""
    found = {}
    for base, _, names in os.walk(directory):
        for name in names:
            if name not in leave_out:
                path = os.path.join(base, name)
                found[os.path.relpath(path, directory)] = (
                    os.readlink(path) if os.path.islink(path) else read(path))
    return found


def fresh(path):
    """`path` as an empty directory."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def main():
    """Runs the calling script's cases: those named as arguments (`Class` or
    `Class.test_name`, as ctest gives them) or all of them. Exit status 1 on
    a failure, 77 when every case that ran was skipped, else 0."""
    program = unittest.main(module='__main__', exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(SKIPPED)
    sys.exit(0)
