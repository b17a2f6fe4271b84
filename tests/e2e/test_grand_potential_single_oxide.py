"""The single-oxide solver run from its example as a user runs it."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402
from run_common import run  # noqa: E402

SingleOxideExample = make_case(
    "SingleOxideExample",
    "grand_potential_single_oxide",
    ["xi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,oxide_fraction,avg_cA,avg_cO",
    19,
)


def test_avg_cA_stays_put(self):
    """The example's A is only moved: avg_cA, the mean total A of the cells the step updates, stays
    put in its statistics file while the oxide grows and oxygen enters."""
    with tempfile.TemporaryDirectory() as tmp:
        self.copy_example(tmp)
        r = run(["--config", os.path.join("examples", "grand_potential_single_oxide.toml")], tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.output_dir(tmp), "single_oxide_statistics.csv")) as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:]]
        oxide = [float(row[3]) for row in rows]
        avg_cA = [float(row[4]) for row in rows]
        avg_cO = [float(row[5]) for row in rows]
        self.assertGreater(oxide[-1], 3.0 * oxide[0])
        self.assertGreater(avg_cO[-1], 3.0 * avg_cO[0])
        drift = max(abs(v - avg_cA[0]) for v in avg_cA) / avg_cA[0]
        self.assertLess(drift, 1e-4)


SingleOxideExample.test_avg_cA_stays_put = test_avg_cA_stays_put


def test_small_epsilon_beyond_its_step_fails_naming_the_content(self):
    """With epsilon = 1e-2 the example's step drives the alloy's oxygen content above 1 while mu_O stays
    within its range: the run fails naming cO_gamma. A fifth of the step holds it."""
    def at(dt, steps):
        return self.run_with({"epsilon": "1e-2", "dt": dt, "num_steps": steps, "interval": steps, "stats_interval": steps})
    rc, err, _ = at(0.04, 150)
    self.assertEqual(rc, 3, err)
    self.assertIn("cO_gamma = ", err)
    self.assertIn("left the range [0, 1] that the model keeps it in", err)
    rc, err, _ = at(0.008, 750)
    self.assertEqual(rc, 0, err)


SingleOxideExample.test_small_epsilon_beyond_its_step_fails_naming_the_content = (
    test_small_epsilon_beyond_its_step_fails_naming_the_content)


if __name__ == "__main__":
    unittest.main()
