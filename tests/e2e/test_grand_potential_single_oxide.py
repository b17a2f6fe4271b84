"""The single-oxide solver run from its example as a user runs it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402

SingleOxideExample = make_case(
    "SingleOxideExample",
    "grand_potential_single_oxide",
    ["xi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,oxide_fraction,avg_cA,avg_cO",
    19,
)

if __name__ == "__main__":
    unittest.main()
