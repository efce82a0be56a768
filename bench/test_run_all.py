#!/usr/bin/env python3
"""Checks of the table plumbing (not a benchmark, and not part of the test
suite): a benchmark's rows reach the runner, and one that dies half-way
leaves its remaining rows "not run" with its reason.

Run: python3 bench/test_run_all.py
"""
import os
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import run_all  # noqa: E402
from bench_table import Row, Target, cells, parse_row_line  # noqa: E402

PLAN = [
    Row("t.speed", "speed", "{:.1f} /s", reference="ref", target=Target(">=", 0.5, on="ratio")),
    Row("t.time", "time", "{:.1f} ms", target=Target("<=", 20)),
]

# A benchmark that reports one figure, then fails the way a real one does.
FAILING = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {HERE!r})
    from bench_common import BenchError
    from bench_table import run_script
    from test_run_all import PLAN

    def measure(args, results):
        results.record("t.speed", 30.0, 100.0)
        raise BenchError("nginx is not installed")

    run_script(PLAN, measure)
""")


class TableTest(unittest.TestCase):
    def test_cells_from_figures_and_targets(self):
        cases = [
            (PLAN[0], {"figure": 60.0, "ref": 100.0}, ["speed", "60.0 /s", "100.0 /s (ref)", "0.60", ">= 0.5×", "yes"]),
            (PLAN[0], {"figure": 40.0, "ref": 100.0}, ["speed", "40.0 /s", "100.0 /s (ref)", "0.40", ">= 0.5×", "NO"]),
            (PLAN[1], {"figure": 20.0, "ref": None}, ["time", "20.0 ms", "-", "-", "<= 20", "yes"]),
            (PLAN[1], {"not_run": "why"}, ["time", "not run: why", "", "", "<= 20", "no"]),
            (PLAN[1], None, ["time", "not run: no figure reported", "", "", "<= 20", "no"]),
        ]
        for row, result, want in cases:
            self.assertEqual(cells(row, result), want)

    def test_row_lines(self):
        cases = [
            ('BENCH-ROW {"key": "a", "figure": 1.5, "ref": 2}', {"key": "a", "figure": 1.5, "ref": 2}),
            ('BENCH-ROW {"key": "a", "not_run": "x"}', {"key": "a", "not_run": "x"}),
            ('BENCH-ROW {"key": "a", "figure": "fast"}', None),
            ("BENCH-ROW {broken", None),
            ("round 1 of 3 ...", None),
        ]
        for line, want in cases:
            self.assertEqual(parse_row_line(line), want, line)

    def test_a_benchmark_that_fails_half_way(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "failing.py")
            with open(script, "w") as f:
                f.write(FAILING)
            got, reason = run_all.run("failing", script, 60, "/bin/true", os.path.join(d, "log"))
        self.assertEqual(got["t.speed"], {"key": "t.speed", "figure": 30.0, "ref": 100.0})
        self.assertEqual(got["t.time"], {"key": "t.time", "not_run": "nginx is not installed"})
        self.assertIn("status 1", reason)

    def test_a_benchmark_that_hangs_is_stopped(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "hanging.py")
            with open(script, "w") as f:
                f.write("import time\ntime.sleep(60)\n")
            got, reason = run_all.run("hanging", script, 1, "/bin/true", os.path.join(d, "log"))
        self.assertEqual(got, {})
        self.assertEqual(reason, "hanging timed out after 1 s")


if __name__ == "__main__":
    unittest.main(verbosity=2)
