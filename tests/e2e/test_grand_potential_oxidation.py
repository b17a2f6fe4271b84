"""The alloy oxidation solver run from its example as a user runs it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402

OxidationExample = make_case(
    "OxidationExample",
    "grand_potential_oxidation",
    ["xi", "phi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,A2O3_fraction,BO_fraction,avg_cA,avg_cO",
    23,
)

if __name__ == "__main__":
    unittest.main()
