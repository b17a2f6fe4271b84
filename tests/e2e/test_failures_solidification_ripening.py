"""Failures of the two-phase grand-potential solvers (solidification, ripening) as a user meets them:
configurations the models cannot compute with are refused at load naming the key, with nothing
written; a time step far above the stability limit ends the run with the unstable-run failure and
leaves no non-finite number in any file; a grid that cannot fit in memory is refused at once."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import BIN, check_refused_at_load, check_unstable_run, sanitized_build, write  # noqa: E402

# solver and the keys of its own that a small run needs
SOLVERS = [
    ("grand_potential_solidification", ""),
    ("grand_potential_ripening", "[particles]\nn_particles = 4\n"),
]

GRID = "nx = 32\nny = 32\nLx = 32.0"


def files(solver, own, body="", grid=GRID, dt="0.01", steps=20):
    framework = "[[app_plugin]]\nname = \"%s\"\n[app_plugin.config]\nconfig_file = \"solver.toml\"\n" % solver
    solver_file = (
        "%s[grid]\n%s\n[time]\ndt = %s\nnum_steps = %d\n"
        "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n%s" % (body, grid, dt, steps, own)
    )
    return {"fw.toml": framework, "solver.toml": solver_file}


class RefusedAtLoad(unittest.TestCase):
    def test_spacing_lengths_and_non_finite_coefficients(self):
        cases = [
            ("zero length", {"grid": "nx = 32\nny = 32\nLx = 0.0"}, "grid.Lx must be positive"),
            ("negative length", {"grid": "nx = 32\nny = 32\nLx = 32.0\nLy = -32.0"}, "grid.Ly must be positive"),
            ("infinite length", {"grid": "nx = 32\nny = 32\nLx = inf"}, "grid.Lx must be finite, got inf"),
            ("nan time step", {"dt": "nan"}, "time.dt must be finite, got NaN"),
            ("nan coefficient", {"body": "kappa = nan\n"}, "kappa must be finite, got NaN"),
            ("infinite coefficient", {"body": "D0 = inf\n"}, "D0 must be finite, got inf"),
            ("nan model constant", {"body": "kT = nan\n"}, "kT must be finite, got NaN"),
        ]
        for solver, own in SOLVERS:
            for name, edit, key in cases:
                with self.subTest(solver=solver, case=name):
                    f = files(solver, own, edit.get("body", ""), edit.get("grid", GRID), edit.get("dt", "0.01"))
                    check_refused_at_load(self, solver, f, key)

    @unittest.skipIf(sanitized_build(), "the sanitizer's allocator aborts instead of failing the request")
    def test_grid_beyond_memory_refused_at_once(self):
        for solver, own in SOLVERS:
            with self.subTest(solver=solver):
                start = time.monotonic()
                check_refused_at_load(self, solver, files(solver, own, grid="nx = 1000000\nny = 1000000\nLx = 1.0e6"),
                                      "Not enough memory for a grid of 1000000 x 1000000 x 1 points")
                self.assertLess(time.monotonic() - start, 20.0)

    @unittest.skipIf(sanitized_build(), "the sanitizer reserves address space of its own")
    def test_largest_grid_the_load_accepts_under_an_address_limit_runs(self):
        # Under a limit of the address space, the largest square grid that validate-config accepts (found
        # by bisection) runs its steps and writes its snapshots: the load counts what the run holds at its
        # peak (the start's limit, the statistics' masks, the threads' arenas), with one worker and four.
        for solver, own in SOLVERS:
            for threads in (1, 4):
                with self.subTest(solver=solver, threads=threads), tempfile.TemporaryDirectory() as tmp:
                    def attempt(n, command):
                        for name, text in files(solver, own, grid="nx = %d\nny = %d\nLx = %d.0" % (n, n, n),
                                                dt="0.01", steps=2).items():
                            write(os.path.join(tmp, name), text)
                        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                        return subprocess.run(["/bin/bash", "-c", "ulimit -v 600000; exec \"$@\"", "bash", BIN] + command,
                                              cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
                    lo, hi = 64, 4096
                    while hi - lo > 1:
                        mid = (lo + hi) // 2
                        if attempt(mid, ["validate-config", "--config", "fw.toml"]).returncode == 0:
                            lo = mid
                        else:
                            hi = mid
                    r = attempt(lo, ["--config", "fw.toml"])
                    self.assertEqual(r.returncode, 0, "%d x %d: %s" % (lo, lo, r.stderr[-800:]))
                    self.assertNotIn("panicked", r.stderr)


class UnstableRun(unittest.TestCase):
    def test_time_step_far_above_stability_is_refused_at_load(self):
        for solver, own in SOLVERS:
            for model in ("IdealSolution", "Parabolic"):
                with self.subTest(solver=solver, model=model):
                    body = "energy_model = \"%s\"\n" % model
                    # The smallest limit it reaches: one of stability, or the fronts' lag, one of accuracy.
                    check_refused_at_load(self, solver, files(solver, own, body, dt="1000.0", steps=400),
                                          ("Time step dt = 1000 exceeds the ", " limit ", " of this model ("))

    def test_faster_precipitate_refused_at_load(self):
        # Particles that diffuse faster than the matrix fill regions of the grid from step 0; where mu and
        # the phase fraction drive each other, that faster diffusion lowers the limit below the particles'
        # own, and the smaller one is the one named, for both models.
        for model, limit, feedback, advice in (("IdealSolution", "0.1078", "1.619", "0.09701"),
                                               ("Parabolic", "0.1218", "0.25", "0.1095")):
            with self.subTest(model=model):
                body = "energy_model = \"%s\"\nD0 = 0.1\nD1 = 2.0\n" % model
                own = "[particles]\nn_particles = 4\nr_min = 4.0\nr_max = 5.0\n"
                check_refused_at_load(self, "grand_potential_ripening",
                                      files("grand_potential_ripening", own, body, dt="0.2", steps=400),
                                      "Time step dt = 0.2 exceeds the stability limit " + limit + " of this model "
                                      "(coupling of mu and the phase fraction with the Allen-Cahn gradient term and "
                                      "the diffusion of mu, mobility*feedback = " + feedback + "); use dt <= " + advice)

    def test_small_susceptibility_is_refused_before_it_diverges(self):
        # The feedback of mu through the phase fraction at a small susceptibility flips from step to step
        # beyond its limit (and diverges beyond the coupled limit 0.007559) while every other limit holds;
        # the dt that would is refused at load, naming it.
        body = "energy_model = \"Parabolic\"\nD0 = 0.001\nD1 = 0.001\nchi = 0.001\n"
        own = "[particles]\nn_particles = 4\nr_min = 4.0\nr_max = 5.0\n"
        check_refused_at_load(self, "grand_potential_ripening",
                              files("grand_potential_ripening", own, body, dt="0.15", steps=400),
                              "Time step dt = 0.15 exceeds the stability limit 0.004 of this model (feedback of mu "
                              "on itself through the phase fraction, beyond which it flips from step to step, "
                              "mobility*feedback = 250); use dt <= 0.0036")

if __name__ == "__main__":
    unittest.main()
