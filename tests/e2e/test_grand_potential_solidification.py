"""The grand-potential solidification solver run as a user runs it: snapshots read back with VTK's own
XML reader, the statistics file, progress lines, thread-count independence, bad configurations and the
example configuration."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import (check_load_failures, check_same_files_for_threads, events_of, file_entry,  # noqa: E402
                        read_vti, run, run_example, run_text, stat_rows, write, write_files)


INLINE = """
[[app_plugin]]
name = "grand_potential_solidification"
[app_plugin.config]
mu_initial = -1.0
nucleus_shape = "Disk"
nucleus_radius = 4.0
output_directory = "out"
output_interval = 10
stats_interval = 5
[app_plugin.config.grid]
nx = {nx}
ny = {ny}
Lx = {Lx}
[app_plugin.config.time]
dt = 0.05
num_steps = {steps}
"""

SOLVER_FILE = """
energy_model = "Parabolic"
boundary = "ZeroFlux"
[grid]
nx = 24
ny = 16
Lx = 12.0
Ly = 8.0
[time]
dt = 0.01
num_steps = 4
[output]
directory = "res"
prefix = "sol"
interval = 2
[initial]
shape = "Square"
radius = 1.5
[anisotropy]
kind = "None"
"""

ARRAYS = ["eta_liquid", "eta_solid", "mu", "concentration", "kappa_eff", "mobility_eff", "phase_indicator"]


class InlineRun(unittest.TestCase):
    def test_snapshots_statistics_and_outcome(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), INLINE.format(nx=40, ny=32, Lx=40.0, steps=20))
            os.makedirs(os.path.join(tmp, "out", "keep"))
            write(os.path.join(tmp, "out", "output_000099.vti"), "stale")
            write(os.path.join(tmp, "out", "mine.txt"), "mine")
            r = run(["--config", "fw.toml"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_solidification: Completed successfully", r.stderr)
            self.assertIn("[INFO] Grand Potential Solidification Solver (2D) \u2014 Grid: 40 x 32, "
                          "steps: 20, dt: 0.05", r.stderr)
            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)), ["keep", "mine.txt", "output_000000.vti", "output_000010.vti",
                                                       "output_000020.vti", "output_statistics.csv"])
            for name in ("output_000000.vti", "output_000020.vti"):
                image, arrays = read_vti(os.path.join(out, name))
                self.assertEqual(image.GetDimensions(), (40, 32, 1))
                self.assertEqual(image.GetSpacing(), (1.0, 1.25, 1.0))
                self.assertEqual(list(arrays), ARRAYS)
                solid = arrays["eta_solid"]
                self.assertTrue(all(0.0 <= v <= 1.0 for v in solid))
                # Ly defaults to Lx: the nucleus sits at (20, 20), the point (20, 16).
                self.assertGreater(solid[20 + 40 * 16], 0.99)
                self.assertEqual(solid[0], 0.0)
                indicator = arrays["phase_indicator"]
                self.assertEqual(indicator, [1.0 if s >= l else 0.0 for s, l in zip(solid, arrays["eta_liquid"])])
            header, rows = stat_rows(os.path.join(out, "output_statistics.csv"))
            self.assertTrue(header.startswith("# step,time,solid_fraction,liquid_fraction,"))
            self.assertEqual([row[0] for row in rows], ["0", "5", "10", "15", "20", "20"])
            self.assertEqual(rows[-1], rows[-2])
            self.assertEqual(rows[2][1], "0.5")
            radii = [float(row[10]) for row in rows]
            self.assertGreater(radii[-1], radii[0])  # undercooled liquid: the crystal grows

    def test_config_file_and_progress_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_files(tmp, file_entry("grand_potential_solidification", SOLVER_FILE, "sol.toml"))
            r = run(["--config", "fw.toml", "--output-format", "jsonl", "--progress-file", "p.jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            events = events_of(r.stdout)
            kinds = [e["type"] for e in events if e["type"] != "log"]
            self.assertEqual(kinds, ["simulation_started", "output_saved", "progress", "output_saved", "progress",
                                     "output_saved", "progress", "simulation_completed"])
            started = events[[e["type"] for e in events].index("simulation_started")]["data"]
            self.assertEqual(started["solver"], "grand_potential_solidification")
            self.assertEqual(started["grid"], {"nx": 24, "ny": 16, "nz": 1, "dx": 0.5, "dy": 0.5, "dz": 1.0})
            percents = [e["data"]["percent"] for e in events if e["type"] == "progress"]
            self.assertEqual(percents, [0.0, 50.0, 100.0])
            with open(os.path.join(tmp, "p.jsonl")) as f:
                self.assertEqual(len(f.read().splitlines()), len(events))
            res = os.path.join(tmp, "res")
            self.assertEqual(sorted(os.listdir(res)), ["sol_000000.vti", "sol_000002.vti", "sol_000004.vti",
                                                       "sol_statistics.csv"])
            _, rows = stat_rows(os.path.join(res, "sol_statistics.csv"))
            # stats_interval left out of the output table follows the snapshot interval.
            self.assertEqual([row[0] for row in rows], ["0", "2", "4", "4"])
            _, arrays = read_vti(os.path.join(res, "sol_000004.vti"))
            self.assertEqual(set(arrays["kappa_eff"]), {0.4242})


class ThreadCount(unittest.TestCase):
    def test_files_identical_for_one_and_four_threads(self):
        framework = INLINE.format(nx=272, ny=256, Lx=136.0, steps=10)
        check_same_files_for_threads(self, lambda tmp, n: run_text(tmp, framework, n), 3)


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = 0, ny = 8, Lx = 8.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: Grid dimensions must be positive"),
            ("config = { grid = { nx = 8, ny = 8, Lx = 8.0 } }", "Configuration error: Missing 'time' configuration"),
            ("config = { grid = { nx = 16, ny = 16, Lx = 16.0 }, time = { dt = 0.1, num_steps = 1 }, c_initial = 1.5 }",
             "Configuration error: c_initial must be in [0, 1], got 1.5"),
            ("config = { config_file = \"absent.toml\" }", "Configuration error: Failed to load config file: "),
        ]
        check_load_failures(self, "grand_potential_solidification", cases)


class ZeroFluxBox(unittest.TestCase):
    def test_solute_at_the_border_is_no_false_alarm(self):
        # The example in a zero-flux box of 32 x 32 nodes, long enough for the crystal and the solute it
        # rejects to reach the border: the plain mean of the concentration rises by some 8 % as the border
        # nodes fill, while the mean the step keeps (half weight on the border nodes, a quarter at the
        # corners) stays within 0.1 %. The run ends in success.
        from example_files import Example
        ex = Example("grand_potential_solidification.toml")
        for key, value in (("boundary", "ZeroFlux"), ("nx", 32), ("ny", 32), ("Lx", 32.0), ("dt", 0.008),
                           ("num_steps", 12500), ("output_interval", 12500), ("stats_interval", 6250),
                           ("output_directory", "out")):
            self.assertEqual(ex.set_all(key, value), 1, key)
        with tempfile.TemporaryDirectory() as tmp:
            ex.write(tmp)
            r = run(["--config", ex.framework], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            means = []
            for name in ("output_000000.vti", "output_012500.vti"):
                image, arrays = read_vti(os.path.join(tmp, "out", name))
                nx, ny, _ = image.GetDimensions()
                c = arrays["concentration"]
                edge = lambda q, n: 0.5 if q in (0, n - 1) else 1.0  # noqa: E731
                kept = sum(edge(i, nx) * edge(j, ny) * c[i + nx * j] for j in range(ny) for i in range(nx))
                means.append((kept / ((nx - 1) * (ny - 1)), sum(c) / len(c)))
            (kept0, plain0), (kept1, plain1) = means
            self.assertLess(abs(kept1 / kept0 - 1.0), 1e-3)
            self.assertGreater(plain1 / plain0 - 1.0, 0.05)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_solidification", tmp)
            vtis = sorted(n for n in os.listdir(out) if n.endswith(".vti"))
            self.assertEqual(len(vtis), 11)
            image, arrays = read_vti(os.path.join(out, vtis[-1]))
            self.assertEqual(image.GetDimensions(), (128, 128, 1))
            if factor == 1:
                self.assertGreater(sum(arrays["phase_indicator"]), 500)  # the crystal has grown from about 80 points


if __name__ == "__main__":
    unittest.main()
