"""The grand-potential two-phase solver run as a user runs it: outcome line, 3-D snapshots read back
with VTK's own XML reader, JSON-line events, identical files for one and four threads, and bad
configurations and grids reported by the program."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_load_failures, check_same_files_for_threads, events_of, read_vti, run, run_example  # noqa: E402

SOLVER_FILE = """
D1 = 0.5
chi = 1.5
output = {{ directory = "out", interval = 4 }}
[grid]
nx = {nx}
ny = {ny}
nz = {nz}
dx = 0.5
[time]
dt = 0.01
num_steps = 10
"""

FRAMEWORK = """
[[app_plugin]]
name = "grand_potential_twophase"
config = {{ config_file = "{path}" }}
"""


def run_file_case(tmp, nx, ny, nz, threads=None):
    solver = os.path.join(tmp, "tp.toml")
    with open(solver, "w") as f:
        f.write(SOLVER_FILE.format(nx=nx, ny=ny, nz=nz))
    with open(os.path.join(tmp, "fw.toml"), "w") as f:
        f.write(FRAMEWORK.format(path=solver))
    return run(["--config", "fw.toml", "--output-format", "jsonl"], tmp, threads)


class FileRoadRun(unittest.TestCase):
    def test_snapshots_and_events(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = run_file_case(tmp, 6, 4, 3)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_twophase: Completed successfully", r.stderr)
            self.assertIn("[INFO] Grand Potential Two-Phase Solver (JSONL mode) \u2014 Grid: 6 x 4 x 3, steps: 10, "
                          "dt: 0.01", r.stderr)
            events = events_of(r.stdout)
            self.assertEqual([e["type"] for e in events],
                             ["log", "simulation_started", "output_saved", "progress", "output_saved", "progress",
                              "output_saved", "progress", "simulation_completed"])
            # dy and dz are not given in the file: 1.131 each.
            self.assertEqual(events[1]["data"]["grid"],
                             {"nx": 6, "ny": 4, "nz": 3, "dx": 0.5, "dy": 1.131, "dz": 1.131})
            progress = [e["data"] for e in events if e["type"] == "progress"]
            self.assertEqual([p["percent"] for p in progress], [0.0, 40.0, 80.0])
            self.assertEqual(progress[-1]["metrics"],
                             {"eta_min": 0.0, "eta_max": 1.0, "eta_mean": 0.5, "active_grains": 0, "colors_used": 0})

            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)), ["output_000000.vti", "output_000004.vti", "output_000008.vti"])
            for name in sorted(os.listdir(out)):
                image, arrays = read_vti(os.path.join(out, name), types=True)
                self.assertEqual(image.GetDimensions(), (6, 4, 3), name)
                self.assertEqual(image.GetSpacing(), (0.5, 1.131, 1.131), name)
                self.assertEqual(list(arrays), ["eta0", "eta1", "mu", "concentration", "phase_indicator"], name)
                self.assertEqual(arrays["phase_indicator"][0], "int")
                _, eta0 = arrays["eta0"]
                _, eta1 = arrays["eta1"]
                _, conc = arrays["concentration"]
                _, phase = arrays["phase_indicator"]
                for a, b, c, p in zip(eta0, eta1, conc, phase):
                    self.assertTrue(0.0 <= a <= 1.0 and 0.0 <= b <= 1.0)
                    self.assertEqual(p, 0 if a >= b else 1)
                    self.assertTrue(0.3 - 1e-12 <= c <= 0.7 + 1e-12)
                # The initial state: phase 0 on x < 3, phase 1 on x >= 3 (x varies fastest).
                if name == "output_000000.vti":
                    self.assertEqual(phase[:6], [0, 0, 0, 1, 1, 1])
                    self.assertEqual(arrays["mu"][1][4 + 6 * (2 + 4 * 1)], 0.39999999999999997)

    def test_files_identical_for_one_and_four_threads(self):
        # 64 x 48 x 48 points: the passes of the step are shared among the workers.
        check_same_files_for_threads(self, lambda tmp, n: run_file_case(tmp, 64, 48, 48, n), 3)


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = 32.0, ny = 8, nz = 8, dx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 32.0, not an integer of at least 1"),
            ("config = { grid = { nx = 8, ny = 8, nz = 8 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: Missing 'grid.dx'"),
            ("config = { grid = { nx = 8, ny = 8, nz = 8, dx = 1 }, time = { dt = 0, num_steps = 1 } }",
             "Configuration error: Time step must be positive"),
            ("config = { config_file = \"absent.toml\" }", "Configuration error: Failed to load config file: "),
            # A flat grid has no layer for the stencil: refused at load, before anything is written.
            ("config = { grid = { nx = 8, ny = 8, nz = 1, dx = 1.0 }, time = { dt = 0.01, num_steps = 3 } }",
             "Configuration error: Grid dimensions nx, ny and nz must be at least 2"),
        ]
        check_load_failures(self, "grand_potential_twophase", cases)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_twophase", tmp)
            self.assertEqual(len(os.listdir(out)), 9)
            image, arrays = read_vti(os.path.join(out, "output_%06d.vti" % (6000 // factor)), types=True)
            self.assertEqual(image.GetDimensions(), (48, 12, 12))
            if factor > 1:
                return  # the shortened run of the sanitizer build has not evened out yet
            _, mu = arrays["mu"]
            # mu, 0 in one phase and 0.4 in the other at the start, has evened out across the interfaces.
            self.assertLess(max(mu) - min(mu), 0.04)
            self.assertGreater(len(set(round(v, 6) for v in mu)), 10)


if __name__ == "__main__":
    unittest.main()
