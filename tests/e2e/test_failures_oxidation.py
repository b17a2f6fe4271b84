"""Failures of the three oxidation solvers as a user meets them: configurations the models cannot
compute with are refused at load naming the key, with nothing written; a time step far above the
stability limit ends the run with the unstable-run failure and leaves no non-finite number in any
file; a grid that cannot fit in memory is refused at once."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import re  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402

from run_common import SOURCE, run  # noqa: E402
from run_common import check_refused_at_load, check_unstable_run, non_finite_files_of, run_framework, sanitized_build  # noqa: E402

# solver, extra solver keys of a run that blows up with dt = 1000 (the Allen-Cahn step is bounded by
# the clamp of the order parameter, so the blow-up comes from the transport of the chemical potentials)
SOLVERS = [
    ("grand_potential_oxidation", "M_A_gamma = 1.0\nM_O_gamma = 1.0\n"),
    ("grand_potential_pure_metal", "M_O_metal = 1.0\n"),
    ("grand_potential_single_oxide", "M_A_gamma = 1.0\nM_O_gamma = 1.0\n"),
]


# One A2O3 nucleus with the reaction sub-steps: the growth of the oxide drives the potentials beyond
# the estimate the sub-steps leave (warned at load), and the run diverges.
DIVERGING = ("use_staggered = true\nM_A_gamma = 1.0\nM_O_gamma = 1.0\n"
             "[[initial.nuclei]]\ncenter_x = 8.0\ncenter_y = 4.0\nradius = 3.0\nphase = \"A2O3\"\n")

# Nuclei of both oxides in one place: where both order parameters are near 1 the alloy's share
# 1 - h(xi) - h(phi) is near -1 and the susceptibility negative, which no time step holds.
OVERLAP = DIVERGING + "[[initial.nuclei]]\ncenter_x = 8.0\ncenter_y = 4.0\nradius = 3.0\nphase = \"BO\"\n"


def files(solver, body, grid="nx = 16\nny = 8\nLx = 16.0\nLy = 8.0", dt="0.01", steps=20):
    framework = (
        "[[app_plugin]]\nname = \"%s\"\nsource = \"builtin\"\ncategory = \"solver\"\n"
        "[app_plugin.config]\nconfig_file = \"solver.toml\"\n" % solver
    )
    solver_file = (
        "w = 1.0\nkappa = 1.0\n%s"
        "[grid]\n%s\n[time]\ndt = %s\nnum_steps = %d\n"
        "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\nsave_csv = true\n" % (body, grid, dt, steps)
    )
    return {"fw.toml": framework, "solver.toml": solver_file}


class RefusedAtLoad(unittest.TestCase):
    def test_spacing_thin_grid_and_non_finite_coefficients(self):
        cases = [
            ("zero spacing", {"grid": "nx = 16\nny = 8\nLx = 0.0\nLy = 8.0"}, "grid.Lx"),
            ("negative spacing", {"grid": "nx = 16\nny = 8\nLx = 16.0\nLy = -8.0"}, "grid.Ly"),
            ("infinite length", {"grid": "nx = 16\nny = 8\nLx = inf\nLy = 8.0"}, "grid.Lx"),
            ("negative Lz with layers", {"grid": "nx = 16\nny = 8\nnz = 2\nLx = 16.0\nLy = 8.0\nLz = -1.0"}, "grid.Lz"),
            ("one row", {"grid": "nx = 16\nny = 1\nLx = 16.0\nLy = 1.0"}, "Grid dimensions nx and ny must be at least 2"),
            ("one column", {"grid": "nx = 1\nny = 8\nLx = 1.0\nLy = 8.0"}, "Grid dimensions nx and ny must be at least 2"),
            ("nan coefficient", {"body": "k_oxide = nan\n"}, "k_oxide must be finite"),
            ("infinite coefficient", {"body": "Vm = inf\n"}, "Vm must be finite"),
            ("nan time step", {"dt": "nan"}, "time.dt must be finite"),
        ]
        for solver, _ in SOLVERS:
            for name, edit, key in cases:
                with self.subTest(solver=solver, case=name):
                    check_refused_at_load(self, solver, files(solver, edit.get("body", ""), edit.get("grid", "nx = 16\nny = 8\nLx = 16.0\nLy = 8.0"), edit.get("dt", "0.01")), key)

    def test_model_specific_coefficients(self):
        cases = [
            ("grand_potential_oxidation", "mu_BO_const = -inf\n", "mu_BO_const must be finite"),
            ("grand_potential_oxidation", "D_O_oxide = nan\n", "D_O_oxide must be finite"),
            ("grand_potential_pure_metal", "M_O_metal = nan\n", "M_O_metal must be finite"),
            ("grand_potential_pure_metal", "use_temperature_dependence = true\nQ_O_metal = inf\n", "Q_O_metal must be finite"),
            ("grand_potential_single_oxide", "cA_oxide = nan\n", "cA_oxide must be finite"),
            ("grand_potential_single_oxide", "[initial]\ncA_initial = inf\n", "initial.cA_initial must be finite"),
        ]
        for solver, body, key in cases:
            with self.subTest(solver=solver, key=key):
                f = files(solver, "")
                # keys of [initial] go after the [output] table
                if body.startswith("["):
                    f["solver.toml"] += body
                else:
                    f["solver.toml"] = body + f["solver.toml"]
                check_refused_at_load(self, solver, f, key)

    @unittest.skipIf(sanitized_build(), "the sanitizer's allocator aborts on a grid beyond memory")
    def test_grid_beyond_memory_refused_at_once(self):
        for solver, _ in SOLVERS:
            with self.subTest(solver=solver):
                start = time.monotonic()
                check_refused_at_load(
                    self, solver, files(solver, "", "nx = 1000000\nny = 1000000\nLx = 1.0e6\nLy = 1.0e6"),
                    "Not enough memory for a grid of 1000000 x 1000000 x 1 points")
                self.assertLess(time.monotonic() - start, 20.0)


class UnstableRun(unittest.TestCase):
    def test_time_step_far_above_stability_is_refused_at_load(self):
        for solver, body in SOLVERS:
            with self.subTest(solver=solver):
                check_refused_at_load(self, solver, files(solver, body, dt="1000.0", steps=200),
                                      "exceeds the stability limit")

    def test_diverging_run_fails_and_leaves_no_non_finite_number(self):
        check_unstable_run(self, "grand_potential_oxidation", files("grand_potential_oxidation", DIVERGING, steps=200))

    def test_oxides_that_would_overlap_are_refused_naming_w(self):
        # At the default molar volume the grand potentials' pull is far beyond what w = 1 holds, and a w
        # that would hold it makes an interface narrower than the grid holds: only Vm is named.
        solver = "grand_potential_oxidation"
        r, tmp = run_framework(files(solver, OVERLAP, dt="6e-5", steps=200))
        with tmp:
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("w = 1 does not keep the two oxides apart: ", r.stderr)
            self.assertIn("; use Vm >= 0.0114\n", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp.name, "out")))

    def test_earlier_files_stay_and_the_failing_step_writes_nothing(self):
        solver = "grand_potential_oxidation"
        r, tmp = run_framework(files(solver, DIVERGING, steps=200))
        with tmp:
            self.assertEqual(r.returncode, 3, r.stderr)
            fail = [l for l in r.stderr.splitlines() if l.startswith("FAIL %s: " % solver)][0]
            step = int(fail.split("unstable at step ")[1].split(":")[0])
            self.assertEqual(step % 5, 0)
            out = os.path.join(tmp.name, "out")
            snapshots = sorted(n for n in os.listdir(out) if n.endswith(".vti"))
            self.assertEqual(snapshots, ["oxidation_%06d.vti" % k for k in range(0, step, 5)])
            with open(os.path.join(out, "oxidation_statistics.csv")) as f:
                rows = f.read().splitlines()
            self.assertEqual(len(rows), 1 + step // 5)
            with open(os.path.join(out, "status.txt")) as f:
                self.assertIn("step: %d\n" % (step - 5), f.read())


def run_example(solver, keys):
    """The example of `solver` with its solver keys set: exit code, standard error, last status line."""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "examples"))
        for name in (solver + ".toml", solver + ".config.toml"):
            shutil.copy(os.path.join(SOURCE, "examples", name), os.path.join(tmp, "examples", name))
        path = os.path.join(tmp, "examples", solver + ".config.toml")
        with open(path) as f:
            text = f.read()
        for key, value in keys.items():
            text = re.sub(r"(?m)^%s = \S+" % key, "%s = %s" % (key, value), text)
        with open(path, "w") as f:
            f.write(text)
        r = run(["--config", os.path.join("examples", solver + ".toml")], tmp)
        status = None
        for root, _dirs, names in os.walk(os.path.join(tmp, ".cases")):
            if "status.txt" in names:
                with open(os.path.join(root, "status.txt")) as f:
                    status = f.read().splitlines()[-1]
        return r.returncode, r.stderr, status


class ContentsOutsideTheirRange(unittest.TestCase):
    """A content the files write outside [0, 1] is named on the terminal, with its value, cell and step,
    and in the status file; a start whose written total leaves [0, 1] is named at load."""

    def test_a_negative_content_is_named_where_a_user_looks(self):
        rc, err, status = run_example("grand_potential_single_oxide",
                                      {"cA_initial": "0.01", "num_steps": "300", "interval": "150"})
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"\[WARN\] cA_gamma = -0\.\d+ at cell \d+, \d+ \(where the alloy holds a share of "
                              r"the cell\) at step \d+ is below 0: the run writes a content outside \[0, 1\] and goes on")
        self.assertEqual(status, "warnings: cA_gamma_negative,cA_total_negative")
        # The total goes on falling after its first warning: the run's end names how far, over the steps
        # it checked.
        first = re.search(r"\[WARN\] cA_total = (-0\.\d+) at cell \d+, \d+ \(the cell's total\) at step 150 ", err)
        furthest = re.search(r"\[WARN\] Of the 3 steps checked \(the output steps among 0 to 300\), cA_total = "
                             r"(-0\.\d+) at cell \d+, \d+ \(the cell's total\) at step 300 was the lowest, below 0\n", err)
        self.assertTrue(first and furthest, err)
        self.assertLess(float(furthest.group(1)), float(first.group(1)))

    def test_a_written_total_above_one_at_the_start(self):
        rc, err, status = run_example("grand_potential_pure_metal",
                                      {"cO_surface": "0.0474", "num_steps": "10", "interval": "10", "stats_interval": "10"})
        self.assertEqual(rc, 0, err)
        self.assertIn("The initial oxygen content of the oxide layer with chi_min's floor, as the files write it spans "
                      "[0.6, 1.024]", err)
        self.assertIn("[WARN] cO_total = 1.024 at cell 0, 0 (the cell's total) at step 0 is above 1", err)
        self.assertEqual(status, "warnings: cO_total_above_one")


if __name__ == "__main__":
    unittest.main()
