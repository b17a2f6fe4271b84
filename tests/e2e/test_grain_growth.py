"""The grain growth solver run as a user runs it: snapshot files read back with VTK's own XML reader,
identical output for any thread count, and bad configurations reported by the program."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import dir_bytes, events_of, read_rows, read_vti, run, run_example, write  # noqa: E402

SOLVER_FILE = """
kappa = 1.0
num_order_params = 4
progress_interval = 2
output = {{ directory = "out", interval = 2, format = "Both", order_parameters = true }}
initial_condition = {{ num_grains = 4, seed = 7 }}
anisotropy = {{ enabled = true, dtheta_h_deg = 25.0 }}
[grid]
nx = {nx}
ny = {ny}
nz = {nz}
dx = 0.5
dy = 0.5
dz = 1.0
[time]
dt = 0.02
num_steps = 5
"""

FRAMEWORK = """
[[app_plugin]]
name = "grain_growth"
config = {{ config_file = "{path}" }}
"""

CASE_A = """
[[app_plugin]]
name = "grain_growth"
[app_plugin.config]
num_order_params = 16
num_grains = 16
output_directory = "out"
output_interval = 5
output_format = "both"
progress_interval = 5
anisotropy = {{ enabled = {aniso} }}
[app_plugin.config.grid]
nx = 64
ny = 48
nz = 1
dx = 1.0
[app_plugin.config.time]
dt = 0.05
num_steps = 21
"""


def read_csv(path):
    rows = read_rows(path)
    return rows[0], [(int(r[0]), int(r[1]), int(r[2]), float(r[3])) for r in rows[1:]]


class SnapshotsReadBack(unittest.TestCase):
    def check_grid(self, nx, ny, nz):
        with tempfile.TemporaryDirectory() as tmp:
            solver = os.path.join(tmp, "gg.toml")
            write(solver, SOLVER_FILE.format(nx=nx, ny=ny, nz=nz))
            write(os.path.join(tmp, "fw.toml"), FRAMEWORK.format(path=solver))
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            events = events_of(r.stdout)
            saved = [e["data"]["step"] for e in events if e["type"] == "output_saved"]
            self.assertEqual(saved, [0, 2, 4])
            out = os.path.join(tmp, "out")
            names = sorted(os.listdir(out))
            vtis = [n for n in names if n.endswith(".vti")]
            # grain ids, four order parameters and the local coefficient, at three steps.
            self.assertEqual(len(vtis), 3 * 6)
            self.assertEqual(len([n for n in names if n.endswith(".csv")]), 3 * 5)
            for name in vtis:
                image, arrays = read_vti(os.path.join(out, name))
                self.assertEqual(image.GetDimensions(), (nx, ny, nz), name)
                self.assertEqual(image.GetSpacing(), (0.5, 0.5, 1.0), name)
                stem = name[:-len(".vti")]
                if stem.startswith("grain_ids"):
                    want_array, column = "grain_ids", "grain_id"
                elif stem.startswith("order_param"):
                    want_array, column = "order_param_" + str(int(stem.split("_")[2])), "eta"
                else:
                    want_array, column = "kappa_local", None
                self.assertEqual(list(arrays), [want_array], name)
                values = arrays[want_array]
                self.assertEqual(len(values), nx * ny * nz)
                if column is None:
                    self.assertTrue(all(0.0 <= v <= 1.0 + 1e-12 for v in values))
                    continue
                header, rows = read_csv(os.path.join(out, stem + ".csv"))
                self.assertEqual(header, ["x", "y", "z", column])
                self.assertEqual(len(rows), nx * ny * nz)
                for idx in (0, 1, nx, nx * ny - 1, len(rows) - 1):
                    x, y, z, v = rows[idx]
                    self.assertEqual(x + nx * (y + ny * z), idx)
                    self.assertAlmostEqual(values[idx], v, places=9)
                    # The VTK point at (x, y, z) is the same point.
                    self.assertAlmostEqual(image.GetScalarComponentAsDouble(x, y, z, 0), v, places=9)

    def test_two_dimensional(self):
        self.check_grid(6, 5, 1)

    def test_three_dimensional(self):
        self.check_grid(4, 3, 3)


class NoSteps(unittest.TestCase):
    def test_a_run_of_no_steps_writes_its_start_as_step_0(self):
        solver = SOLVER_FILE.format(nx=6, ny=5, nz=1).replace("num_steps = 5", "num_steps = 0")
        for args in (["-c", "fw.toml"], ["-c", "fw.toml", "--output-format", "jsonl"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                write(os.path.join(tmp, "s.toml"), solver)
                write(os.path.join(tmp, "fw.toml"), FRAMEWORK.format(path="s.toml"))
                r = run(args, tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = os.path.join(tmp, "out")
                expected = ["grain_ids_000000.csv", "grain_ids_000000.vti", "kappa_local_000000.vti"]
                expected += ["order_param_%02d_000000.%s" % (i, ext) for i in range(4) for ext in ("csv", "vti")]
                self.assertEqual(sorted(os.listdir(out)), sorted(expected))
                # The start: each grain's own order parameter 1 less the noise, so four grains.
                _, arrays = read_vti(os.path.join(out, "grain_ids_000000.vti"))
                self.assertEqual(sorted(set(arrays["grain_ids"])), [0.0, 1.0, 2.0, 3.0])
                if "jsonl" in args:
                    saved = [e["data"]["step"] for e in events_of(r.stdout) if e["type"] == "output_saved"]
                    self.assertEqual(saved, [0])


class ThreadCount(unittest.TestCase):
    def test_files_identical_for_one_and_four_threads(self):
        for aniso in ("false", "true"):
            outputs = []
            for threads in (1, 4):
                with tempfile.TemporaryDirectory() as tmp:
                    write(os.path.join(tmp, "fw.toml"), CASE_A.format(aniso=aniso))
                    r = run(["-c", "fw.toml", "--output-format", "jsonl"], tmp, threads)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    out = os.path.join(tmp, "out")
                    files = dir_bytes(out)
                    metrics = [json.loads(l)["data"]["metrics"] for l in r.stdout.splitlines()
                               if l.startswith('{"type":"progress"')]
                    outputs.append((files, metrics))
            self.assertEqual(len(outputs[0][0]), 5 * (2 + (1 if aniso == "true" else 0)))
            self.assertEqual(outputs[0][0], outputs[1][0])
            self.assertEqual(outputs[0][1], outputs[1][1])


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        cases = [
            ("config = { grid = { nx = -1, ny = 8, nz = 1, dx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the integer -1, not an integer of at least 1"),
            ("config = { grid = { nx = 64.0, ny = 8, nz = 1, dx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 64.0, not an integer of at least 1"),
            ("config = { grid = { nx = 8, ny = 8, nz = 1, dx = 1.0 } }",
             "Configuration error: Missing 'time' configuration"),
            ("config = { config_file = \"absent.toml\" }",
             "Configuration error: Failed to load config file: "),
        ]
        for entry, message in cases:
            with self.subTest(entry=entry), tempfile.TemporaryDirectory() as tmp:
                write(os.path.join(tmp, "fw.toml"), '[[app_plugin]]\nname = "grain_growth"\n' + entry + "\n")
                r = run(["-c", "fw.toml"], tmp)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("[WARN] Failed to load plugin 'grain_growth': ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("1 plugin(s) failed to load", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "output")))


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, _ = run_example(self, "grain_growth", tmp, threads=1)
            vtis = sorted(n for n in os.listdir(out) if n.startswith("grain_ids") and n.endswith(".vti"))
            self.assertTrue(vtis)
            image, arrays = read_vti(os.path.join(out, vtis[-1]))
            self.assertEqual(list(arrays), ["grain_ids"])
            self.assertGreater(image.GetNumberOfPoints(), 1000)


if __name__ == "__main__":
    unittest.main()
