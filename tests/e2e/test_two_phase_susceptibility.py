"""The susceptibility chi of the solidification and ripening models: under Parabolic a chi other than the
written concentration's own dc/dmu = 1/(Va epsilon) is honoured, and one warning line at load names both
values and says that the written concentration is then not conserved; under IdealSolution one line says
that chi has no effect."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import run, write  # noqa: E402

ENTRY = """[[app_plugin]]
name = "%s"
[app_plugin.config]
output_directory = "out"
%s
[app_plugin.config.grid]
nx = 32
ny = 32
Lx = 32.0
[app_plugin.config.time]
dt = 0.01
num_steps = 2
"""

SOLVERS = [("grand_potential_solidification", ""), ("grand_potential_ripening", "particles_n = 4")]

# (keys, the warning or None)
CASES = [
    ("energy_model = \"Parabolic\"\nchi = 0.5",
     "chi = 0.5 differs from dc/dmu = 1/(Va*epsilon) = 1 of the written concentration; "
     "that concentration is not conserved"),
    ("energy_model = \"Parabolic\"\nVa = 2.0\nepsilon = 2.0\nchi = 0.5",
     "chi = 0.5 differs from dc/dmu = 1/(Va*epsilon) = 0.25 of the written concentration; "
     "that concentration is not conserved"),
    ("energy_model = \"Parabolic\"\nVa = 2.0\nepsilon = 2.0\nchi = 0.25", None),
    ("energy_model = \"Parabolic\"", None),
    # IdealSolution has its own susceptibility and does not read chi: the line says so.
    ("energy_model = \"IdealSolution\"\nchi = 0.5",
     "chi = 0.5 has no effect under IdealSolution, whose dc/dmu follows from kT and the phase concentrations"),
    ("energy_model = \"IdealSolution\"", None),
]


class ChiWarning(unittest.TestCase):
    def test_one_line_at_load_names_both_values(self):
        for solver, own in SOLVERS:
            for keys, warning in CASES:
                with self.subTest(solver=solver, keys=keys), tempfile.TemporaryDirectory() as tmp:
                    write(os.path.join(tmp, "fw.toml"), ENTRY % (solver, keys + "\n" + own))
                    r = run(["validate-config", "--config", "fw.toml"], tmp)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    warned = [l for l in r.stderr.splitlines() if "chi" in l]
                    if warning is None:
                        self.assertEqual(warned, [])
                    else:
                        # validate-config loads the entry once, as a run does.
                        self.assertEqual(warned, ["[WARN] " + warning], r.stderr)


if __name__ == "__main__":
    unittest.main()
