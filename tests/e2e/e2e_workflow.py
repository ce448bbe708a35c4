"""The Snakemake workflow of workflows/ with the local executor.

Three generated stacks, two steps each, the second step reading the first
one's output. A run with one bad line must fail that job alone, leaving no
slice of it and showing its message; with the line mended, a run must make
that job alone. Every output must equal, file for file and byte for byte,
what direct runs of the tools give; each stack's working directory must hold
its own cmd-hst.log with its two command lines in order. A deleted output
makes that job alone run again, then a run has nothing to do; a replaced raw
slice makes its stack's jobs alone run again. The memory each job asks for
must cover what the direct run really used (release build only; the
sanitizers' shadow memory is not the tools'). A wrong bindir fails at the
plan, in one line.
"""
import os
import shutil
import subprocess

import checks
import sizing

# stack, its size (W H N bits), then two steps: (step, tool, args) each.
STACKS = [
    ("ct1", "40 30 12 16", [("shrink", "shrinkvol", "2"), ("blur", "blurvol", "1.5 100")]),
    ("ct2", "33 20 9 8", [("reslice", "turnvol", "+x +z +y"), ("shrink", "shrinkvol", "2 1 3")]),
    ("em3", "96 72 20 12", [("blur", "blurvol", "2.0"), ("reslice", "turnvol", "-y +x +z")]),
]
SNAKEFILE = os.path.join(checks.SOURCE, "workflows", "Snakefile")


class _Workflow(checks.ToolCase):
    programs = ("blurvol", "turnvol", "shrinkvol")
    commands = ("snakemake",)

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("bin"))
        for name, path in self.program.items():
            os.symlink(path, self.path("bin", name))
        self.rows = []  # stack, step, input, names, tool, args, output
        for stack, size, steps in STACKS:
            raw = os.path.join("raw", stack)
            checks.phantom(self.path(raw), *size.split())
            source = raw
            for step, tool, args in steps:
                output = os.path.join("results", stack, step)
                self.rows.append((stack, step, source, "-", tool, args, output))
                source = output
        self.write_table(self.rows)

    def write_table(self, rows):
        header = "# the stacks of this test\nstack\tstep\tinput\tnames\ttool\targs\toutput\n"
        checks.write(self.path("stacks.tsv"), (header + "".join("\t".join(r) + "\n" for r in rows)).encode())

    def snakemake(self, *extra):
        return subprocess.run(["snakemake", "-s", SNAKEFILE, "--cores", "2", "--config", "stacks=stacks.tsv",
                               "workdirs=history", "bindir=bin", *extra], cwd=self.tmp, capture_output=True, text=True)

    def assertMade(self, run, what):
        self.assertEqual(run.returncode, 0, "%s: %s" % (what, run.stderr[-3000:]))

    def mtimes(self, rows=None):
        """Output directory -> its files' modification times, for each of
        `rows` (all by default)."""
        return {r[6]: {n: os.stat(self.path(r[6], n)).st_mtime_ns for n in os.listdir(self.path(r[6]))}
                for r in rows or self.rows}

    def log_lines(self, stack):
        with open(self.path("history", stack, "cmd-hst.log")) as f:
            return f.read().splitlines()

    def command_lines(self, stack):
        """The lines a stack's two steps leave in its log."""
        return [" ".join([self.path("bin", tool), self.path(source), names, *args.split(), self.path(output)]) + " "
                for s, _, source, names, tool, args, output in self.rows if s == stack]


class FailedJob(_Workflow):
    def test_fails_alone_and_is_made_alone_once_mended(self):
        bad = self.rows[3]
        self.write_table(self.rows[:3] + [bad[:5] + ("0",) + bad[6:]] + self.rows[4:])
        failed = self.snakemake("--keep-going")
        self.assertNotEqual(failed.returncode, 0, "a run with a failing job fails")
        self.assertFalse(os.path.isdir(self.path(bad[6])) and os.listdir(self.path(bad[6])),
                         "the failed job left a slice")
        with open(self.path("history", bad[0], bad[1] + ".log")) as f:
            self.assertEqual(f.read(), "bad block size.\n", "the failed job's log holds the tool's message")
        self.assertIn(f"{bad[0]} {bad[1]}: bad block size.\n", failed.stderr,
                      "Snakemake's output shows the failed job's message")
        others = [r for r in self.rows if r is not bad]
        done = self.mtimes(others)
        self.assertTrue(all(done.values()), "the other jobs finished")

        # With the line mended, only the failed job runs.
        self.write_table(self.rows)
        self.assertMade(self.snakemake(), "the run after the mend")
        self.assertEqual(self.mtimes(others), done,
                         "the run after the mend made only the failed job")
        self.assertTrue(os.listdir(self.path(bad[6])), "the mended job made nothing")
        self.assertEqual(self.log_lines(bad[0]), self.command_lines(bad[0]))


