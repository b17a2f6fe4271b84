"""The grand-potential spinodal solver run as a user runs it: outcome line, snapshots read back with
VTK's own XML reader, the statistics file, JSON-line events, and bad configurations reported by the program."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_load_failures, events_of, read_vti, run, run_example  # noqa: E402

SOLVER_FILE = """
noise_factor = 0.5
output = {{ directory = "out", prefix = "sp", interval = 4, stats_interval = 5 }}
[grid]
nx = {nx}
ny = {ny}
Lx = {lx}
Ly = 3.0
[time]
dt = 0.05
num_steps = 10
"""

FRAMEWORK = """
[[app_plugin]]
name = "grand_potential_spinodal"
config = {{ config_file = "{path}" }}
"""


class FileRoadRun(unittest.TestCase):
    def test_snapshots_statistics_and_events(self):
        with tempfile.TemporaryDirectory() as tmp:
            solver = os.path.join(tmp, "sp.toml")
            with open(solver, "w") as f:
                f.write(SOLVER_FILE.format(nx=6, ny=4, lx=3.0))
            with open(os.path.join(tmp, "fw.toml"), "w") as f:
                f.write(FRAMEWORK.format(path=solver))
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_spinodal: Completed successfully", r.stderr)
            self.assertIn("[INFO] Grand Potential Spinodal Solver (JSONL mode) \u2014 Grid: 6 x 4 (Lx=3, Ly=3), "
                          "steps: 10, dt: 0.05", r.stderr)
            events = events_of(r.stdout)
            kinds = [e["type"] for e in events]
            self.assertEqual(kinds[0], "log")
            self.assertEqual(kinds[1:], ["simulation_started", "output_saved", "progress", "output_saved", "progress",
                                         "output_saved", "progress", "simulation_completed"])
            self.assertEqual(events[1]["data"]["grid"], {"nx": 6, "ny": 4, "nz": 1, "dx": 0.5, "dy": 0.75, "dz": 1.0})
            self.assertEqual([e["data"]["percent"] for e in events if e["type"] == "progress"], [0.0, 40.0, 80.0])
            self.assertEqual({e["data"]["output_dir"] for e in events if e["type"] == "output_saved"}, {"out"})

            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)), ["sp_statistics.csv", "sp_step_000000.vti", "sp_step_000004.vti",
                                                       "sp_step_000008.vti", "sp_step_000010.vti"])
            for name in sorted(os.listdir(out)):
                if not name.endswith(".vti"):
                    continue
                image, arrays = read_vti(os.path.join(out, name))
                self.assertEqual(image.GetDimensions(), (6, 4, 1), name)
                self.assertEqual(image.GetSpacing(), (0.5, 0.75, 1.0), name)
                self.assertEqual(list(arrays), ["eta", "mu", "concentration"], name)
                self.assertTrue(all(0.0 <= v <= 1.0 for v in arrays["eta"]), name)
                for e, m, c in zip(arrays["eta"], arrays["mu"], arrays["concentration"]):
                    self.assertAlmostEqual(c, m + 0.2 + e * e * (3 - 2 * e) * 0.6, places=12)
            with open(os.path.join(out, "sp_statistics.csv")) as f:
                rows = f.read().splitlines()
            self.assertEqual(rows[0], "# step,time,alpha_fraction,c_min,c_max,c_avg")
            self.assertEqual([r.split(",")[:2] for r in rows[1:]],
                             [["0", "0"], ["5", "0.25"], ["10", "0.5"], ["10", "0.5"]])


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = 64.0, ny = 8 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 64.0, not an integer of at least 1"),
            ("config = { grid = { nx = 8, ny = 8 } }", "Configuration error: Missing 'time' configuration"),
            ("config = { grid = { nx = 8, ny = 8 }, time = { dt = 0.1, num_steps = 1 }, eps = 0 }",
             "Configuration error: epsilon must be positive"),
            ("config = { config_file = \"absent.toml\" }", "Configuration error: Failed to load config file: "),
        ]
        check_load_failures(self, "grand_potential_spinodal", cases)

    def test_interval_of_zero_is_refused_at_load(self):
        entry = ('config = { grid = { nx = 4, ny = 4, Lx = 4.0 }, Ly = 4.0, time = { dt = 0.1, num_steps = 3 }, '
                 'output_interval = 0, output_directory = "o" }')
        check_load_failures(self, "grand_potential_spinodal", [
            (entry, "output_interval must be at least 1, got 0: it counts the steps from one snapshot to the next")])


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_spinodal", tmp)
            image, arrays = read_vti(os.path.join(out, "spinodal_step_%06d.vti" % (3000 // factor)))
            self.assertEqual(image.GetDimensions(), (128, 128, 1))
            if factor > 1:
                return  # the shortened run of the sanitizer build has not separated yet
            eta = arrays["eta"]
            # The domain has separated: both phases cover a good share of it.
            alpha = sum(1 for v in eta if v > 0.9) / len(eta)
            beta = sum(1 for v in eta if v < 0.1) / len(eta)
            self.assertGreater(alpha, 0.2)
            self.assertGreater(beta, 0.2)


if __name__ == "__main__":
    unittest.main()
