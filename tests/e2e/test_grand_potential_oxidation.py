"""The alloy oxidation solver run from its example as a user runs it."""
import csv
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402
from run_common import run  # noqa: E402

OxidationExample = make_case(
    "OxidationExample",
    "grand_potential_oxidation",
    ["xi", "phi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,A2O3_fraction,BO_fraction,avg_cA,avg_cO",
    23,
)


class OxidationTotals(OxidationExample):
    def test_the_example_keeps_its_A_over_five_times_its_run(self):
        # A is only moved: the mean total content of A stays where it starts (the step once lost 4 %
        # over this run, exchanging the oxides' contents without their share of mu_A).
        def longer(text):
            text = re.sub(r"^num_steps = \d+", "num_steps = 64000", text, flags=re.M)
            return re.sub(r"^interval = \d+", "interval = 64000", text, flags=re.M)

        with tempfile.TemporaryDirectory() as tmp:
            self.copy_example(tmp, longer)
            r = run(["--config", os.path.join("examples", "grand_potential_oxidation.toml")], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(self.output_dir(tmp), "oxidation_statistics.csv")) as f:
                rows = list(csv.DictReader(f))
            first, last = float(rows[0]["avg_cA"]), float(rows[-1]["avg_cA"])
            self.assertEqual(rows[-1]["time"], "1000")
            self.assertLess(abs(last - first), 1e-4 * first, (first, last))


if __name__ == "__main__":
    unittest.main()
