"""The pure-metal oxidation solver run from its example as a user runs it."""
import os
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
    fifth of its step; at 6x the estimated limit of the step it fails, naming the metal's content."""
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
    self.assertIn("cO_gamma = ", err)
    self.assertIn("left the range [0, 1] that the model keeps it in", err)


PureMetalExample.test_small_epsilon_runs_and_a_step_beyond_its_limit_fails = test_small_epsilon_runs_and_a_step_beyond_its_limit_fails


if __name__ == "__main__":
    unittest.main()
