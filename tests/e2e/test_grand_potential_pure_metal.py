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

if __name__ == "__main__":
    unittest.main()
