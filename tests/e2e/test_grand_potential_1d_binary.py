"""grand_potential_1d_binary run as a user runs it: a framework file (inline keys or a solver file),
JSON-line progress, the profile, statistics and summary files, bad configurations, the example."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_load_failures, events_of, read_rows as rows, run, run_example, TempDirCase, write  # noqa: E402
NAME = "grand_potential_1d_binary"

INLINE = """
[[app_plugin]]
name = "grand_potential_1d_binary"
source = "builtin"
[app_plugin.config]
init_type = "single_interface"
mu_right = -0.2
output_directory = "out/binary"
output_interval = 10
stats_interval = 5
[app_plugin.config.grid]
nx = 32
Lx = 16
[app_plugin.config.time]
dt = 0.01
num_steps = 20
"""

SOLVER_FILE = """
init_type = "step"
va = 2.0
[grid]
nx = 16
Lx = 8.0
[time]
dt = 0.01
num_steps = 7
[output]
directory = "res"
prefix = "case"
interval = 3
stats_interval = 100
save_summary = false
"""


class BinaryRun(TempDirCase):
    def test_inline_entry_with_json_lines(self):
        write(os.path.join(self.dir, "fw.toml"), INLINE)
        r = run(["--config", "fw.toml", "--output-format", "jsonl", "--progress-file", "progress.jsonl"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("OK grand_potential_1d_binary: Completed successfully", r.stderr)
        self.assertIn("[INFO] Grand Potential 1D Binary Solver (JSONL mode) \u2014 Grid: 32 (Lx=16, dx=0.500000), "
                      "steps: 20, dt: 0.01", r.stderr)
        events = events_of(r.stdout)
        kinds = [(e["type"], e["data"].get("step")) for e in events if e["type"] != "log"]
        self.assertEqual(kinds, [("simulation_started", None), ("output_saved", 0), ("progress", 0),
                                 ("output_saved", 10), ("progress", 10), ("output_saved", 20), ("progress", 20),
                                 ("simulation_completed", None)])
        started = events[[e["type"] for e in events].index("simulation_started")]["data"]
        self.assertEqual(started["solver"], NAME)
        self.assertEqual(started["grid"]["nx"], 32)
        self.assertEqual(started["grid"]["dx"], 0.5)
        saved = [e["data"]["output_dir"] for e in events if e["type"] == "output_saved"]
        self.assertEqual(saved, ["out/binary"] * 3)
        with open(os.path.join(self.dir, "progress.jsonl")) as f:
            self.assertEqual([json.loads(l) for l in f], events)

        out = os.path.join(self.dir, "out", "binary")
        self.assertEqual(sorted(os.listdir(out)), ["output_000000.csv", "output_000010.csv", "output_000020.csv",
                                                   "output_statistics.csv", "output_summary.json"])
        profile = rows(os.path.join(out, "output_000020.csv"))
        self.assertEqual(profile[0], ["# x", "eta", "mu", "c"])
        self.assertEqual(len(profile), 33)
        self.assertEqual(profile[32][0], "15.500000")
        for row in profile[1:]:
            self.assertTrue(0.0 <= float(row[1]) <= 1.0)
            self.assertEqual(len(row[2].split(".")[1]), 6)
        stats = rows(os.path.join(out, "output_statistics.csv"))
        self.assertEqual(stats[0][0], "# step")
        self.assertEqual([s[0] for s in stats[1:]], ["0", "5", "10", "15", "20", "20"])
        with open(os.path.join(out, "output_summary.json")) as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        summary = json.loads(text)
        self.assertEqual(list(summary), sorted(summary))
        self.assertEqual(summary["N"], 32)
        self.assertEqual(summary["final_step"], 20)
        self.assertAlmostEqual(summary["final_alpha_fraction"] + summary["final_beta_fraction"], 1.0)
        self.assertAlmostEqual(summary["final_eta_average"], float(stats[-1][4]), places=5)

    def test_solver_file_entry(self):
        write(os.path.join(self.dir, "binary.toml"), SOLVER_FILE)
        write(os.path.join(self.dir, "fw.toml"),
              '[[app_plugin]]\nname = "grand_potential_1d_binary"\nconfig = { config_file = "binary.toml", kappa = -1 }\n')
        r = run(["-c", "fw.toml"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "res"))),
                         ["case_000000.csv", "case_000003.csv", "case_000006.csv", "case_000007.csv",
                          "case_statistics.csv"])
        first = rows(os.path.join(self.dir, "res", "case_000000.csv"))
        # Step profile: the left half holds eta_left = 1 and mu_left = 0, the right half 0 and -0.1.
        self.assertEqual(first[1][1:3], ["1.000000", "0.000000"])
        self.assertEqual(first[16][1:3], ["0.000000", "-0.100000"])

    def test_bad_configurations_are_reported(self):
        cases = [
            ("config = { grid = { nx = 10.0, Lx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Other error: Configuration error: 'grid.nx' is the number 10.0, not an integer of at least 1"),
            ("config = { grid = { nx = 1, Lx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Other error: Configuration error: Grid nx must be at least 2 for the periodic 1-D step"),
            ("config = { grid = { nx = 8, Lx = 1.0 }, time = { dt = 0.0, num_steps = 1 } }",
             "Other error: Configuration error: Time step dt must be positive"),
            ("config = { config_file = \"absent.toml\" }",
             "Other error: Configuration error: Failed to load config file: "),
        ]
        check_load_failures(self, NAME, cases)

    def test_example_runs(self):
        out, factor = run_example(self, "grand_potential_1d_binary", self.dir)
        stats = rows(os.path.join(out, "output_statistics.csv"))
        # Alpha grows from half of the line toward the lever-rule fraction.
        self.assertEqual(stats[1][2], "0.500000")
        if factor == 1:
            self.assertGreater(float(stats[-1][2]), 0.55)
        self.assertEqual(len([n for n in os.listdir(out) if n.startswith("output_0")]), 11)


if __name__ == "__main__":
    unittest.main()
