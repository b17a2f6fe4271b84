"""The pure-metal oxidation solver run from its example as a user runs it."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402

PureMetalExample = make_case(
    "PureMetalExample",
    "grand_potential_pure_metal",
    ["xi", "mu_O", "cO_gamma", "cO_total", "cM_total", "phase_indicator"],
    "# step,time,metal_fraction,oxide_fraction,avg_cM,avg_cO",
    15,
)



def test_small_epsilon_runs_and_a_step_beyond_its_limit_fails(self):
    """With epsilon = 1e-4 the metal's potentials span 7e-4, while the oxide that forms at the start
    draws mu_O to -0.02 by its own terms. The run holds the model to t = 30 and gives the answer of a
    fifth of its step; at 6x the estimated limit of the step it fails, naming epsilon and the metal's
    content."""
    def at(dt, steps, stats):
        return self.run_with({"epsilon": "1e-4", "dt": dt, "num_steps": steps, "interval": steps, "stats_interval": stats})
    rc, err, row = at(0.02, 1500, 250)
    self.assertEqual(rc, 0, err)
    rc, err, fine = at(0.004, 7500, 1250)
    self.assertEqual(rc, 0, err)
    self.assertEqual((row[1], row[3]), (fine[1], fine[3]))
    self.assertAlmostEqual(row[5] / fine[5], 1.0, delta=1e-3)
    rc, err, _ = at(0.3, 100, 50)
    self.assertEqual(rc, 3, err)
    self.assertIn("Simulation became unstable at step 1: time step dt = 0.3 exceeds the stability limit", err)
    self.assertIn("(epsilon = 0.0001: the metal's oxygen content, steep in mu_O", err)


PureMetalExample.test_small_epsilon_runs_and_a_step_beyond_its_limit_fails = test_small_epsilon_runs_and_a_step_beyond_its_limit_fails


def test_tiny_epsilon_names_the_metal_uptake_and_its_advice_runs(self):
    """With epsilon = 1e-7 a cell whose metal lost its oxygen refills across the metal's steep rise
    of content; a step beyond that limit fails naming epsilon, and the dt it advises runs to the
    answer of a fifth of it."""
    def at(dt):
        steps = int(round(50 / dt))
        return self.run_with({"epsilon": "1e-7", "dt": repr(dt), "num_steps": steps, "interval": steps,
                              "stats_interval": steps})
    rc, err, _ = at(0.005)
    self.assertEqual(rc, 3, err)
    self.assertIn("epsilon = 1e-7: the metal's oxygen content, steep in mu_O, where the step raises mu_O", err)
    advice = float(re.search(r"use dt <= (\S+)", err).group(1))
    rc, err, row = at(advice)
    self.assertEqual(rc, 0, err)
    rc, err, fine = at(advice / 5)
    self.assertEqual(rc, 0, err)
    self.assertEqual(row[3], fine[3])
    self.assertAlmostEqual(row[5] / fine[5], 1.0, delta=1e-4)


PureMetalExample.test_tiny_epsilon_names_the_metal_uptake_and_its_advice_runs = test_tiny_epsilon_names_the_metal_uptake_and_its_advice_runs


def test_a_start_with_little_oxygen_is_refused_naming_its_key(self):
    """The oxide layer at the potential of a metal with little oxygen holds less than none, and the
    step counts chi_min*mu_O in every cell: such starts are refused, naming the key."""
    cases = [
        ({"cO_initial": "1e-6"}, "The initial oxygen content of the oxide layer, cO_oxide + mu_O/k_oxide = -0.09078",
         "set by initial.cO_initial = 1e-6"),
        ({"cO_initial": "1e-30"}, "cO_oxide + mu_O/k_oxide = -5.617", "set by initial.cO_initial = 1e-30"),
        ({"cO_surface": "1e-9"}, "ln(initial.cO_surface/cO_eq_metal) = -13.82", "set by initial.cO_surface = 1e-9"),
        ({"cO_initial": "1e-6", "wagner_1d_mode": "false"},
         "The initial oxygen content the step counts in the metal, c + chi_min*mu_O = -0.06908", "chi_min = 0.01"),
    ]
    for keys, what, key in cases:
        with self.subTest(keys=keys):
            rc, err, _ = self.run_with(keys)
            self.assertEqual(rc, 2, err)
            self.assertIn(what, err)
            self.assertIn(key, err)


PureMetalExample.test_a_start_with_little_oxygen_is_refused_naming_its_key = test_a_start_with_little_oxygen_is_refused_naming_its_key


def test_a_tiny_chi_min_is_named_first_in_its_limit(self):
    """chi_min alone sets the limit of the metal at its least oxygen; a tiny one is named first."""
    rc, err, _ = self.run_with({"chi_min": "1e-30", "dt": "1e-29", "num_steps": 3})
    self.assertEqual(rc, 0, err)
    self.assertIn("exceeds the estimated stability limit 5e-30 of this model (chi_min = 1e-30: diffusion of mu_O in "
                  "the metal at its least oxygen, M/chi = 1e29); chi_min = 1e-30 sets this limit: change it, or use dt <= "
                  "4.5e-30", err)


PureMetalExample.test_a_tiny_chi_min_is_named_first_in_its_limit = test_a_tiny_chi_min_is_named_first_in_its_limit


if __name__ == "__main__":
    unittest.main()
