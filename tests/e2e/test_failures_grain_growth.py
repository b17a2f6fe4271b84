"""Failures of the grain growth family (grain_growth, grain_growth_remapped, cahn_hilliard) as a user meets
them: values the model cannot compute with refused at load naming their key, a grid beyond memory refused
with its reason, and a run whose fields stop being finite failing with no non-finite number in its files."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_refused_at_load, check_runs, check_unstable_run, file_entry  # noqa: E402

# Per solver: its configuration file, with {grid} (nx, ny, dx, dy and dz lines) and {extra} (top-level
# keys) to fill.
SOLVER_FILES = {
    "grain_growth": """{extra}
num_order_params = 3
output = {{ directory = "out", interval = 1 }}
initial_condition = {{ num_grains = 3, seed = 7 }}
[grid]
{grid}
nz = 1
[time]
dt = {dt}
num_steps = 3
""",
    "grain_growth_remapped": """{extra}
max_num_grains = 4
max_num_eta = 4
output = {{ directory = "out", interval = 1 }}
remapping = {{ interval = 2 }}
[grid]
{grid}
nz = 1
[time]
dt = {dt}
num_steps = 3
""",
    "cahn_hilliard": """{extra}
energy = {{ model_type = "m", ncomp = 2 }}
[grid]
{grid}
nz = 1
[time]
dt = {dt}
num_steps = 3
""",
}

GRID = "nx = {nx}\nny = {ny}\ndx = {dx}\ndy = {dy}\ndz = 1.0"


def files(solver, extra="", dt=0.01, nx=12, ny=10, dx=1.0, dy=1.0):
    grid = GRID.format(nx=nx, ny=ny, dx=dx, dy=dy)
    return file_entry(solver, SOLVER_FILES[solver].format(extra=extra, grid=grid, dt=dt))


class RefusedAtLoad(unittest.TestCase):
    def test_bad_values_name_their_key(self):
        rows = [
            ({"dx": 0.0}, "grid.dx must be positive"),
            ({"dy": -1.0}, "grid.dy must be positive"),
            ({"extra": "kappa = nan"}, "kappa must be finite"),
            ({"dt": "inf"}, "time.dt must be finite"),
            ({"nx": 1000000, "ny": 1000000}, "Not enough memory for a grid of 1000000 x 1000000 x 1 points"),
        ]
        for solver in SOLVER_FILES:
            for args, key in rows:
                with self.subTest(solver=solver, case=key):
                    check_refused_at_load(self, solver, files(solver, **args), key)

    def test_spacing_of_an_entry_table(self):
        for solver in SOLVER_FILES:
            with self.subTest(solver=solver):
                energy = 'energy = { model_type = "m", ncomp = 2 }\n' if solver == "cahn_hilliard" else ""
                fw = ('[[app_plugin]]\nname = "%s"\n[app_plugin.config]\n%s'
                      "grid = { nx = 8, ny = 8, nz = 1, dx = -0.5 }\ntime = { dt = 0.01, num_steps = 2 }\n"
                      % (solver, energy))
                check_refused_at_load(self, solver, {"fw.toml": fw}, "grid.dx must be positive")

    def test_gamma_at_or_below_half_refused_on_both_roads(self):
        # At gamma <= 0.5 the other fields grow into a grain and the grains a run ends with depend on dt.
        refusal = ("gamma must be above 0.5, got {}: at or below it no grain holds against the other order "
                   "parameters (the bulk energy's curvature omega*(2*gamma - 1) in them at a grain's bulk state "
                   "is not positive)")
        for solver in TimeStepping.SOLVERS:
            entry = ('[[app_plugin]]\nname = "%s"\n[app_plugin.config]\ngamma = {}\n'
                     "grid = {{ nx = 8, ny = 8, nz = 1, dx = 1.0 }}\ntime = {{ dt = 0.01, num_steps = 2 }}\n" % solver)
            for gamma, shown in ((0.5, "0.5"), (0.4, "0.4"), (0.015, "0.015")):
                with self.subTest(solver=solver, gamma=gamma):
                    message = refusal.format(shown)
                    check_refused_at_load(self, solver, files(solver, extra="gamma = %r" % gamma), message)
                    check_refused_at_load(self, solver, {"fw.toml": entry.format(gamma)}, message)
            # Just above the threshold the grains hold, and the run goes through.
            check_runs(self, files(solver, extra="gamma = 0.51"))


    def test_boundaries_narrower_than_the_grid_refused(self):
        # Below 0.42 of the coarser spacing the boundaries lock to the grid and where they lie depends on dt.
        refusal = ("kappa = {} and omega = {} set a boundary profile length sqrt(kappa/(2*omega)) = {}, under 0.42 "
                   "of the grid spacing {}: boundaries this narrow lock to the grid and move with dt; raise kappa or "
                   "lower omega to a length of at least {} (kappa >= {} or omega <= {}), or refine the grid")
        rows = [
            ({"extra": "kappa = 0.1\nomega = 0.5"}, refusal.format("0.1", "0.5", "0.3162", "1", "0.42", "0.1764", "0.2834")),
            ({"extra": "omega = 50.0"}, refusal.format("1", "50", "0.1", "1", "0.42", "17.64", "2.834")),
            # The coarser spacing counts: the defaults' 0.5 is under 0.42 of 2.5.
            ({"dy": 2.5}, refusal.format("1", "2", "0.5", "2.5", "1.05", "4.41", "0.4535")),
        ]
        for solver in TimeStepping.SOLVERS:
            for args, message in rows:
                with self.subTest(solver=solver, case=args):
                    check_refused_at_load(self, solver, files(solver, **args), message)
            # Just above the threshold the run goes through.
            check_runs(self, files(solver, extra="kappa = 0.18\nomega = 0.5"))


    def test_coupling_that_narrows_the_boundaries_refused_on_both_roads(self):
        # Above gamma = 1.5 a grain's tail into its neighbour falls off over sqrt(kappa/(omega*(2*gamma - 1))),
        # which the coupling shortens below the grid spacing's 0.42 as gamma grows.
        refusal = ("gamma = {} narrows the boundaries to a profile length sqrt(kappa/(omega*(2*gamma - 1))) = {} "
                   "(kappa = {}, omega = {}), under 0.42 of the grid spacing {}: boundaries this narrow lock to the "
                   "grid and move with dt; lower gamma to at most {}, or refine the grid")
        entry = '[[app_plugin]]\nname = "%s"\n[app_plugin.config]\n{}\n[app_plugin.config.grid]\nnx = 12\nny = 10\n' \
                'nz = 1\ndx = 1.0\n[app_plugin.config.time]\ndt = 0.01\nnum_steps = 3\n'
        rows = [
            ("gamma = 150.0", refusal.format("150", "0.04089", "1", "2", "1", "1.917")),
            ("gamma = 10.0\nkappa = 1.0\nomega = 0.5", refusal.format("10", "0.3244", "1", "0.5", "1", "6.168")),
        ]
        for solver in TimeStepping.SOLVERS:
            for extra, message in rows:
                with self.subTest(solver=solver, keys=extra):
                    check_refused_at_load(self, solver, files(solver, extra=extra), message)
                    check_refused_at_load(self, solver, {"fw.toml": (entry % solver).format(extra)}, message)
            # The value the refusal names runs.
            check_runs(self, files(solver, extra="gamma = 6.168\nkappa = 1.0\nomega = 0.5"))


class TimeStepping(unittest.TestCase):
    SOLVERS = ("grain_growth", "grain_growth_remapped")

    def test_products_that_overflow_fail_the_run(self):
        # A gradient term beyond the double range times a mobility of 0 is NaN from finite input.
        for solver in self.SOLVERS:
            with self.subTest(solver=solver):
                check_unstable_run(self, solver, files(solver, extra="kappa = 1e308\nmobility = 0.0", dx=0.1, dy=0.1))

    def test_time_step_far_above_stability_refused_at_load(self):
        # The update clamps every value to [0, 1], so a step far beyond the stability limit would leave
        # finite garbage in the fields: it is refused before anything is written.
        for solver in self.SOLVERS:
            with self.subTest(solver=solver):
                check_refused_at_load(self, solver, files(solver, dt=1e6),
                                      "Time step dt = 1e6 exceeds the stability limit 0.1667 of "
                                      "this model (Allen-Cahn gradient and linearised bulk terms, L*kappa = 1, "
                                      "bulk curvature = 4); use dt <= 0.15")


if __name__ == "__main__":
    unittest.main()
