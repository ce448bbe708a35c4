"""The workflow on the Slurm cluster that slurm_workflow.sh started.

Run as docs/cluster.md tells a user: the shipped profile, a copy of the
shipped config.yaml with bindir set (here to the build directory), no USER in
the environment, and --set-resources giving em3's job less memory than its
tool's in-memory need. A partition or an account that the cluster lacks stops
the run before any job. Then:

1. One slice of ct2 is cut short and one of em3 is a wrong copy: ct2's first
   job fails with the tool's message (in its log and in Snakemake's output),
   its second never starts, ct1 and em3 finish; em3's job runs bounded (the
   same tool run with its share of memory and no budget is ended by Slurm).
   Every job is a Slurm job with the memory the sizing gives.
2. Both slices mended (replaced by corrected copies): both stacks are made
   again, and em3's job is cancelled with scancel while its tool runs.
3. Snakemake is lost with its terminal (SIGHUP) while em3's job runs: the job
   goes on in Slurm; as the docs say, it is found with squeue and cancelled,
   and the directory unlocked.
4. A rerun makes em3's job and nothing else.

Every output equals a direct run of the tools, byte for byte.

    check_slurm_workflow.py SOURCE_DIR BUILD_DIR WORK_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SOURCE, BUILD, WORK = sys.argv[1:4]
SNAKEMAKE = shutil.which("snakemake")
TOOLS = {t: os.path.join(BUILD, t, t) for t in ("blurvol", "turnvol", "shrinkvol")}
sys.path.insert(0, os.path.join(SOURCE, "workflows"))
import sizing  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def say(what):
    print(f"slurm: {what}", flush=True)


# stack, size (W H N bits), its steps (step, tool, args)
STACKS = [
    ("ct1", "40 30 12 16", [("shrink", "shrinkvol", "2"), ("blur", "blurvol", "1.5 100")]),
    ("ct2", "33 20 9 8", [("reslice", "turnvol", "+x +z +y"), ("shrink", "shrinkvol", "2 1 3")]),
    # 600 x 600 pads to 1024 x 1024: blurvol holds 8 x 28 x 1024 x 1024 bytes
    # (224 MiB) in memory, more than its job's limit leaves once Snakemake
    # runs beside it.
    ("em3", "600 600 28 8", [("blur", "blurvol", "2.0")]),
]
BOUNDED_RULE, BOUNDED_SHARE_MIB = "blur_em3", 48

os.makedirs(WORK)
rows = []  # stack, step, input, names, tool, args, output
for stack, size, steps in STACKS:
    raw = os.path.join("raw", stack)
    os.makedirs(os.path.join(WORK, raw))
    subprocess.run([os.path.join(BUILD, "make_phantom"), os.path.join(WORK, raw), *size.split()],
                   check=True, stdout=subprocess.DEVNULL)
    source = raw
    for step, tool, args in steps:
        output = os.path.join("results", stack, step)
        rows.append((stack, step, source, "-", tool, args, output))
        source = output
rule_of = {f"{r[1]}_{r[0]}": r for r in rows}

with open(os.path.join(WORK, "stacks.tsv"), "w") as f:
    f.write("stack\tstep\tinput\tnames\ttool\targs\toutput\n")
    f.writelines("\t".join(r) + "\n" for r in rows)
# The shipped settings with the one per-site change this cluster needs.
with open(os.path.join(SOURCE, "workflows", "config.yaml")) as f:
    settings = f.read()
check('bindir: ""' in settings, "the shipped config.yaml has an empty bindir")
with open(os.path.join(WORK, "config.yaml"), "w") as f:
    f.write(settings.replace('bindir: ""', f"bindir: {BUILD}"))


def direct(argv, cwd):
    os.makedirs(cwd, exist_ok=True)
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True)


def files_of(directory):
    if not os.path.isdir(directory):
        return {}
    return {n: open(os.path.join(directory, n), "rb").read() for n in sorted(os.listdir(directory))}


def mtimes(output):
    d = os.path.join(WORK, output)
    return {n: os.stat(os.path.join(d, n)).st_mtime_ns for n in os.listdir(d)}


# What the direct runs give, from the intact stacks.
EXPECTED = {}
for stack, step, source, names, tool, args, output in rows:
    src = os.path.join(WORK, source) if source.startswith("raw") else os.path.join(WORK, "direct", source)
    out = os.path.join(WORK, "direct", output)
    os.makedirs(out)
    run = direct([TOOLS[tool], src, names, *args.split(), out], os.path.join(WORK, "direct", "history", stack))
    check(run.returncode == 0, f"direct run of {stack} {step}: {run.stderr}")
    EXPECTED[output] = files_of(out)

# The memory each job asks for: the tool's need plus Snakemake inside the job,
# which holds every slice name the table declares (inputs and outputs).
declared = 0
asked = {}
for stack, step, source, names, tool, args, output in rows:
    src = os.path.join(WORK, source) if source.startswith("raw") else os.path.join(WORK, "direct", source)
    declared += len(os.listdir(src)) + len(EXPECTED[output])
    asked[f"{step}_{stack}"] = sizing.job_mem_mb(tool, sizing.stack_extents(src), args.split())
in_job = sizing.in_job_mib(declared)
asked = {rule: mem + in_job for rule, mem in asked.items()}
bounded_mem = in_job + BOUNDED_SHARE_MIB
asked[BOUNDED_RULE] = bounded_mem
check(sizing.model_bytes("blurvol", (600, 600, 28)) > (BOUNDED_SHARE_MIB + in_job // 2) << 20,
      "em3's in-memory need is above what its job leaves for it")

# em3's first slice is a copy of its second (a wrong slice, to be mended later).
em3_dir = os.path.join(WORK, "raw", "em3")
em3_slice = os.path.join(em3_dir, sorted(os.listdir(em3_dir))[0])
em3_good = os.path.join(WORK, "em3-good.tif")
shutil.copy(em3_slice, em3_good)
shutil.copy(os.path.join(em3_dir, sorted(os.listdir(em3_dir))[1]), em3_slice)

# ct2's fifth slice cut short, its good copy kept.
bad_slice = os.path.join(WORK, "raw", "ct2", sorted(os.listdir(os.path.join(WORK, "raw", "ct2")))[4])
good_copy = os.path.join(WORK, "good.tif")
shutil.copy(bad_slice, good_copy)
with open(bad_slice, "r+b") as f:
    f.truncate(os.path.getsize(bad_slice) // 2)
row = rule_of["reslice_ct2"]
expected_fault = direct([TOOLS["turnvol"], os.path.join(WORK, row[2]), "-", *row[5].split(),
                         os.path.join(WORK, "scratch-out")], os.path.join(WORK, "scratch-history"))
check(expected_fault.returncode == 1 and expected_fault.stderr.count("\n") == 1,
      f"turnvol on the cut slice fails with one line: {expected_fault.stderr!r}")
shutil.rmtree(os.path.join(WORK, "scratch-out"), ignore_errors=True)

ENV = {k: v for k, v in os.environ.items() if k not in ("USER", "LOGNAME")}
# The user's command line; --set-resources is the documented way to ask for
# less memory than the sizing gives.
COMMAND = [SNAKEMAKE, "-s", os.path.join(SOURCE, "workflows", "Snakefile"), "--configfile", "config.yaml",
           "--profile", os.path.join(SOURCE, "workflows", "profiles", "slurm"),
           "--set-resources", f"{BOUNDED_RULE}:mem_mb={bounded_mem}"]
RUNNING = []  # snakemake processes started in the background, ended at exit


def snakemake(*extra, timeout=300):
    started = time.monotonic()
    proc = subprocess.run(COMMAND + list(extra), cwd=WORK, env=ENV, capture_output=True, text=True, timeout=timeout)
    return proc, time.monotonic() - started


def snakemake_background(**kwargs):
    proc = subprocess.Popen(COMMAND, cwd=WORK, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    RUNNING.append(proc)
    return proc


def scontrol(job_id):
    out = subprocess.run(["scontrol", "show", "job", job_id], capture_output=True, text=True).stdout
    return dict(re.findall(r"(\w+)=(\S*)", out))


def submitted(output):
    """rule -> Slurm job fields, for every job this run submitted."""
    jobs = {}
    for jobid, log in re.findall(r"has been submitted with SLURM jobid (\d+) \(log: (\S+)\)", output):
        fields = scontrol(jobid)
        rule = re.sub(r"^snakejob_(.*)_\d+$", r"\1", fields.get("JobName", ""))
        check(os.path.exists(os.path.join(WORK, log)), f"Slurm job {jobid} ({rule}) has its log {log}")
        jobs[rule] = fields
    return jobs


def show(proc):
    return f"status {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-6000:]}"


def slurm_job(rule):
    """The Slurm id of the job running `rule`, once Slurm runs it, or None."""
    out = subprocess.run(["squeue", "-h", "-t", "RUNNING", "-o", "%i %j"], capture_output=True, text=True).stdout
    for jobid, name in (line.split() for line in out.splitlines()):
        if name.startswith(f"snakejob_{rule}_"):
            return jobid
    return None


def tool_running(jobid, tool):
    """Whether the tool runs in Slurm job `jobid` (this node is this machine)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].decode() != TOOLS[tool]:
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"SLURM_JOB_ID={jobid}".encode() in f.read().split(b"\0"):
                    return True
        except OSError:
            pass
    return False


