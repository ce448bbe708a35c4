"""The Snakemake workflow of workflows/ with the local executor.

Three generated stacks, two steps each, the second step reading the first
one's output. A first run with one bad line must fail that job alone, leaving
no slice of it; with the line mended, a run must make that job alone. Every
output must equal, file for file and byte for byte, what
direct runs of the tools give; each stack's working directory must hold its own
cmd-hst.log with its two command lines in order. Then one output is deleted:
a rerun must make that job alone, and a third run nothing. The memory each job
asks for must cover what the direct run really used (release build only; the
sanitizers' shadow memory is not the tools').
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ["SLICE_SOURCE_DIR"]
BUILD = os.environ["SLICE_BUILD_DIR"]
TOOLS = {name: os.environ[name.upper()] for name in ("blurvol", "turnvol", "shrinkvol") if name.upper() in os.environ}
SNAKEMAKE = shutil.which("snakemake")
if SNAKEMAKE is None:
    print("skipped: snakemake is not installed (Debian package snakemake)")
    sys.exit(77)
if len(TOOLS) < 3:
    print("skipped: the build lacks a stack tool")
    sys.exit(77)

sys.path.insert(0, os.path.join(SOURCE, "workflows"))
import sizing  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# stack, its size (W H N bits), then two steps: (step, tool, args) each.
STACKS = [
    ("ct1", "40 30 12 16", [("shrink", "shrinkvol", "2"), ("blur", "blurvol", "1.5 100")]),
    ("ct2", "33 20 9 8", [("reslice", "turnvol", "+x +z +y"), ("shrink", "shrinkvol", "2 1 3")]),
    ("em3", "96 72 20 12", [("blur", "blurvol", "2.0"), ("reslice", "turnvol", "-y +x +z")]),
]


def snakemake(tmp, *extra):
    cmd = [SNAKEMAKE, "-s", os.path.join(SOURCE, "workflows", "Snakefile"), "--cores", "2",
           "--config", "stacks=stacks.tsv", "workdirs=history", "bindir=bin", *extra]
    return subprocess.run(cmd, cwd=tmp, capture_output=True, text=True)


def files_of(directory):
    return {name: open(os.path.join(directory, name), "rb").read() for name in sorted(os.listdir(directory))}


def mtimes(tmp, rows):
    return {r[6]: {n: os.stat(os.path.join(tmp, r[6], n)).st_mtime_ns for n in os.listdir(os.path.join(tmp, r[6]))}
            for r in rows}


def log_lines(path):
    with open(path) as f:
        return f.read().splitlines()


sanitized = "SLICE_SANITIZE:BOOL=ON" in open(os.path.join(BUILD, "CMakeCache.txt")).read()

with tempfile.TemporaryDirectory() as tmp:
    os.mkdir(os.path.join(tmp, "bin"))
    for name, path in TOOLS.items():
        os.symlink(path, os.path.join(tmp, "bin", name))
    rows = []  # stack, step, input, names, tool, args, output
    for stack, size, steps in STACKS:
        raw = os.path.join("raw", stack)
        os.makedirs(os.path.join(tmp, raw))
        subprocess.run([os.path.join(BUILD, "make_phantom"), os.path.join(tmp, raw), *size.split()], check=True)
        source = raw
        for step, tool, args in steps:
            output = os.path.join("results", stack, step)
            rows.append((stack, step, source, "-", tool, args, output))
            source = output

    def write_table(table_rows):
        with open(os.path.join(tmp, "stacks.tsv"), "w") as f:
            f.write("# the stacks of this test\nstack\tstep\tinput\tnames\ttool\targs\toutput\n")
            f.writelines("\t".join(r) + "\n" for r in table_rows)

    # First a table with one bad line: that job fails, the others finish.
    bad = 3
    write_table(rows[:bad] + [rows[bad][:5] + ("0",) + rows[bad][6:]] + rows[bad + 1:])
    failed = snakemake(tmp, "--keep-going")
    check(failed.returncode != 0, "a run with a failing job fails")
    failed_dir = os.path.join(tmp, rows[bad][6])
    check(not os.path.isdir(failed_dir) or not os.listdir(failed_dir), "the failed job left no slice")
    with open(os.path.join(tmp, "history", rows[bad][0], rows[bad][1] + ".log")) as f:
        check(f.read() == "bad block size.\n", "the failed job's log holds the tool's message")
    check(f"{rows[bad][0]} {rows[bad][1]}: bad block size.\n" in failed.stderr,
          "Snakemake's output shows the failed job's message")
    done = {r[6]: mtimes(tmp, [r])[r[6]] for r in rows if r is not rows[bad]}
    check(all(done.values()), "the other jobs finished")

    # With the line mended, only the failed job runs.
    write_table(rows)
    first = snakemake(tmp)
    if first.returncode != 0:
        print(f"FAIL: run after the mend: status {first.returncode}\n{first.stderr[-3000:]}")
        sys.exit(1)
    check(all(mtimes(tmp, [r])[r[6]] == done[r[6]] for r in rows if r is not rows[bad]),
          "the run after the mend made only the failed job")

    # Direct runs, each stack in its own working directory, with peak memory.
    direct = os.path.join(tmp, "direct")
    expected_logs = {}
    for stack, step, source, names, tool, args, output in rows:
        workdir = os.path.join(direct, "history", stack)
        os.makedirs(workdir, exist_ok=True)
        os.makedirs(os.path.join(direct, output))
        source_dir = os.path.join(tmp, source) if source.startswith("raw") else os.path.join(direct, source)
        argv = [TOOLS[tool], source_dir, names, *args.split(), os.path.join(direct, output)]
        proc = subprocess.Popen(argv, cwd=workdir)
        _, status, usage = os.wait4(proc.pid, 0)
        check(os.waitstatus_to_exitcode(status) == 0, f"direct run {argv}: status {status}")
        # The workflow derives a later step's extents from the earlier step's
        # arguments, and asks for memory from the extents.
        source_extents = sizing.stack_extents(source_dir, names)
        check(sizing.output_extents(tool, args.split(), source_extents) == sizing.stack_extents(
            os.path.join(direct, output)), f"{output}: extents derived from {tool} {args}")
        asked_kib = 1024 * sizing.job_mem_mb(tool, source_extents, args.split())
        check(sanitized or usage.ru_maxrss <= asked_kib,
              f"{output}: {tool} used {usage.ru_maxrss} KiB, the job asks for {asked_kib} KiB")
        expected_logs.setdefault(stack, []).append(
            " ".join([os.path.join(tmp, "bin", tool), os.path.join(tmp, source), names, *args.split(),
                      os.path.join(tmp, output)]) + " ")
        produced = files_of(os.path.join(tmp, output))
        wanted = files_of(os.path.join(direct, output))
        check(len(wanted) > 0, f"{output}: the direct run wrote slices")
        check(produced.keys() == wanted.keys(), f"{output}: names {sorted(produced)} != {sorted(wanted)}")
        check(all(produced.get(n) == data for n, data in wanted.items()), f"{output}: bytes differ from the direct run")

    for stack, lines in expected_logs.items():
        log = os.path.join(tmp, "history", stack, "cmd-hst.log")
        check(os.path.exists(log) and log_lines(log) == lines, f"{stack}: cmd-hst.log holds its two steps in order")

    # Delete the last output of one stack: only that job runs again.
    before = mtimes(tmp, rows)
    gone = rows[3][6]
    shutil.rmtree(os.path.join(tmp, gone))
    second = snakemake(tmp)
    check(second.returncode == 0, f"rerun: status {second.returncode}\n{second.stderr[-3000:]}")
    after = mtimes(tmp, rows)
    for r in rows:
        if r[6] != gone:
            check(after[r[6]] == before[r[6]], f"rerun left {r[6]} untouched")
    check(files_of(os.path.join(tmp, gone)) == files_of(os.path.join(direct, gone)), f"rerun remade {gone} as before")
    for stack, lines in expected_logs.items():
        log = log_lines(os.path.join(tmp, "history", stack, "cmd-hst.log"))
        wanted = lines + [lines[1]] if stack == rows[3][0] else lines
        check(log == wanted, f"{stack}: after the rerun cmd-hst.log is {log}")

    third = snakemake(tmp)
    check(third.returncode == 0 and "Nothing to be done" in third.stdout + third.stderr, "third run has nothing to do")
    check(mtimes(tmp, rows) == after, "third run touched no output")

    # A raw slice replaced by a corrected (different) copy: that stack's two
    # jobs run again, and only they.
    raw = os.path.join(tmp, rows[0][2])
    first_slice, second_slice = sorted(os.listdir(raw))[:2]
    shutil.copy(os.path.join(raw, second_slice), os.path.join(raw, first_slice + ".new"))
    os.replace(os.path.join(raw, first_slice + ".new"), os.path.join(raw, first_slice))
    fourth = snakemake(tmp)
    check(fourth.returncode == 0, f"run after a replaced slice: status {fourth.returncode}\n{fourth.stderr[-3000:]}")
    remade = mtimes(tmp, rows)
    for r in rows:
        check((remade[r[6]] != after[r[6]]) == (r[0] == rows[0][0]),
              f"after a slice of {rows[0][0]} was replaced, {r[6]} was {'' if r[0] == rows[0][0] else 'not '}remade")

    # A bindir without the programs fails before any job, in one line; so
    # does an empty bindir when the programs are not on PATH.
    for setting, line in [("bindir=nowhere", "bindir nowhere: no program "),
                          ("bindir=", "is not on PATH: install the slicetools package or set bindir")]:
        wrong = subprocess.run(
            [SNAKEMAKE, "-s", os.path.join(SOURCE, "workflows", "Snakefile"), "--cores", "1", "-n",
             "--config", "stacks=stacks.tsv", setting],
            cwd=tmp, capture_output=True, text=True, env=dict(os.environ, PATH=os.path.join(tmp, "bin-none")))
        said = [text for text in (wrong.stdout + wrong.stderr).splitlines() if line in text]
        check(wrong.returncode != 0 and len(said) == 1, f"{setting}: fails at the plan with one line: {wrong.stderr[-2000:]}")
        check("rule " not in wrong.stdout, f"{setting}: no job is planned")

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("workflow: a failed job alone fails, shows its message and is remade alone; 6 jobs match the direct runs; "
      "a rerun remade only the deleted output; a replaced slice remade its stack; a wrong bindir fails at the plan")
