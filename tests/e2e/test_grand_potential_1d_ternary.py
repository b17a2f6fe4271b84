"""grand_potential_1d_ternary run as a user runs it: a framework file (inline keys or a solver file),
JSON-line progress, the profile, statistics and summary files, bad configurations, the example."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import (check_load_failures, events_of, file_entry, read_rows as rows, run, run_example,  # noqa: E402
                        TempDirCase, write, write_files)

INLINE = """
[[app_plugin]]
name = "grand_potential_1d_ternary"
source = "builtin"
[app_plugin.config]
init_type = "single_interface"
D_A = 0.5
k_B_beta = 5.0
output_directory = "out"
output_prefix = "tern"
output_interval = 4
stats_interval = 3
[app_plugin.config.grid]
nx = 24
Lx = 12.0
[app_plugin.config.time]
dt = 0.005
num_steps = 9
"""

SOLVER_FILE = """
init_type = "random"
noise_amplitude = 0.1
d_a = 0.5
[grid]
nx = 12
Lx = 6.0
[time]
dt = 0.005
num_steps = 2
[output]
directory = "res"
save_csv = false
"""


class TernaryRun(TempDirCase):
    def test_inline_entry_with_json_lines(self):
        write(os.path.join(self.dir, "fw.toml"), INLINE)
        r = run(["--config", "fw.toml", "--output-format", "jsonl"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("OK grand_potential_1d_ternary: Completed successfully", r.stderr)
        self.assertIn("[INFO] Grand Potential 1D Ternary Solver (JSONL mode) \u2014 Grid: 24 (Lx=12, dx=0.500000), "
                      "steps: 9, dt: 0.005", r.stderr)
        events = events_of(r.stdout)
        kinds = [(e["type"], e["data"].get("step")) for e in events if e["type"] != "log"]
        self.assertEqual(kinds, [("simulation_started", None), ("output_saved", 0), ("progress", 0),
                                 ("output_saved", 4), ("progress", 4), ("output_saved", 8), ("progress", 8),
                                 ("simulation_completed", None)])
        self.assertEqual(events[[e["type"] for e in events].index("simulation_started")]["data"]["solver"],
                         "grand_potential_1d_ternary")
        progress = [e["data"] for e in events if e["type"] == "progress"]
        self.assertAlmostEqual(progress[-1]["percent"], 800 / 9)

        out = os.path.join(self.dir, "out")
        self.assertEqual(sorted(os.listdir(out)), ["tern_000000.csv", "tern_000004.csv", "tern_000008.csv",
                                                   "tern_000009.csv", "tern_statistics.csv", "tern_summary.json"])
        profile = rows(os.path.join(out, "tern_000009.csv"))
        self.assertEqual(profile[0], ["# x", "eta", "mu_A", "mu_B", "c_A", "c_B", "c_C"])
        self.assertEqual(len(profile), 25)
        for row in profile[1:]:
            c_a, c_b, c_c = float(row[4]), float(row[5]), float(row[6])
            self.assertAlmostEqual(c_a + c_b + c_c, 1.0, places=5)
        stats = rows(os.path.join(out, "tern_statistics.csv"))
        self.assertEqual(len(stats[0]), 11)
        self.assertEqual([s[0] for s in stats[1:]], ["0", "3", "6", "9", "9"])
        with open(os.path.join(out, "tern_summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(list(summary), sorted(summary))
        # mu_A's profile lies 2.25 % of its range off a step five times smaller's three steps in (t = 0.015),
        # which the run tells: the fifteen keys and the warnings.
        self.assertEqual(len(summary), 16)
        self.assertIn("stepped alongside by dt/2 differ in mu_A", summary["warnings"][0])
        self.assertEqual(summary["final_step"], 9)

    def test_solver_file_entry_without_csv(self):
        write_files(self.dir, file_entry("grand_potential_1d_ternary", SOLVER_FILE, "t.toml"))
        r = run(["-c", "fw.toml"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.dir, "res")), ["output_summary.json"])

    def test_bad_configurations_are_reported(self):
        cases = [
            ("config = { grid = { nx = 8, Lx = 1.0 }, time = { dt = 0.1, num_steps = 1 }, k_A_beta = 0 }",
             "Other error: Configuration error: k_A_beta must be positive, got 0"),
            ("config = { grid = { nx = 8, Lx = 1.0 } }", "Other error: Configuration error: Missing 'time' configuration"),
        ]
        check_load_failures(self, "grand_potential_1d_ternary", cases, no_cases_dir=False)

    def test_a_start_that_leaves_phase_beta_unstable_is_told(self):
        """Phase beta holds while omega_alpha - omega_beta there stays above -3*interface_energy*(2*gamma_val -
        1)/interface_width (-0.6 with the defaults, -0.3 at gamma_val 1). A step start with alpha on the left
        puts the right side's gap at 0.2*mu_A with the defaults' equal k: past the bound the load warns on the
        terminal and the summary repeats it; inside it stays silent. (The example's start sits at the bound
        itself and stays silent: test_kept_means runs it without a warning.)"""
        told = "[WARN] Phase beta is unstable at the start: its omega_alpha - omega_beta, set by mu_A_left, " \
               "mu_A_right, mu_B_left and mu_B_right, reaches %s, below -3*interface_energy*(2*gamma_val - " \
               "1)/interface_width = %s; profiles written as it turns to alpha lie off a smaller dt's"
        step = 'init_type = "step", mu_B_right = 0.0, output_directory = "out", grid = { nx = 16, Lx = 8.0 }, ' \
               "time = { dt = 0.001, num_steps = 2 }"
        cases = [
            ("mu_A_right = -3.05", told % ("-0.61", "-0.6")),
            ("mu_A_right = -2.95", None),
            ("mu_A_right = -2.0, gamma_val = 1.0", told % ("-0.4", "-0.3")),
            ("mu_A_right = -2.0, gamma_val = 1.0, interface_energy = 0.3", None),
            ("mu_A_right = -2.0, interface_width = 4.0", told % ("-0.4", "-0.3")),
            # Phase alpha holds at any gap: a far lower one on the left is no warning.
            ("mu_A_left = -5.0, mu_A_right = 0.0", None),
        ]
        for keys, warning in cases:
            with self.subTest(keys=keys):
                write(os.path.join(self.dir, "fw.toml"), '[[app_plugin]]\nname = "grand_potential_1d_ternary"\n'
                      "config = { %s, %s }\n" % (step, keys))
                r = run(["-c", "fw.toml"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = [l for l in r.stderr.splitlines() if "Phase beta" in l]
                with open(os.path.join(self.dir, "out", "output_summary.json")) as f:
                    summary = json.load(f).get("warnings", [])
                self.assertEqual(lines, [warning] if warning else [], r.stderr)
                self.assertEqual([w for w in summary if w.startswith("Phase beta")],
                                 [warning[len("[WARN] "):]] if warning else [])

    def test_example_runs(self):
        out, factor = run_example(self, "grand_potential_1d_ternary", self.dir)
        stats = rows(os.path.join(out, "output_statistics.csv"))
        self.assertEqual(stats[1][2], "0.500000")
        if factor == 1:
            self.assertGreater(float(stats[-1][2]), 0.7)


if __name__ == "__main__":
    unittest.main()