class DirectRuns(_Workflow):
    def test_outputs_logs_and_memory_of_direct_runs(self):
        self.assertMade(self.snakemake(), "the run")
        # Direct runs, each stack in its own working directory, with peak memory.
        direct = self.path("direct")
        for stack, step, source, names, tool, args, output in self.rows:
            with self.subTest(output=output):
                workdir = os.path.join(direct, "history", stack)
                os.makedirs(workdir, exist_ok=True)
                os.makedirs(os.path.join(direct, output))
                source_dir = self.path(source) if source.startswith("raw") else os.path.join(direct, source)
                argv = [self.program[tool], source_dir, names, *args.split(), os.path.join(direct, output)]
                status, err, peak = checks.run_measured(argv, workdir)
                self.assertEqual((status, err), (0, ""), argv)
                # The workflow derives a later step's extents from the earlier
                # step's arguments, and asks for memory from the extents.
                source_extents = sizing.stack_extents(source_dir, names)
                self.assertEqual(sizing.output_extents(tool, args.split(), source_extents),
                                 sizing.stack_extents(os.path.join(direct, output)),
                                 "extents derived from the arguments")
                asked = 1024 * 1024 * sizing.job_mem_mb(tool, source_extents, args.split())
                if not checks.sanitized():
                    self.assertLessEqual(peak, asked, "the job asks for less than the tool used")
                wanted = checks.files(os.path.join(direct, output))
                self.assertTrue(wanted, "the direct run wrote no slice")
                self.assertTrue(checks.files(self.path(output)) == wanted, "not the bytes of the direct run")
        for stack, _, _ in STACKS:
            with self.subTest(stack=stack):
                self.assertEqual(self.log_lines(stack), self.command_lines(stack),
                                 "cmd-hst.log holds its two steps in order")


class Reruns(_Workflow):
    def test_only_what_is_missing_or_changed_is_made_again(self):
        self.assertMade(self.snakemake(), "the first run")
        # Delete the last output of one stack: only that job runs again.
        before = self.mtimes()
        gone = self.rows[3][6]
        made = checks.files(self.path(gone))
        shutil.rmtree(self.path(gone))
        self.assertMade(self.snakemake(), "the rerun")
        after = self.mtimes()
        self.assertEqual({k: v for k, v in after.items() if k != gone}, {k: v for k, v in before.items() if k != gone},
                         "the rerun touched another output")
        self.assertTrue(checks.files(self.path(gone)) == made, "the rerun did not remake %s as before" % gone)
        for stack, _, _ in STACKS:
            lines = self.command_lines(stack)
            self.assertEqual(self.log_lines(stack), lines + [lines[1]] if stack == self.rows[3][0] else lines)

        third = self.snakemake()
        self.assertMade(third, "the third run")
        self.assertIn("Nothing to be done", third.stdout + third.stderr)
        self.assertEqual(self.mtimes(), after, "the third run touched an output")

        # A raw slice replaced by a corrected (different) copy: that stack's
        # two jobs run again, and only they.
        raw = self.path(self.rows[0][2])
        first_slice, second_slice = sorted(os.listdir(raw))[:2]
        shutil.copy(os.path.join(raw, second_slice), os.path.join(raw, first_slice + ".new"))
        os.replace(os.path.join(raw, first_slice + ".new"), os.path.join(raw, first_slice))
        self.assertMade(self.snakemake(), "the run after a replaced slice")
        remade = self.mtimes()
        self.assertEqual({r[6] for r in self.rows if remade[r[6]] != after[r[6]]},
                         {r[6] for r in self.rows if r[0] == self.rows[0][0]}, "the outputs remade")


class WrongBindir(_Workflow):
    def test_fails_at_the_plan_in_one_line(self):
        # A bindir without the programs; an empty bindir when the programs
        # are not on PATH.
        for setting, line in [("bindir=nowhere", "bindir nowhere: no program "),
                              ("bindir=", "is not on PATH: install the slicetools package or set bindir")]:
            with self.subTest(setting):
                wrong = subprocess.run(
                    [shutil.which("snakemake"), "-s", SNAKEFILE, "--cores", "1", "-n", "--config", "stacks=stacks.tsv",
                     setting],
                    cwd=self.tmp, capture_output=True, text=True, env=dict(os.environ, PATH=self.path("bin-none")))
                said = [text for text in (wrong.stdout + wrong.stderr).splitlines() if line in text]
                self.assertTrue(wrong.returncode != 0 and len(said) == 1, wrong.stderr[-2000:])
                self.assertNotIn("rule ", wrong.stdout, "a job is planned")


checks.main()
