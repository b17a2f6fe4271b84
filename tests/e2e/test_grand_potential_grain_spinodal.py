"""grand_potential_grain_spinodal run as a user runs it: an inline entry and a config_file entry through
the program, snapshots read back with VTK's own XML reader, the statistics file, JSON lines, load
failures, and the example configuration."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_files import Example as ExampleFile  # noqa: E402
from run_common import (check_load_failures, events_of, file_entry, read_rows, read_vti, run,  # noqa: E402
                        run_example, sanitized_build, write, write_files)


INLINE = """
[[app_plugin]]
name = "grand_potential_grain_spinodal"
[app_plugin.config]
n_grains = 5
seed = 11
output_directory = "out"
output_interval = 3
stats_interval = 2
kappa_spinodal = 13.0
grid = { nx = 20, ny = 10, Lx = 40.0 }
time = { dt = 0.01, num_steps = 6 }
"""

SOLVER_FILE = """
n_grains = 2
c_alpha = 0.1
c_beta = 0.9
noise_factor = 0.0
[grid]
nx = 8
ny = 6
Lx = 8.0
Ly = 6.0
[time]
dt = 0.01
num_steps = 2
[output]
directory = "gs"
prefix = "run"
interval = 1
save_csv = false
"""


class InlineEntry(unittest.TestCase):
    def test_files_events_and_outcome(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), INLINE)
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_grain_spinodal: Completed successfully", r.stderr)
            events = events_of(r.stdout)
            self.assertEqual(events[0]["type"], "log")
            self.assertEqual(events[0]["data"]["message"],
                             "Grand Potential Grain + Spinodal Solver (JSONL mode) \u2014 Grid: 20 x 10 "
                             "(Lx=40, Ly=40), steps: 6, dt: 0.01")
            started = events[1]["data"]
            self.assertEqual(started["solver"], "grand_potential_grain_spinodal")
            self.assertEqual((started["grid"]["dx"], started["grid"]["dy"]), (2.0, 4.0))
            self.assertEqual([e["data"]["step"] for e in events if e["type"] == "output_saved"], [0, 3, 6])
            progress = [e["data"] for e in events if e["type"] == "progress"]
            self.assertEqual([p["percent"] for p in progress], [0.0, 50.0, 100.0])
            for p in progress:
                self.assertTrue(0.49 < p["metrics"]["eta_mean"] < 0.51)
            self.assertEqual(events[-1]["type"], "simulation_completed")

            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)), ["grain_spinodal_statistics.csv"] +
                             ["grain_spinodal_step_%06d.vti" % s for s in (0, 3, 6)])
            image, arrays = read_vti(os.path.join(out, "grain_spinodal_step_000006.vti"), types=True)
            self.assertEqual(image.GetDimensions(), (20, 10, 1))
            self.assertEqual(image.GetSpacing(), (2.0, 4.0, 1.0))
            self.assertEqual(list(arrays), ["grain_id", "eta_spinodal", "mu", "concentration"])
            self.assertEqual(arrays["grain_id"][0], "int")
            self.assertTrue(set(arrays["grain_id"][1]) <= {0.0, 1.0, 2.0, 3.0, 4.0})

            rows = read_rows(os.path.join(out, "grain_spinodal_statistics.csv"))
            self.assertEqual(rows[0], ["# step", "time", "active_grains", "avg_c", "c_min", "c_max"] +
                             ["grain_%d" % k for k in range(5)])
            self.assertEqual([row[0] for row in rows[1:]], ["0", "2", "4", "6", "6"])
            for row in rows[1:]:
                self.assertAlmostEqual(sum(float(v) for v in row[6:]), 1.0, places=5)


class FileEntry(unittest.TestCase):
    def test_file_road(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_files(tmp, file_entry("grand_potential_grain_spinodal", SOLVER_FILE, "gs.toml"))
            r = run(["-c", "fw.toml"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = os.path.join(tmp, "gs")
            self.assertEqual(sorted(os.listdir(out)), ["run_step_%06d.vti" % s for s in (0, 1, 2)])
            _, arrays = read_vti(os.path.join(out, "run_step_000000.vti"), types=True)
            # No noise: the middle of the two compositions everywhere.
            self.assertEqual(set(arrays["eta_spinodal"][1]), {0.5})
            self.assertEqual(set(arrays["concentration"][1]), {0.5})


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = 8, ny = 8 } }", "Configuration error: Missing 'time' configuration"),
            ("config = { grid = { nx = 8, ny = 8 }, time = { dt = 0.1, num_steps = 1 }, eps = 0 }",
             "Configuration error: epsilon must be positive"),
            ("config = { config_file = \"absent.toml\" }",
             "/absent.toml): No such file or directory"),
        ]
        check_load_failures(self, "grand_potential_grain_spinodal", cases, no_cases_dir=False)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_grain_spinodal", tmp)
            image, arrays = read_vti(os.path.join(out, "grain_spinodal_step_%06d.vti" % (2000 // factor)), types=True)
            self.assertEqual(image.GetDimensions(), (96, 96, 1))
            if factor > 1:
                return  # the shortened run of the sanitizer build has not separated yet
            # The composition has separated towards the two phases.
            c = arrays["concentration"][1]
            self.assertLess(min(c), 0.3)
            self.assertGreater(max(c), 0.7)


def failure(stderr):
    """The run's FAIL line with the indented lines that go on with its account, one text."""
    lines = stderr.splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith("FAIL "))
    end = at + 1
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return "\n".join(lines[at:end])


