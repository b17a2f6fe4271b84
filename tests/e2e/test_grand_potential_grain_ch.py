"""grand_potential_grain_ch run as a user runs it: an inline entry and a config_file entry through the
program, snapshots read back with VTK's own XML reader, the statistics file, JSON lines, identical files
for any thread count, load failures, and the example configuration."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import (check_load_failures, events_of, file_entry, read_bytes, read_rows, read_vti, run,  # noqa: E402
                        run_example, write, write_files)


INLINE = """
[[app_plugin]]
name = "grand_potential_grain_ch"
[app_plugin.config]
n_grains = 4
seed = 3
output_directory = "out"
output_interval = 2
stats_interval = 1
Ac = 0.5
grid = { nx = 24, ny = 16, Lx = 24.0 }
time = { dt = 0.01, num_steps = 5 }
"""

SOLVER_FILE = """
model = "guo2023"
n_grains = 3
grain_init = "circular"
grain_r = 5.0
noise_type = "guo"
noise_P = "phi_g"
M_t = 5.0
m1 = 0.5
[grid]
nx = 20
ny = 12
Lx = 20.0
Ly = 12.0
[time]
dt = 0.001
num_steps = 3
[output]
directory = "gch"
prefix = "run"
interval = 3
stats_interval = 3
"""


class InlineEntry(unittest.TestCase):
    def test_files_events_and_outcome(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), INLINE)
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_grain_ch: Completed successfully", r.stderr)
            events = events_of(r.stdout)
            kinds = [e["type"] for e in events]
            self.assertEqual(kinds[0], "log")
            self.assertEqual(events[0]["data"]["message"],
                             "Grain + Cahn-Hilliard Solver (JSONL mode) \u2014 Grid: 24 x 16 (Lx=24, Ly=24), "
                             "steps: 5, dt: 0.01")
            self.assertEqual(kinds[1], "simulation_started")
            self.assertEqual(events[1]["data"]["solver"], "grand_potential_grain_ch")
            self.assertEqual([e["data"]["step"] for e in events if e["type"] == "output_saved"], [0, 2, 4])
            self.assertEqual([e["data"]["step"] for e in events if e["type"] == "progress"], [0, 2, 4])
            self.assertEqual(kinds[-1], "simulation_completed")
            self.assertTrue(all(e["data"]["output_dir"] == "out" for e in events if e["type"] == "output_saved"))

            out = os.path.join(tmp, "out")
            self.assertEqual(sorted(os.listdir(out)),
                             ["grain_ch_statistics.csv"] + ["grain_ch_step_%06d.vti" % s for s in (0, 2, 4, 5)])
            for step in (0, 5):
                image, arrays = read_vti(os.path.join(out, "grain_ch_step_%06d.vti" % step), types=True)
                self.assertEqual(image.GetDimensions(), (24, 16, 1))
                self.assertEqual(image.GetSpacing(), (1.0, 1.5, 1.0))
                self.assertEqual(list(arrays), ["concentration", "chemical_potential", "grain_id", "mobility",
                                                "Phi_grain"])
                self.assertEqual(arrays["grain_id"][0], "int")
                self.assertTrue(all(0.0 <= c <= 1.0 for c in arrays["concentration"][1]))
                self.assertEqual(set(arrays["grain_id"][1]), {0.0, 1.0, 2.0, 3.0})
            # Step 0: the model's values of the initial state; M_bulk = M_gb = 1 makes the mobility 1.
            _, first = read_vti(os.path.join(out, "grain_ch_step_000000.vti"), types=True)
            self.assertTrue(all(abs(m - 1.0) < 1e-12 for m in first["mobility"][1]))
            self.assertGreater(max(first["Phi_grain"][1]), 0.0)
            self.assertGreater(max(abs(v) for v in first["chemical_potential"][1]), 0.0)

            rows = read_rows(os.path.join(out, "grain_ch_statistics.csv"))
            self.assertEqual(rows[0][:3], ["# step", "time", "c_avg"])
            self.assertEqual(len(rows[0]), 12)
            self.assertEqual([row[0] for row in rows[1:]], ["0", "1", "2", "3", "4", "5", "5"])
            self.assertEqual(rows[-1], rows[-2])
            self.assertEqual(rows[4][1], "0.03")


class EmptyOutputDirectory(unittest.TestCase):
    def test_files_go_to_the_current_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), INLINE.replace('output_directory = "out"', 'output_directory = ""')
                  .replace("num_steps = 5", "num_steps = 0"))
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)),
                             ["fw.toml", "grain_ch_statistics.csv", "grain_ch_step_000000.vti"])
            saved = [json.loads(l) for l in r.stdout.splitlines() if '"output_saved"' in l]
            self.assertEqual([e["data"]["output_dir"] for e in saved], [""])


class FileEntry(unittest.TestCase):
    def test_guo2023_from_a_file_and_thread_count(self):
        results = []
        for threads in (1, 3):
            with tempfile.TemporaryDirectory() as tmp:
                write_files(tmp, file_entry("grand_potential_grain_ch", SOLVER_FILE, "gch.toml"))
                r = run(["-c", "fw.toml"], tmp, threads)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = os.path.join(tmp, "gch")
                names = sorted(os.listdir(out))
                self.assertEqual(names, ["run_statistics.csv", "run_step_000000.vti", "run_step_000003.vti"])
                _, arrays = read_vti(os.path.join(out, "run_step_000003.vti"), types=True)
                self.assertEqual(list(arrays), ["concentration", "chemical_potential", "grain_id", "mobility",
                                                "phi_g", "Phi_grain"])
                # The disc (grain 0) centred on the left edge, the matrix (grain 1) around it, grain 2 empty.
                ids = arrays["grain_id"][1]
                self.assertEqual(ids[0 + 20 * 6], 0.0)
                self.assertEqual(ids[10 + 20 * 6], 1.0)
                self.assertNotIn(2.0, ids)
                results.append({n: read_bytes(os.path.join(out, n)) for n in names})
        self.assertEqual(results[0], results[1])


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = 8, ny = 8 } }", "Configuration error: Missing 'time' configuration"),
            ("config = { grid = { nx = 8.0, ny = 8 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 8.0, not an integer of at least 1"),
            ("config = { grid = { nx = 8, ny = 8 }, time = { dt = 0.1, num_steps = 1 }, L_ac = 0 }",
             "Configuration error: L_ac must be positive"),
            ("config = { grid = { nx = 8, ny = 8 }, time = { dt = 0.01, num_steps = 1 }, eps = 0.05 }",
             "Configuration error: eps must be above 0.5, got 0.05: at or below it no grain holds"),
            ("config = { config_file = \"absent.toml\" }",
             "/absent.toml): No such file or directory"),
        ]
        check_load_failures(self, "grand_potential_grain_ch", cases)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grand_potential_grain_ch", tmp)
            image, arrays = read_vti(os.path.join(out, "grain_ch_step_%06d.vti" % (4000 // factor)), types=True)
            self.assertEqual(image.GetDimensions(), (64, 64, 1))
            self.assertIn("grain_id", arrays)
            rows = read_rows(os.path.join(out, "grain_ch_statistics.csv"))
            self.assertEqual(rows[-1][0], str(4000 // factor))


if __name__ == "__main__":
    unittest.main()
