"""Bookkeeping for the table-driven checks: every failure names its cell, and a
check that could not run for want of a tool or package is reported as skipped
(exit status 77), never as passed."""
import importlib
import os
import shutil
import subprocess
import sys
import time

SKIP = 77


class Report:
    def __init__(self, title):
        self.title = title
        self.failures = []
        self.skipped = {}  # reason -> cells that could not run for it
        self.cells = 0
        self.started = time.monotonic()

    def check(self, cell, cond, what):
        if not cond:
            self.failures.append(f"{cell}: {what}")
            print(f"FAIL {cell}: {what}", flush=True)
        return cond

    def skip(self, cell, reason):
        cells = self.skipped.setdefault(reason, [])
        if cell not in cells:
            cells.append(cell)

    def finish(self):
        """Exit: 1 on any failure, else 77 when something could not run, else 0."""
        took = time.monotonic() - self.started
        for reason, cells in self.skipped.items():
            print(f"skipped checks in {len(cells)} cell(s): {reason} (e.g. {cells[0]})")
        short = len(set(c for cells in self.skipped.values() for c in cells))
        print(f"{self.title}: {self.cells} cells, {len(self.failures)} failure(s), "
              f"{short} not fully checked, {took:.1f} s")
        if self.failures:
            sys.exit(1)
        sys.exit(SKIP if self.skipped else 0)


def skip_now(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


def import_module(name, debian_package):
    """The module, or None and a printable reason."""
    try:
        return importlib.import_module(name), None
    except ImportError as e:
        return None, f"python module {name} missing ({debian_package}): {e}"


def require_modules(*pairs):
    """Import (module, Debian package) pairs the whole script cannot do without."""
    mods = []
    for name, package in pairs:
        mod, why = import_module(name, package)
        if mod is None:
            skip_now(why)
        mods.append(mod)
    return mods


def tool_reason(name, debian_package="libtiff-tools"):
    """None when the command-line tool is on PATH, else why a check cannot run."""
    if shutil.which(name):
        return None
    return f"{name} not installed ({debian_package})"


def program(var):
    """Path of one of our programs from the environment ctest gives, or None."""
    path = os.environ.get(var)
    return path if path and os.access(path, os.X_OK) else None


def require_programs(*names):
    paths = []
    for var in names:
        path = program(var)
        if path is None:
            skip_now(f"{var} not set or not executable (program not built)")
        paths.append(path)
    return paths


def differences(got, want):
    """'' when the two arrays are equal, else where and how they differ."""
    if got.shape != want.shape:
        return f"shape {got.shape}, {want.shape} expected"
    bad = [tuple(int(i) for i in at) for at in zip(*(got != want).nonzero())]
    if not bad:
        return ""
    return (f"{len(bad)} of {got.size} samples differ, first at {bad[0]}: "
            f"{got[bad[0]]} where {want[bad[0]]} was expected")


def built_programs(*names):
    """{name: path or None} of our programs; exits as skipped when none was built."""
    found = {name: program(name.upper()) for name in names}
    if not any(found.values()):
        skip_now(f"none of {', '.join(names)} built")
    return found


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout.decode("latin-1")
        self.err = proc.stderr.decode("latin-1")

    def __repr__(self):
        return f"status {self.status}, stdout {self.out[:300]!r}, stderr {self.err[:300]!r}"


def run(argv, cwd=None, stdin=b""):
    return Result(subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True, timeout=120))
