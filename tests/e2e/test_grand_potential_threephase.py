"""The three-phase solver run as a user runs it: the example configuration, its snapshots read back with
VTK's own XML reader, the statistics and summary files, progress lines, and bad configurations."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_files import Example as ExampleFiles  # noqa: E402
from run_common import SOURCE, events_of, read_vti, run  # noqa: E402

EXAMPLE = os.path.join(SOURCE, "examples", "grand_potential_threephase.toml")

ARRAYS = ["eta_alpha", "eta_beta1", "eta_beta2", "mu", "concentration", "h_alpha", "phase_indicator"]

INLINE = """
[[app_plugin]]
name = "grand_potential_threephase"
[app_plugin.config]
output_directory = "out"
output_interval = 4
initial = {{ condition = "diffusion_couple" }}
[app_plugin.config.grid]
nx = {nx}
ny = 40
Lx = 40
Ly = 40.0
[app_plugin.config.time]
dt = 0.01
num_steps = 10
"""


class Example(unittest.TestCase):
    def test_example_runs_and_its_files_read_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The example names itself by a path relative to the repository root.
            os.makedirs(os.path.join(tmp, "examples"))
            shutil.copy(EXAMPLE, os.path.join(tmp, "examples"))
            r = run(["--config", "examples/grand_potential_threephase.toml"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("OK grand_potential_threephase: Completed successfully", r.stderr)
            self.assertIn("Generated 3 beta circles:\n  beta[0]: center=(", r.stdout)
            self.assertIn("Generated 3 gamma circles:\n  gamma[0]: center=(", r.stdout)

            out = os.path.join(tmp, "output", "grand_potential_threephase")
            steps = list(range(0, 1001, 100))
            names = sorted(os.listdir(out))
            self.assertEqual(names, ["output_%06d.vti" % s for s in steps]
                             + ["output_statistics.csv", "output_summary.json"])
            for step in (0, 1000):
                image, arrays = read_vti(os.path.join(out, "output_%06d.vti" % step))
                self.assertEqual(image.GetDimensions(), (128, 64, 1))
                self.assertEqual(image.GetSpacing(), (1.0, 1.0, 1.0))
                self.assertEqual(list(arrays), ARRAYS)
                a, b, g = arrays["eta_alpha"], arrays["eta_beta1"], arrays["eta_beta2"]
                for k, phase in enumerate(arrays["phase_indicator"]):
                    want = 1 if a[k] > b[k] and a[k] > g[k] else (2 if b[k] > g[k] else 3)
                    self.assertEqual(phase, want)
                    self.assertTrue(0.0 <= arrays["concentration"][k] <= 1.0)
                self.assertEqual({1, 2, 3}, set(arrays["phase_indicator"]))

            with open(os.path.join(out, "output_statistics.csv")) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "# step,time,alpha_fraction,beta1_fraction,beta2_fraction,avg_c,avg_mu")
            rows = [line.split(",") for line in lines[1:]]
            self.assertEqual([int(row[0]) for row in rows], steps + [1000])
            for row in rows:
                self.assertAlmostEqual(sum(float(v) for v in row[2:5]), 1.0, places=12)

            with open(os.path.join(out, "output_summary.json")) as f:
                text = f.read()
            summary = json.loads(text)
            self.assertEqual(list(summary), sorted(summary))
            self.assertEqual((summary["Nx"], summary["Ny"], summary["final_step"]), (128, 64, 1000))
            self.assertEqual([float(v) for v in rows[-1][2:5]],
                             [summary["final_alpha_fraction"], summary["final_beta_fraction"],
                              summary["final_gamma_fraction"]])
            self.assertTrue(text.startswith('{\n  "Lx": 128.0,\n'))


class Advice(unittest.TestCase):
    def test_the_advice_of_a_refusal_loads(self):
        # The limit of the interfaces comes from a relaxation over at most the run's time, dt * num_steps,
        # so the advice of a huge dt runs for less than the dt refused: the load judges the advice with
        # its own steps, and the advice loads with the same steps, short runs and the sharpest
        # interfaces the grid carries (kappa 0.7964) among them.
        for kappa, steps in ((0.7964, 10), (0.7964, 1), (1.0, 1)):
            with self.subTest(kappa=kappa, steps=steps):
                files = ExampleFiles("grand_potential_threephase.toml")
                files.set_all("kappa", kappa)
                files.set_all("num_steps", steps)
                advice = None
                for dt in (1000.0, "advice"):
                    files.set_all("dt", dt if advice is None else advice)
                    with tempfile.TemporaryDirectory() as tmp:
                        files.write(tmp)
                        r = run(["--config", files.framework], tmp, threads=1)
                    if advice is None:
                        self.assertEqual(r.returncode, 2, r.stderr)
                        advice = float(r.stderr.split("use dt <= ")[1].split()[0])
                    else:
                        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_dilute_start_is_refused_with_a_value_that_runs(self):
        # Each phase's c_min a thousandth of the example's: the concentration of a phase at mu_right =
        # -0.5 falls below 0. The refusal names the nearest value of one key with which the record
        # loads; with it the example runs over its own time.
        example = ExampleFiles("grand_potential_threephase.toml")
        name = example.framework

        def with_c_min(files, phases):
            for phase, value in phases.items():
                files.set(name, ("phase_" + phase, "c_min"), value)

        thousandth = {p: example.get(name, ("phase_" + p, "c_min")) * 0.001 for p in ("alpha", "beta", "gamma")}
        cases = [
            (thousandth, ("initial", "mu_right"), "initial.mu_right", "-0.001"),
            ({"gamma": thousandth["gamma"]}, ("phase_gamma", "c_min"), "phase_gamma.c_min", "0.05"),
            ({"alpha": thousandth["alpha"]}, ("phase_alpha", "c_min"), "phase_alpha.c_min", "0.05"),
        ]
        for phases, path, key, value in cases:
            with self.subTest(phases=phases):
                files = example.copy()
                with_c_min(files, phases)
                for advised in (False, True):
                    if advised:
                        files.set(name, path, float(value))
                    with tempfile.TemporaryDirectory() as tmp:
                        files.write(tmp)
                        r = run(["--config", name], tmp, threads=1)
                    if advised:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        continue
                    self.assertEqual(r.returncode, 2, r.stderr)
                    line = next(l for l in r.stderr.splitlines() if "The initial concentration spans" in l)
                    self.assertTrue(line.endswith("; nearest that loads: %s = %s" % (key, value)), line)
                    self.assertLess(len(line[line.index("The initial"):]), 300, line)

    def test_a_limit_that_falls_as_the_interfaces_settle_is_bounded_at_load(self):
        # Phases of a large k (every k 1000 times the example's) hold a step a thousandth of the
        # example's, and their interfaces' limit falls by a third as they settle, over t = 0.6, far past
        # the load's first relaxation: the load follows it while it falls, and the advice of a huge dt
        # keeps the run's checks over t = 1.
        files = ExampleFiles("grand_potential_threephase.toml")
        self.assertEqual(files.set_all("k", 10000.0), 3)
        files.set_all("save_vtk", False)
        files.set_all("save_csv", False)
        files.set_all("num_steps", 1)
        files.set_all("dt", 1000.0)
        with tempfile.TemporaryDirectory() as tmp:
            files.write(tmp)
            r = run(["--config", files.framework], tmp)
        self.assertEqual(r.returncode, 2, r.stderr)
        advice = float(r.stderr.split("use dt <= ")[1].split()[0])
        files.set_all("dt", advice)
        files.set_all("num_steps", int(round(1.0 / advice)))
        with tempfile.TemporaryDirectory() as tmp:
            files.write(tmp)
            r = run(["--config", files.framework], tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("OK grand_potential_threephase: Completed successfully", r.stderr)

    def test_a_step_whose_fastest_mode_flips_is_refused(self):
        # Phases with a large k move mu far for a little solute. At 0.75 of 2 / the interfaces' rate the
        # fastest mode flips its sign each step, the clamp of the order parameters cuts its overshoot
        # and takes solute out: over the example's time such a run ended in success with mu off by 2
        # from a fifth of its step. It is refused (now at load), naming the interfaces, with advice.
        files = ExampleFiles("grand_potential_threephase.toml")
        self.assertEqual(files.set_all("k", 10000.0), 3)
        files.set_all("dt", 0.00036)
        files.set_all("num_steps", 55556)
        for key in ("interval", "stats_interval"):
            files.set_all(key, 55556)
        with tempfile.TemporaryDirectory() as tmp:
            files.write(tmp)
            r = run(["--config", files.framework], tmp, threads=1)
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn("of this model (order parameters and mu where the phases meet", r.stderr)
        self.assertIn("; use dt <= ", r.stderr)


class JsonLines(unittest.TestCase):
    def test_events_of_an_inline_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "fw.toml"), "w") as f:
                f.write(INLINE.format(nx=40))
            r = run(["-c", "fw.toml", "--output-format", "jsonl"], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            events = events_of(r.stdout)
            kinds = [(e["type"], e["data"].get("step")) for e in events]
            self.assertEqual(kinds, [("log", None), ("simulation_started", None), ("output_saved", 0), ("progress", 0),
                                     ("output_saved", 4), ("progress", 4), ("output_saved", 8), ("progress", 8),
                                     ("simulation_completed", None)])
            self.assertEqual(events[0]["data"]["message"],
                             "Grand Potential Three-Phase Solver (JSONL mode) \u2014 Grid: 40 x 40 (2D), steps: 10, dt: 0.01")
            self.assertEqual(events[1]["data"]["grid"], {"nx": 40, "ny": 40, "nz": 1, "dx": 1.0, "dy": 1.0, "dz": 1.0})
            self.assertEqual(events[5]["data"]["percent"], 40.0)
            # The inline road ignores "initial": an allotriomorph without generated circles.
            self.assertNotIn("Generated", r.stdout)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "out"))),
                             ["output_000000.vti", "output_000004.vti", "output_000008.vti", "output_000010.vti",
                              "output_summary.json"])


class BadInput(unittest.TestCase):
    def test_load_failures_are_reported(self):
        solver_file = "[grid]\nnx = 40\nny = 40\nLx = 40.0\nLy = 40.0\n[time]\ndt = 0.01\nnum_steps = 1\n"
        cases = [
            ('config = { time = { dt = 0.1, num_steps = 1 } }', None, "Configuration error: Missing 'grid' configuration"),
            ('config = { grid = { nx = 64.0, ny = 8, Lx = 8, Ly = 8 }, time = { dt = 0.1, num_steps = 1 } }', None,
             "Configuration error: 'grid.nx' is the number 64.0, not an integer of at least 1"),
            ('config = { config_file = "solver.toml" }', "kappa = 0\n" + solver_file,
             "/solver.toml): kappa must be positive"),
            ('config = { config_file = "solver.toml" }', "initial = { condition = \"DiffusionCouple\" }\n" + solver_file,
             "unknown variant `DiffusionCouple`, expected `allotriomorph` or `diffusion_couple`"),
            ('config = { config_file = "solver.toml" }', "initial = { condition = \"diffusion_couple\" }\n" + solver_file,
             "Configuration error: Cannot place beta circles: the range x in [12, 8), y in [12, 28) is empty"),
            ('config = { config_file = "absent.toml" }', None,
             "Configuration error: Failed to load config file: absent.toml ("),
        ]
        for entry, solver, message in cases:
            with self.subTest(entry=entry, solver=solver), tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "fw.toml"), "w") as f:
                    f.write('[[app_plugin]]\nname = "grand_potential_threephase"\n' + entry + "\n")
                if solver is not None:
                    with open(os.path.join(tmp, "solver.toml"), "w") as f:
                        f.write(solver)
                r = run(["-c", "fw.toml"], tmp)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("[WARN] Failed to load plugin 'grand_potential_threephase': ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Generated", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(tmp, ".cases")))


if __name__ == "__main__":
    unittest.main()
