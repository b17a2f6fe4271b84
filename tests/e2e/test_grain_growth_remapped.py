"""The grain growth solver with grain remapping run as a user runs it: snapshot files read back with VTK's
own XML reader, events and console lines, identical files for any thread count, and bad configurations."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import dir_bytes, events_of, example, read_vti, run, run_example, write  # noqa: E402

SOLVER_FILE = """
max_num_grains = 6
max_num_eta = 6
eta_threshold = 0.001
output = {{ directory = "out", interval = 4 }}
initial_condition = {{ seed = 11 }}
remapping = {{ interval = 3 }}
aabb = {{ epsilon_r = 1.2, epsilon_a = 2.0 }}
[grid]
nx = {nx}
ny = {ny}
nz = {nz}
dx = 0.5
[time]
dt = 0.02
num_steps = 8
"""

FRAMEWORK = """
[[app_plugin]]
name = "grain_growth_remapped"
config = {{ config_file = "{path}" }}
"""

INLINE = """
[[app_plugin]]
name = "grain_growth_remapped"
[app_plugin.config]
max_num_grains = 40
max_num_eta = 16
seed = 5
remapping_interval = 5
output_directory = "out"
output_interval = 10
[app_plugin.config.grid]
nx = 96
ny = 80
nz = 1
dx = 1.0
[app_plugin.config.time]
dt = 0.05
num_steps = 20
"""


class SnapshotsReadBack(unittest.TestCase):
    def check_grid(self, nx, ny, nz):
        with tempfile.TemporaryDirectory() as tmp:
            solver = os.path.join(tmp, "ggr.toml")
            write(solver, SOLVER_FILE.format(nx=nx, ny=ny, nz=nz))
            write(os.path.join(tmp, "fw.toml"), FRAMEWORK.format(path=solver))
            r = run(["--config", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grain_growth_remapped: Completed successfully", r.stderr)
            self.assertIn("  Initial coloring: ", r.stderr)
            events = events_of(r.stdout)
            kinds = [(e["type"], e["data"].get("step")) for e in events if e["type"] != "log"]
            self.assertEqual(kinds, [("simulation_started", None), ("output_saved", 0), ("progress", 0),
                                     ("remapping_performed", 3), ("output_saved", 4), ("progress", 4),
                                     ("remapping_performed", 6), ("output_saved", 8), ("progress", 8),
                                     ("simulation_completed", None)])
            self.assertEqual(events[0]["type"], "log")
            self.assertEqual(events[1]["data"]["solver"], "grain_growth_remapped")
            self.assertEqual(events[1]["data"]["grid"], {"nx": nx, "ny": ny, "nz": nz, "dx": 0.5, "dy": 1.0, "dz": 1.0})
            self.assertEqual({e["data"]["output_dir"] for e in events if e["type"] == "output_saved"}, {"out"})
            # A successful remapping writes its colour summary and done line.
            self.assertEqual(r.stderr.count("  Remapping done: "), 2, r.stderr)

            out = os.path.join(tmp, "out")
            names = sorted(os.listdir(out))
            stems = ["grain_identity", "grain_color", "dominant_eta"] + ["eta_%02d" % k for k in range(6)]
            self.assertEqual(names, sorted("%s_step_%06d.vti" % (s, t) for s in stems for t in (0, 4, 8)))
            for step in (0, 4, 8):
                arrays = {}
                for stem in stems:
                    image, got = read_vti(os.path.join(out, "%s_step_%06d.vti" % (stem, step)), types=True)
                    self.assertEqual(image.GetDimensions(), (nx, ny, nz), stem)
                    self.assertEqual(image.GetSpacing(), (1.0, 1.0, 1.0), stem)
                    self.assertEqual(list(got), [stem])
                    kind, values = got[stem]
                    self.assertEqual(kind, "double" if stem.startswith("eta_") else "int")
                    self.assertEqual(len(values), nx * ny * nz)
                    arrays[stem] = values
                etas = [arrays["eta_%02d" % k] for k in range(6)]
                for v in range(nx * ny * nz):
                    self.assertTrue(all(0.0 <= e[v] <= 1.0 for e in etas))
                    column = [e[v] for e in etas]
                    best = max(column)
                    self.assertEqual(arrays["dominant_eta"][v], column.index(best) if best > 0 else 0)
                    self.assertGreaterEqual(arrays["grain_identity"][v], -1)
                    if arrays["grain_identity"][v] < 0:
                        self.assertEqual(arrays["grain_color"][v], -1)
                if step == 0:
                    # Sharp start: every voxel of a grain is 1 in the field of its colour.
                    for v in range(nx * ny * nz):
                        c = int(arrays["grain_color"][v])
                        self.assertEqual([e[v] for e in etas], [1.0 if k == c else 0.0 for k in range(6)])

    def test_two_dimensional(self):
        self.check_grid(10, 8, 1)

    def test_three_dimensional(self):
        self.check_grid(6, 5, 4)


class ThreadCount(unittest.TestCase):
    def test_files_identical_for_one_and_three_threads(self):
        outputs = []
        for threads in (1, 3):
            with tempfile.TemporaryDirectory() as tmp:
                write(os.path.join(tmp, "fw.toml"), INLINE)
                r = run(["-c", "fw.toml", "--output-format", "jsonl"], tmp, threads)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = os.path.join(tmp, "out")
                files = dir_bytes(out)
                metrics = [(e["type"], e["data"].get("metrics"), e["data"].get("colors_used"))
                           for e in events_of(r.stdout) if e["type"] in ("progress", "remapping_performed")]
                outputs.append((files, metrics))
        self.assertEqual(len(outputs[0][0]), 3 * (3 + 16))
        self.assertEqual(outputs[0][0], outputs[1][0])
        self.assertEqual(outputs[0][1], outputs[1][1])


class BadInput(unittest.TestCase):
    def run_entry(self, entry):
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        write(os.path.join(tmp, "fw.toml"), '[[app_plugin]]\nname = "grain_growth_remapped"\n' + entry + "\n")
        return tmp, run(["-c", "fw.toml"], tmp)

    def test_load_failures_are_reported(self):
        grid = "grid = { nx = 16, ny = 16, nz = 1, dx = 1.0 }, time = { dt = 0.1, num_steps = 1 }, output_interval = 1"
        cases = [
            ("config = { grid = { nx = 64.0, ny = 8, nz = 1, dx = 1.0 }, time = { dt = 0.1, num_steps = 1 } }",
             "Configuration error: 'grid.nx' is the number 64.0, not an integer of at least 1"),
            ("config = { grid = { nx = 8, ny = 8, nz = 1, dx = 1.0 } }",
             "Configuration error: Missing 'time' configuration"),
            ("config = { %s, max_num_eta = 60 }" % grid,
             "Configuration error: max_num_eta (60) should not exceed max_num_grains (50)"),
            ("config = { %s, max_num_grains = 30, max_num_eta = 2 }" % grid,
             "during initialization. Colors needed: "),
            ("config = { config_file = \"absent.toml\" }",
             "Configuration error: Failed to load config file: "),
        ]
        for entry, message in cases:
            with self.subTest(entry=entry):
                tmp, r = self.run_entry(entry)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("[WARN] Failed to load plugin 'grain_growth_remapped': ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("1 plugin(s) failed to load", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "output_remapped")))

    def test_zero_interval_refused_at_load_naming_its_key(self):
        inline = ("config = { grid = { nx = 8, ny = 8, nz = 1, dx = 1.0 }, "
                  "time = { dt = 0.05, num_steps = 9 }, max_num_grains = 3, max_num_eta = 3%s }")
        snapshot = ": it counts the steps from one snapshot to the next"
        cases = [
            # Nine steps without an output interval: the flat-key default interval is 0.
            (inline % "", "output_interval must be at least 1, got 0 (its default, num_steps / 10, for "
                          "num_steps = 9)" + snapshot),
            (inline % ", output_interval = 3, remapping_interval = 0",
             "remapping_interval must be at least 1, got 0: it counts the steps from one remapping to the next"),
        ]
        for entry, message in cases:
            with self.subTest(entry=entry):
                tmp, r = self.run_entry(entry)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "output_remapped")))
        # The file road names the key of its table; validate-config says the same.
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        write(os.path.join(tmp, "fw.toml"), '[[app_plugin]]\nname = "grain_growth_remapped"\n'
                                            'config = { config_file = "s.toml" }\n')
        write(os.path.join(tmp, "s.toml"), "max_num_grains = 3\nmax_num_eta = 3\noutput = { interval = 0 }\n"
                                           "[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 1.0\n[time]\ndt = 0.05\nnum_steps = 4\n")
        for args in (["-c", "fw.toml"], ["validate-config", "-c", "fw.toml"]):
            with self.subTest(args=args):
                r = run(args, tmp)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn("output.interval must be at least 1, got 0" + snapshot, r.stdout + r.stderr)


class RemappingKeepsThePhysics(unittest.TestCase):
    """Moving grains between fields changes which field holds a grain, never the grains themselves: at
    every point the values of the fields, taken largest first, are those of a run that keeps the first
    colouring to the end. The example's boundaries decay within a few points, well inside the margins of
    the boxes that the moves cover."""

    def run_with_remapping_interval(self, interval):
        with tempfile.TemporaryDirectory() as tmp:
            framework, _ = example("grain_growth_remapped", tmp)
            path = os.path.join(tmp, framework)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"^remapping_interval = \d+", "remapping_interval = %d" % interval, text, flags=re.M)
            text = re.sub(r"^num_steps = \d+", "num_steps = 300", text, flags=re.M)
            text = re.sub(r"^output_interval = \d+", "output_interval = 300", text, flags=re.M)
            write(path, text)
            r = run(["--config", framework], tmp, threads=2)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = os.path.join(tmp, "output", "grain_growth_remapped")
            fields = [read_vti(os.path.join(out, "eta_%02d_step_000300.vti" % k))[1]["eta_%02d" % k] for k in range(20)]
        return [sorted(values, reverse=True) for values in zip(*fields)]

    def test_fields_by_size_match_a_run_without_remapping(self):
        remapped = self.run_with_remapping_interval(20)
        kept = self.run_with_remapping_interval(300)
        self.assertEqual(len(remapped), 128 * 128)
        for rank in (0, 1):
            largest = max(abs(a[rank] - b[rank]) for a, b in zip(remapped, kept))
            self.assertLess(largest, 1e-4, "field of rank %d" % rank)


class Example(unittest.TestCase):
    def test_example_configuration_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, factor = run_example(self, "grain_growth_remapped", tmp, threads=2)
            image, arrays = read_vti(os.path.join(out, "grain_identity_step_%06d.vti" % (500 // factor)), types=True)
            self.assertEqual(image.GetDimensions(), (128, 128, 1))
            self.assertGreater(len(set(arrays["grain_identity"][1])), 10)


if __name__ == "__main__":
    unittest.main()
