"""The grand-potential ripening solver run as a user runs it: snapshots read back with VTK's own XML
reader, the statistics file, progress lines, thread-count independence, bad configurations and the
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
name = "grand_potential_ripening"
[app_plugin.config]
mu_initial = -0.25
particles_n = {n}
particles_seed = 5
particles_r_min = 2.0
particles_r_max = 4.0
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
nx = 40
ny = 20
Lx = 20.0
Ly = 10.0
[time]
dt = 0.01
num_steps = 4
[output]
directory = "res"
prefix = "rip"
interval = 2
[particles]
mode = "Grid"
n_particles = 2
r_min = 1.0
r_max = 2.0
"""

ARRAYS = ["eta_matrix", "eta_precipitate", "mu", "concentration", "phase_indicator"]


class InlineRun(unittest.TestCase):
    def test_snapshots_statistics_and_outcome(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), INLINE.format(n=6, nx=48, ny=40, Lx=48.0, steps=20))
            os.makedirs(os.path.join(tmp, "out"))
            write(os.path.join(tmp, "out", "output_statistics.csv"), "stale\n")
            write(os.path.join(tmp, "out", "notes.txt"), "mine")
            r = run(["--config", "fw.toml"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_ripening: Completed successfully", r.stderr)
            self.assertIn("[INFO] Initialized ripening: placed 6 particles (target 6), mode=Random, r=[2,4], "
                          "interface_width=2.0000, mu_initial=-0.250000, energy_model=IdealSolution", r.stderr)
            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)), ["notes.txt", "output_000000.vti", "output_000010.vti",
                                                       "output_000020.vti", "output_statistics.csv"])
            for name in ("output_000000.vti", "output_000020.vti"):
                image, arrays = read_vti(os.path.join(out, name))
                self.assertEqual(image.GetDimensions(), (48, 40, 1))
                self.assertEqual(image.GetSpacing(), (1.0, 1.2, 1.0))
                self.assertEqual(list(arrays), ARRAYS)
                p, m = arrays["eta_precipitate"], arrays["eta_matrix"]
                self.assertTrue(all(0.0 <= v <= 1.0 for v in p))
                self.assertEqual(arrays["phase_indicator"], [1.0 if a >= b else 0.0 for a, b in zip(p, m)])
            header, rows = stat_rows(os.path.join(out, "output_statistics.csv"))
            self.assertTrue(header.startswith("# step,time,matrix_fraction,precipitate_fraction,avg_c,"))
            self.assertEqual([row[0] for row in rows], ["0", "5", "10", "15", "20", "20"])
            self.assertEqual(rows[2][1], "5.00000000e-1")
            self.assertEqual(rows[0][7], "6")     # six separate particles at the start
            self.assertEqual(rows[0][5], "0.00000000e0")  # no conservation error against itself
            self.assertLess(abs(float(rows[-1][5])), 1e-2)

    def test_config_file_and_progress_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_files(tmp, file_entry("grand_potential_ripening", SOLVER_FILE, "rip.toml"))
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            events = events_of(r.stdout)
            kinds = [e["type"] for e in events if e["type"] != "log"]
            self.assertEqual(kinds, ["simulation_started", "output_saved", "progress", "output_saved", "progress",
                                     "output_saved", "progress", "simulation_completed"])
            started = events[[e["type"] for e in events].index("simulation_started")]["data"]
            self.assertEqual(started["solver"], "grand_potential_ripening")
            self.assertEqual(started["grid"], {"nx": 40, "ny": 20, "nz": 1, "dx": 0.5, "dy": 0.5, "dz": 1.0})
            res = os.path.join(tmp, "res")
            self.assertEqual(sorted(os.listdir(res)), ["rip_000000.vti", "rip_000002.vti", "rip_000004.vti",
                                                       "rip_statistics.csv"])
            _, rows = stat_rows(os.path.join(res, "rip_statistics.csv"))
            self.assertEqual([row[0] for row in rows], ["0", "2", "4", "4"])
            self.assertEqual(rows[0][7], "2")


class ThreadCount(unittest.TestCase):
    def test_files_identical_for_one_and_four_threads(self):
        framework = INLINE.format(n=60, nx=272, ny=256, Lx=272.0, steps=10)
        check_same_files_for_threads(self, lambda tmp, n: run_text(tmp, framework, n), 3)


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        grid = "grid = { nx = 32, ny = 32, Lx = 32.0 }, time = { dt = 0.1, num_steps = 1 }"
        cases = [
            ("config = { " + grid + " }",
             "Configuration error: particles may not fit: N\u00b7\u03c0\u00b7r_max\u00b2 (1130.9734) must be < "
             "0.9\u00b7Lx\u00b7Ly (921.6000); reduce n_particles or r_max"),
            ("config = { grid = { nx = 64.0, ny = 8, Lx = 8.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 64.0, not an integer of at least 1"),
            ("config = { " + grid + ", particles_n = 2, particles_min_gap = 100.0 }",
             "Configuration error: place_particles: rejected sampling exceeded 20000 attempts after placing 1/2"),
            ("config = { config_file = \"absent.toml\" }", "Configuration error: Failed to load config file: "),
        ]
        check_load_failures(self, "grand_potential_ripening", cases)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_ripening", tmp)
            vtis = sorted(n for n in os.listdir(out) if n.endswith(".vti"))
            self.assertEqual(len(vtis), 9)
            _, rows = stat_rows(os.path.join(out, "output_statistics.csv"))
            first, last = rows[0], rows[-1]
            if factor > 1:
                return  # the shortened run of the sanitizer build has not coarsened yet
            # Coarsening: fewer particles, larger mean radius.
            self.assertLess(int(last[7]), int(first[7]))
            self.assertGreater(float(last[8]), float(first[8]))


if __name__ == "__main__":
    unittest.main()