def wait_for(condition, timeout=180):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return None


def replace_with_copy(path, source):
    """A slice replaced by a copy, as a user mends one: a new file, newer than the outputs."""
    shutil.copy(source, path + ".new")
    os.replace(path + ".new", path)


try:
    # Per-site settings that do not fit this cluster stop the run before any
    # job is submitted.
    for setting, said in [("slurm_partition=batch", "invalid partition specified"),
                          ("slurm_account=mylab", "Unable to test the validity of the given or guessed SLURM account")]:
        wrong, _ = snakemake("--default-resources", "runtime=120", setting)
        check(wrong.returncode != 0 and said in wrong.stdout + wrong.stderr and
              "has been submitted" not in wrong.stdout + wrong.stderr, f"{setting}: {show(wrong)}")

    # 1. The corrupt slice and the bounded job.
    first, took = snakemake()
    say(f"first run: {took:.0f} s, status {first.returncode}")
    check(first.returncode != 0, "the first run (a corrupt slice) fails")
    text = first.stdout + first.stderr
    jobs = submitted(text)
    want = {"shrink_ct1", "blur_ct1", "reslice_ct2", "blur_em3"}
    check(set(jobs) == want, f"first run submitted {sorted(jobs)}, want {sorted(want)}")
    for rule, fields in jobs.items():
        state = "FAILED" if rule == "reslice_ct2" else "COMPLETED"
        check(fields.get("JobState") == state, f"{rule}: Slurm state {fields.get('JobState')}, want {state}")
        check(fields.get("MinMemoryNode") == f"{asked[rule]}M",
              f"{rule}: asked Slurm for {fields.get('MinMemoryNode')}, want {asked[rule]}M")
    with open(os.path.join(WORK, "history", "ct2", "reslice.log")) as f:
        check(f.read() == expected_fault.stderr, "the failed job's log holds the tool's message")
    check(f"ct2 reslice: {expected_fault.stderr.strip()}" in text,
          "Snakemake's output shows the failed job's message")
    check(not files_of(os.path.join(WORK, "results", "ct2", "reslice")), "the failed job left no slice")
    for r in rows:
        if r[0] == "ct1":
            check(files_of(os.path.join(WORK, r[6])) == EXPECTED[r[6]], f"{r[6]}: the same bytes as the direct run")
    if failures:
        print(show(first))

    # The same smoothing run with that memory, not told its budget: the tool
    # cannot see the job's limit, holds the whole stack, and Slurm ends it.
    row = rule_of[BOUNDED_RULE]
    control = subprocess.run(
        ["sbatch", "--parsable", f"--mem={BOUNDED_SHARE_MIB}", "-o", os.path.join(WORK, "control.log"),
         "-D", os.path.join(WORK, "direct"), "--wrap",
         " ".join([TOOLS["blurvol"], os.path.join(WORK, row[2]), "-", row[5], os.path.join(WORK, "control-out")])],
        capture_output=True, text=True, env=ENV)
    control_id = control.stdout.strip()
    os.makedirs(os.path.join(WORK, "control-out"))
    state = wait_for(lambda: scontrol(control_id).get("JobState") not in (None, "PENDING", "RUNNING", "COMPLETING")
                     and scontrol(control_id)["JobState"])
    with open(os.path.join(WORK, "control.log")) as f:
        check(state == "FAILED" and "exceeded memory limit" in f.read(),
              f"blurvol with {BOUNDED_SHARE_MIB} MiB and no budget: Slurm state {state}, want FAILED for memory")
    ct1_done = {r[6]: mtimes(r[6]) for r in rows if r[0] == "ct1"}

    # 2. ct2's and em3's slices mended: both stacks are made again. em3's job
    # is cancelled while its tool runs.
    replace_with_copy(bad_slice, good_copy)
    replace_with_copy(em3_slice, em3_good)
    proc = snakemake_background()
    jobid = wait_for(lambda: slurm_job("blur_em3"))
    if check(jobid is not None and wait_for(lambda: tool_running(jobid, "blurvol")), "em3's job runs its tool"):
        subprocess.run(["scancel", jobid], check=True)
    out, _ = proc.communicate(timeout=300)
    say(f"cancelled job {jobid} while blurvol ran: snakemake status {proc.returncode}")
    check(proc.returncode != 0 and f"SLURM-job '{jobid}' failed, SLURM status is: 'CANCELLED'" in out,
          f"the cancelled job fails the run:\n{out[-3000:]}")
    jobs = submitted(out)
    check(set(jobs) == {"reslice_ct2", "shrink_ct2", "blur_em3"},
          f"the run after the mends submitted {sorted(jobs)}, want ct2's two jobs and em3's")
    ct2_done = {r[6]: mtimes(r[6]) for r in rows if r[0] == "ct2"}

    # 3. The terminal that ran Snakemake is lost while em3's job runs.
    # A terminal's Snakemake dies of the hang-up by default; the check may
    # itself run with it ignored (under nohup), which Snakemake would inherit.
    proc = snakemake_background(start_new_session=True,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL))
    jobid = wait_for(lambda: slurm_job("blur_em3"))
    if check(jobid is not None, "the next run's em3 job runs"):
        os.killpg(proc.pid, signal.SIGHUP)
        proc.communicate(timeout=60)
        # What docs/cluster.md says to do before --unlock.
        queue = subprocess.run(["squeue", "-h", "-o", "%i %j"], capture_output=True, text=True).stdout.splitlines()
        left = [line.split()[0] for line in queue if line.split()[1].startswith("snakejob_")]
        check(left == [jobid], f"the job goes on in Slurm after Snakemake is gone: squeue lists {left}")
        if left:
            subprocess.run(["scancel", *left], check=True)
        locked, _ = snakemake()
        check(locked.returncode != 0 and "Directory cannot be locked" in locked.stdout + locked.stderr,
              f"the directory stays locked: {show(locked)}")
        unlock, _ = snakemake("--unlock")
        check(unlock.returncode == 0, f"--unlock: {show(unlock)}")
        say(f"Snakemake lost: its job {jobid} stayed queued; cancelled it and unlocked")

    # 4. The rerun makes em3's job alone.
    last, took = snakemake()
    say(f"rerun: {took:.0f} s, status {last.returncode}")
    check(last.returncode == 0, f"the rerun succeeds: {show(last)}")
    jobs = submitted(last.stdout + last.stderr)
    check(set(jobs) == {"blur_em3"}, f"the rerun submitted {sorted(jobs)}, want em3's job alone")
    check(all(f.get("JobState") == "COMPLETED" for f in jobs.values()), "the rerun's job completed")
    for r in rows:
        check(files_of(os.path.join(WORK, r[6])) == EXPECTED[r[6]], f"{r[6]}: the same bytes as the direct run")
    for output, before in {**ct1_done, **ct2_done}.items():
        check(mtimes(output) == before, f"{output}: untouched by the later runs")
    with open(os.path.join(WORK, "history", "ct2", "cmd-hst.log")) as f:
        ct2_log = [line.split()[0] for line in f.read().splitlines()]
    check(ct2_log == [TOOLS["turnvol"], TOOLS["shrinkvol"]], f"ct2's cmd-hst.log holds its two steps: {ct2_log}")
finally:
    for proc in RUNNING:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("slurm: 8 jobs through Slurm match the direct runs; a corrupt slice failed its job alone with the tool's "
      "message; a job asking for less than its in-memory need ran bounded; replaced slices remade their stacks; "
      "cancelled and orphaned jobs were remade alone")
