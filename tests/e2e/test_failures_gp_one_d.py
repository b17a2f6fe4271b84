"""The 1-D grand-potential solvers refuse what their model cannot compute and never report a run that
blew up as a success: one row per solver for a zero and a negative spacing, a coefficient that is not
finite, a grid too large for memory, and a time step far above the stability limit (refused at load)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import (SOURCE, UNSTABLE, check_refused_at_load, file_entry, run_framework,  # noqa: E402
                        sanitized_build)


# solver, a coefficient of its own that the step divides or multiplies by
SOLVERS = [
    ("grand_potential_1d_binary", "chi"),
    ("grand_potential_1d_ternary", "k_b_beta"),
]

# The refusal of a time step far above the stability limit: the smallest limit of each model.
FAR_ABOVE = {
    "grand_potential_1d_binary": "Time step dt = 1e9 exceeds the stability limit 0.058 of this model (Allen-Cahn "
                                 "step at the grid's finest mode, which a larger step flips in sign each step so that "
                                 "a jump rings, L*kappa = 1, bulk curvature = 1.24, |omega_alpha - omega_beta| up to "
                                 "0.01999); use dt <= 0.0522",
    "grand_potential_1d_ternary": "Time step dt = 1e9 exceeds the stability limit 0.006213 of this model (growth of "
                                  "eta and diffusion of mu_A and mu_B, coupled across the interfaces, L*kappa = 1, "
                                  "D_A/chi_A = 10, D_B/chi_B = 10); use dt <= 0.005591",
}


def inline(solver, grid, dt=0.01, steps=2):
    return {"fw.toml": '[[app_plugin]]\nname = "%s"\n[app_plugin.config]\ninit_type = "single_interface"\n'
                       'output_directory = "out"\noutput_interval = 5\nstats_interval = 1\ngrid = { %s }\n'
                       'time = { dt = %r, num_steps = %d }\n' % (solver, grid, dt, steps)}


def from_file(solver, extra, grid="nx = 16, Lx = 8.0"):
    return file_entry(solver, '%s\ngrid = { %s }\ntime = { dt = 0.01, num_steps = 2 }\n'
                              '[output]\ndirectory = "out"\n' % (extra, grid))


class Refusals(unittest.TestCase):
    def test_refused_at_load(self):
        for solver, coefficient in SOLVERS:
            cases = [
                (inline(solver, "nx = 16, Lx = 0.0"), "Grid Lx must be positive"),
                (inline(solver, "nx = 16, Lx = -8.0"), "Grid Lx must be positive"),
                (from_file(solver, "", grid="nx = 16, Lx = nan"), "grid.Lx must be finite, got NaN"),
                (from_file(solver, "kappa = inf"), "kappa must be finite"),
                (from_file(solver, "%s = nan" % coefficient), "%s must be finite" % coefficient),
                (from_file(solver, "gamma_val = -inf"), "gamma_val must be finite"),
            ]
            for files, key in cases:
                with self.subTest(solver=solver, key=key):
                    check_refused_at_load(self, solver, files, key)

    @unittest.skipIf(sanitized_build(), "the sanitizer's allocator cannot fail an allocation")
    def test_grid_too_large_for_memory(self):
        for solver, _ in SOLVERS:
            with self.subTest(solver=solver):
                start = time.monotonic()
                check_refused_at_load(self, solver, inline(solver, "nx = 1000000000000, Lx = 1.0"),
                                      "Not enough memory for a grid of 1000000000000 x 1 x 1 points")
                self.assertLess(time.monotonic() - start, 10.0)


class BlowUp(unittest.TestCase):
    def test_time_step_far_above_stability_refused_at_load(self):
        # Run-time blow-ups below the refused limits are in test_time_step_limits_grain_gp.
        for solver, _ in SOLVERS:
            with self.subTest(solver=solver):
                check_refused_at_load(self, solver, inline(solver, "nx = 32, Lx = 16.0", dt=1e9, steps=60),
                                      FAR_ABOVE[solver])

    def test_failure_after_a_warned_estimate_names_it_and_its_advice_runs(self):
        # The ternary example with phase alpha's k_A ten times stiffer: its load warns that the example's
        # dt lies beyond mu_A's estimated limit, and the run, which blows up, names that warning and its
        # advice; the advised dt runs the same time to the end.
        with open(os.path.join(SOURCE, "examples", "grand_potential_1d_ternary.toml"), encoding="utf-8") as f:
            example = f.read().replace("k_A_alpha = 10.0", "k_A_alpha = 100.0")
        warning = ("dt = 0.004 exceeds the estimated stability limit 0.00125 of this model (diffusion of mu_A, "
                   "D_A/chi_A = 100); use dt <= 0.001125")
        for dt, steps in (("0.004", 500), ("0.001125", 1778)):
            text = example.replace("dt = 0.004", "dt = " + dt).replace("num_steps = 25000", "num_steps = %d" % steps)
            self.assertNotEqual(text, example)
            r, tmp = run_framework({"fw.toml": text})
            with tmp, self.subTest(dt=dt):
                if dt == "0.004":
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn("[WARN] Time step " + warning + "\n", r.stderr)
                    fail = [l for l in r.stderr.splitlines() if l.startswith("FAIL ")]
                    self.assertEqual(fail, ["FAIL grand_potential_1d_ternary: Other error: Execution error: " + UNSTABLE +
                                            "250: eta is not finite (at cell 0, 0, 0); the load warned that " + warning])
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn("[WARN]", r.stderr)


if __name__ == "__main__":
    unittest.main()
