"""Failures of the spinodal, two-phase and three-phase grand-potential solvers as a user meets them: a
spacing or coefficient the model cannot compute with is refused at load, naming the key, before anything
is written; a time step far above the stability limit is refused at load with an advice that runs; a grid
far beyond memory is refused at once."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import check_refused_at_load, file_entry, run, run_framework, sanitized_build  # noqa: E402

# Each solver's configuration file, with the grid, the time step and extra keys filled in per case. A
# file, since the entry's own table carries no non-finite number.
CASES = {
    "grand_potential_spinodal": (
        "{extra}\n[grid]\nnx = {nx}\nny = {ny}\nLx = {length}\nLy = 16.0\n"
        "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n"),
    "grand_potential_twophase": (
        "{extra}\n[grid]\nnx = {nx}\nny = {ny}\nnz = 4\ndx = {length}\n"
        "[output]\ndirectory = \"out\"\ninterval = 5\n"),
    "grand_potential_threephase": (
        "{extra}\n[grid]\nnx = {nx}\nny = {ny}\nLx = {length}\nLy = 16.0\n"
        "[output]\ndirectory = \"out\"\ninterval = 5\n"),
}

# The spacing key of each solver (a domain length where the spacing follows from it).
SPACING = {"grand_potential_spinodal": "Lx", "grand_potential_twophase": "dx", "grand_potential_threephase": "Lx"}


def files(solver, length="16.0", extra="", dt="0.01", steps=20, nx=16, ny=16):
    case = CASES[solver].format(extra=extra, nx=nx, ny=ny, length=length)
    return file_entry(solver, case + "[time]\ndt = %s\nnum_steps = %d\n" % (dt, steps), "case.toml")


class Refusals(unittest.TestCase):
    def test_spacings_and_coefficients_refused_at_load(self):
        for solver, key in SPACING.items():
            cases = [
                ({"length": "0.0"}, key + " must be positive, got 0"),
                ({"length": "-2.0"}, key + " must be positive, got -2"),
                ({"length": "inf"}, key + " must be finite, got inf"),
                ({"extra": "kappa = nan"}, "kappa must be finite, got NaN"),
                ({"extra": "mobility = inf"}, "mobility must be finite, got inf"),
                ({"dt": "nan"}, "dt must be finite, got NaN"),
            ]
            for change, message in cases:
                with self.subTest(solver=solver, change=change):
                    check_refused_at_load(self, solver, files(solver, **change), message)

    def test_values_outside_their_physical_domain_refused_by_runs_and_validate_config(self):
        # Configurations that could never run (a molar volume of 0 divides by zero, a negative
        # susceptibility makes mu run away, a negative well height mixes the phases) are refused at load,
        # naming the key and the value, never sent to a run that blames the time step.
        cases = [
            ("grand_potential_spinodal", "m = -1.0", "m must be positive, got -1"),
            ("grand_potential_spinodal", "c_beta = nan", "c_beta must be finite, got NaN"),
            # Phase concentrations far outside [0, 1] would overflow the statistics' sums.
            ("grand_potential_spinodal", "c_alpha = 1e308\nc_beta = 1e308", "c_alpha must lie in [0, 1], got 1e308"),
            ("grand_potential_threephase", "Va = -1.0", "Va must be positive, got -1"),
            ("grand_potential_threephase", "Va = 0.0", "Va must be positive, got 0"),
            ("grand_potential_threephase", "phase_beta = { c_min = -1.0 }", "phase_beta.c_min must lie in [0, 1], got -1"),
            ("grand_potential_threephase", "[initial]\ninterface_width = 1e300\nradius = nan",
             "initial.radius must be finite, got NaN"),
            ("grand_potential_twophase", "chi = -1.0", "chi must be positive, got -1"),
            ("grand_potential_twophase", "c1 = 1.5", "c1 must lie in [0, 1], got 1.5"),
        ]
        for solver, extra, message in cases:
            with self.subTest(solver=solver, extra=extra):
                case = files(solver, extra=extra)
                check_refused_at_load(self, solver, case, message)
                r, tmp = run_framework(case)
                with tmp:
                    v = run(["validate-config", "-c", "fw.toml"], tmp.name)
                    self.assertEqual(v.returncode, 1, v.stderr)
                    self.assertIn("): " + message + "\n", v.stderr)

    @unittest.skipIf(sanitized_build(), "the address sanitizer stops a program that asks for this much memory")
    def test_grid_beyond_memory_refused_at_once(self):
        for solver in CASES:
            with self.subTest(solver=solver):
                start = time.monotonic()
                r, tmp = run_framework(files(solver, nx=1000000, ny=1000000))
                with tmp:
                    self.assertEqual(r.returncode, 2, r.stderr)
                    nz = 4 if solver == "grand_potential_twophase" else 1
                    self.assertIn("Not enough memory for a grid of 1000000 x 1000000 x %d points" % nz, r.stderr)
                    self.assertNotIn("panicked", r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp.name, "out")))
                    self.assertFalse(os.path.exists(os.path.join(tmp.name, ".cases")))
                self.assertLess(time.monotonic() - start, 10.0)


class BlowUp(unittest.TestCase):
    def test_time_step_far_above_stability_fails_the_run(self):
        for solver in CASES:
            with self.subTest(solver=solver):
                # Beyond the sharp limits of its Allen-Cahn and diffusion terms: refused at load, naming the
                # smallest: for the spinodal that of eta and mu coupled across the interfaces, for three phases
                # that at their interfaces (run-time blow-ups below the limits are in
                # test_time_step_limits_grain_gp and the test below).
                message = {"grand_potential_twophase": "exceeds the accuracy limit",
                           "grand_potential_spinodal": "Time step dt = 1e9 exceeds the stability limit "
                           "0.1784 of this model (diffusion of mu and growth of eta, coupled across the interfaces, "
                           "D/chi = 1, L*kappa = 1, eps*(c_beta - c_alpha) = 0.6); use dt <= 0.1605",
                           "grand_potential_threephase": "Time step dt = 1e9 exceeds the stability limit "
                           "0.07371 of this model (order parameters and mu where the phases meet); use dt <= "
                           "0.06633"}[solver]
                check_refused_at_load(self, solver, files(solver, dt="1e9", steps=200), message)

    def test_a_sag_the_run_reaches_is_bounded_at_load_and_its_advice_runs(self):
        # A shallow well (m a hundredth of the example's) in the example's box: interfaces as wide as the
        # slabs let both order parameters sag ever further as the run goes on, which steepens the phase
        # fraction beyond what the limit of its coupling with mu counts at the start. The load steps the
        # run's profile ahead and bounds the sag it reaches: a huge dt is refused with an advice whose own
        # run the load has judged, and that advice loads and runs to its end, as does a run that the load
        # accepts outright.
        case = ("m = 0.004242\nD0 = 0.3\nD1 = 0.15\nchi = 0.2\n[grid]\nnx = 48\nny = 4\nnz = 4\ndx = 0.5\n"
                "[output]\ndirectory = \"out\"\ninterval = 500\n[time]\ndt = {dt}\nnum_steps = {steps}\n")
        framework = "[[app_plugin]]\nname = \"grand_potential_twophase\"\nconfig = { config_file = \"case.toml\" }\n"
        r, tmp = run_framework({"fw.toml": framework, "case.toml": case.format(dt="1e9", steps=1400)})
        with tmp:
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("where the order parameters sag to eta0 + eta1 = ", r.stderr)
            self.assertIn("raise m or lower kappa); use dt <= ", r.stderr)
            advice = re.search(r"use dt <= ([0-9.e-]+)", r.stderr).group(1)
        for dt, steps in ((advice, 1400), ("0.01", 6000)):
            with self.subTest(dt=dt):
                r, tmp = run_framework({"fw.toml": framework, "case.toml": case.format(dt=dt, steps=steps)})
                with tmp:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("OK grand_potential_twophase: Completed successfully", r.stderr)

if __name__ == "__main__":
    unittest.main()