@unittest.skipIf(sanitized_build(), "thousands of steps; the sanitizers give the same answers, only far slower")
class FastGrains(unittest.TestCase):
    def test_the_model_running_away_names_L_ac_at_any_step(self):
        # The example with grains 100 times as mobile, over t = 20: where grains meet, mu runs away near
        # t = 12.25 at the advice and at a fifth of it alike, which no smaller step would stop; the L_ac the
        # failure advises holds it.
        times, advised = [], {}
        for dt in (0.00225, 0.002, 0.00225 / 5):
            c = ExampleFile("grand_potential_grain_spinodal.toml")
            steps = round(20 / dt)
            for key, value in (("L_ac", 10.0), ("dt", dt), ("num_steps", steps), ("output_interval", steps),
                               ("stats_interval", steps)):
                self.assertTrue(c.set_all(key, value), key)
            with tempfile.TemporaryDirectory() as tmp, self.subTest(dt=dt):
                c.write(tmp)
                r = run(["--config", c.framework], tmp, threads=1)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                fail = failure(r.stderr)
                self.assertIn("where grains meet, their coupling to mu at L_ac = 10 (kappa_grain = 1, gamma = 1.5) ",
                              fail)
                self.assertNotIn("a smaller time step may help", fail)
                times.append(int(fail.split("unstable at step ")[1].split(":")[0]) * dt)
                advised[dt] = float(fail.split("\n  L_ac = ")[1].split(",")[0])
        self.assertAlmostEqual(times[0], times[2], delta=0.02 * times[2])
        self.assertAlmostEqual(times[1], times[2], delta=0.02 * times[2])
        self.assertGreater(times[2], 12.0)
        # The L_ac the failure advises runs over the same t = 20.
        for dt in (0.00225, 0.002):
            c = ExampleFile("grand_potential_grain_spinodal.toml")
            steps = round(20 / dt)
            for key, value in (("L_ac", advised[dt]), ("dt", dt), ("num_steps", steps), ("output_interval", steps),
                               ("stats_interval", steps)):
                self.assertTrue(c.set_all(key, value), key)
            with tempfile.TemporaryDirectory() as tmp, self.subTest(advised=advised[dt], dt=dt):
                c.write(tmp)
                r = run(["--config", c.framework], tmp, threads=1)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_runaway_that_a_fifth_of_the_step_escapes_is_the_step_s(self):
        # L_ac = 30 at 0.99 of its limit: mu first overshoots on its way out, yet a fifth of the step runs
        # away near t = 15.3 as well.
        for gamma, l_ac, dt, t, model in ((1.5, 30.0, 0.000825, 16.0, True),):
            c = ExampleFile("grand_potential_grain_spinodal.toml")
            steps = round(t / dt)
            for key, value in (("gamma", gamma), ("L_ac", l_ac), ("dt", dt), ("num_steps", steps),
                               ("output_interval", steps), ("stats_interval", steps)):
                self.assertTrue(c.set_all(key, value), key)
            with tempfile.TemporaryDirectory() as tmp, self.subTest(gamma=gamma, L_ac=l_ac):
                c.write(tmp)
                r = run(["--config", c.framework], tmp, threads=1)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                fail = failure(r.stderr)
                self.assertEqual("feeds it faster than it diffuses" in fail, model, fail)
                self.assertEqual(fail.endswith("a smaller time step may help"), not model, fail)

    def test_broad_moving_boundaries_set_the_advice(self):
        # kappa_grain = 100 with the L_ac its runaway advises: the grains' broad boundaries feed mu as they
        # move, and at the spinodal's own advice (0.01003) the composition ends 2.5 % of its range off a
        # fifth of the step. The grains' accuracy is refused and named, and its advice keeps the answer.
        c = ExampleFile("grand_potential_grain_spinodal.toml")
        for key, value in (("kappa_grain", 100.0), ("L_ac", 0.04215), ("dt", 0.01003), ("num_steps", 1)):
            self.assertTrue(c.set_all(key, value), key)
        with tempfile.TemporaryDirectory() as tmp:
            c.write(tmp)
            r = run(["--config", c.framework], tmp, threads=1)
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn("(accuracy of the grains' Allen-Cahn gradient term, L_ac*kappa_grain = 4.215); use dt <= ",
                      r.stderr)
        advice = float(r.stderr.split("use dt <= ")[1].split()[0])
        answers = []
        for dt in (advice, advice / 5):
            steps = round(20 / advice) * (1 if dt == advice else 5)
            for key, value in (("dt", dt), ("num_steps", steps), ("output_interval", steps),
                               ("stats_interval", steps)):
                self.assertTrue(c.set_all(key, value), key)
            with tempfile.TemporaryDirectory() as tmp:
                c.write(tmp)
                r = run(["--config", c.framework], tmp, threads=1)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = os.path.join(tmp, "output", "grand_potential_grain_spinodal")
                answers.append(read_vti(os.path.join(out, "grain_spinodal_step_%06d.vti" % steps))[1])
        at, fifth = answers
        for name in ("eta_spinodal", "mu", "concentration"):
            span = max(fifth[name]) - min(fifth[name])
            off = max(abs(a - b) for a, b in zip(at[name], fifth[name]))
            self.assertLess(off, 0.02 * span, name)

    def test_the_exchange_where_grains_meet_sets_the_advice_of_a_collapsing_start(self):
        # gamma = 15: the collapsing boundaries of the start push c beyond 1.4 within the first steps,
        # where the stability limits do not hold (at their advice, 0.002061 and 0.0007051, mu ran away at
        # step 17 and 15; at L_ac = 60 a fifth of its advice ran away too, at 1/18 it did not). The load
        # states the accuracy of the grains' exchange with mu where they meet, below the start's own limit
        # at L_ac = 10 and 30, and the start's limit at L_ac = 60; the advice runs.
        exchange = "(accuracy of the grains' exchange with mu where grains meet, "
        start = "(the collapse of the start's grain boundaries, L_ac*kappa_grain = 60, gamma = 15); use dt <= "
        for l_ac, model_advice, named in ((10.0, 0.002061, exchange), (30.0, 0.0007051, exchange),
                                          (60.0, 0.0003548, start)):
            advice = None
            for dt in (1000.0, model_advice, "advice"):
                c = ExampleFile("grand_potential_grain_spinodal.toml")
                dt = advice if dt == "advice" else dt
                steps = max(1, round(0.1 / dt))
                for key, value in (("gamma", 15.0), ("L_ac", l_ac), ("dt", dt), ("num_steps", steps),
                                   ("output_interval", steps), ("stats_interval", steps)):
                    self.assertTrue(c.set_all(key, value), key)
                with tempfile.TemporaryDirectory() as tmp, self.subTest(L_ac=l_ac, dt=dt):
                    c.write(tmp)
                    r = run(["--config", c.framework], tmp, threads=1)
                    if dt != advice:
                        self.assertNotEqual(r.returncode, 0, r.stderr)
                        self.assertIn("of this model " + named, r.stderr)
                        advice = float(r.stderr.split("use dt <= ")[1].split()[0])
                        self.assertLess(advice, 0.75 * model_advice)
                    else:
                        self.assertEqual(r.returncode, 0, r.stderr)

if __name__ == "__main__":
    unittest.main()
