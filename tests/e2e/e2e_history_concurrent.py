"""Concurrent runs in one working directory share its cmd-hst.log: two
streams of 50 short shrinkvol runs each, started at once, must leave exactly
100 lines, each the whole command line of one run, none torn or merged.

This is what a workflow that runs several steps of one stack side by side
relies on.
"""
import threading

import checks

RUNS = 50
# Long output names make long lines, which a log written piecewise would tear.
PAD = "d" * 200


class SharedLog(checks.ToolCase):
    programs = ("shrinkvol",)

    def test_two_streams_leave_whole_lines(self):
        checks.phantom(self.path("stack"), 6, 5, 3, 16)
        outputs = {stream: [checks.fresh(self.path(f"{stream}{i:02d}{PAD}")) for i in range(RUNS)]
                   for stream in "ab"}
        statuses = []

        def run_stream(names):
            for out in names:
                statuses.append(self.run_program("shrinkvol", self.path("stack"), "-", "2", out).returncode)

        threads = [threading.Thread(target=run_stream, args=(names,)) for names in outputs.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        self.assertEqual(statuses, [0] * (2 * RUNS))
        log = checks.read(self.path("cmd-hst.log"))
        self.assertTrue(log.endswith(b"\n"), "the log does not end with a newline")
        shrinkvol = self.program["shrinkvol"]
        wanted = sorted(f"{shrinkvol} {self.path('stack')} - 2 {out} ".encode()
                        for names in outputs.values() for out in names)
        self.assertEqual(sorted(log.split(b"\n")[:-1]), wanted)


checks.main()
