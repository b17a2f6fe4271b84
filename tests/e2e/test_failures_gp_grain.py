"""The grand-potential grain solvers refuse what their model cannot compute and never report a run that
blew up as a success: one row per solver for a zero and a negative spacing, a coefficient that is not
finite, a grid too large for memory, and a time step far above the stability limit (refused at load)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_refused_at_load, file_entry  # noqa: E402

# solver, a finite coefficient it multiplies by, a step far above its stability limit and its refusal
SOLVERS = [
    ("grand_potential_grain_ch", "kappa_c", 1e6,
     "Time step dt = 1e6 exceeds the stability limit 0.02273 of this model (Cahn-Hilliard gradient and "
     "linearised bulk terms, M*kappa_c = 1, M*bulk curvature = 3); use dt <= 0.02045"),
    ("grand_potential_grain_spinodal", "diffusivity", 5.0,
     "Time step dt = 5 exceeds the accuracy limit 0.01115 of this model (accuracy of diffusion of mu and growth "
     "of eta_spinodal, coupled across the interfaces, D/chi = 10, mobility*kappa_spinodal = 0.5); use dt <= 0.01003"),
]


def inline(solver, grid, dt=0.01, steps=2):
    return {"fw.toml": '[[app_plugin]]\nname = "%s"\n[app_plugin.config]\nn_grains = 3\noutput_directory = "out"\n'
                       'output_interval = 1\nstats_interval = 1\ngrid = { %s }\n'
                       'time = { dt = %r, num_steps = %d }\n' % (solver, grid, dt, steps)}


def from_file(solver, extra, grid="nx = 8, ny = 8"):
    return file_entry(solver, 'n_grains = 3\ngrid = { %s }\ntime = { dt = 0.01, num_steps = 2 }\n'
                              '%s\n[output]\ndirectory = "out"\n' % (grid, extra))


class Refusals(unittest.TestCase):
    def test_refused_at_load(self):
        for solver, coefficient, _, _ in SOLVERS:
            cases = [
                (inline(solver, "nx = 8, ny = 8, Lx = 0.0"), "Lx"),
                (inline(solver, "nx = 8, ny = 8, Lx = -10.0"), "Lx"),
                (from_file(solver, "%s = nan" % coefficient), coefficient),
                (from_file(solver, "%s = inf" % coefficient), coefficient),
                (from_file(solver, "", grid="nx = 8, ny = 8, Ly = inf"), "Ly"),
            ]
            for files, key in cases:
                with self.subTest(solver=solver, files=files):
                    check_refused_at_load(self, solver, files, key)

    def test_grid_too_large_for_memory(self):
        for solver, _, _, _ in SOLVERS:
            with self.subTest(solver=solver):
                start = time.monotonic()
                check_refused_at_load(self, solver, inline(solver, "nx = 1000000, ny = 1000000"),
                                      "Not enough memory for a grid of 1000000 x 1000000 x 1 points")
                self.assertLess(time.monotonic() - start, 10.0)


class BlowUp(unittest.TestCase):
    def test_time_step_far_above_stability_refused_at_load(self):
        # Run-time blow-ups below the refused limits are in test_time_step_limits_grain_gp.
        for solver, _, dt, message in SOLVERS:
            with self.subTest(solver=solver):
                check_refused_at_load(self, solver, inline(solver, "nx = 16, ny = 16, Lx = 16.0", dt=dt, steps=40),
                                      message)


if __name__ == "__main__":
    unittest.main()
