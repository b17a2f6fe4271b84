"""Coefficients whose sign the model needs: a mobility, diffusivity, prefactor or temperature below its
bound is refused at load naming the key, on the inline road and through a configuration file alike,
while the bound itself (a zero mobility or diffusivity that freezes what it drives) loads."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import entry_files, run, write  # noqa: E402

OXIDE_GRID = "nx = 16\nny = 8\nLx = 16.0\nLy = 8.0"
PLANE_GRID = "nx = 32\nny = 32\nLx = 32.0"
LINE_GRID = "nx = 50\nLx = 25.0"

# solver: (keys every entry of it carries, its grid (or one per road), its time step, keys of its own on
# each road)
SOLVERS = {
    "grand_potential_oxidation": ("w = 1.0\nkappa = 1.0", OXIDE_GRID, "0.01", {}),
    "grand_potential_pure_metal": ("w = 1.0\nkappa = 1.0", OXIDE_GRID, "0.01", {}),
    "grand_potential_single_oxide": ("w = 1.0\nkappa = 1.0", OXIDE_GRID, "0.01", {}),
    "grand_potential_solidification": ("", PLANE_GRID, "0.01", {}),
    "grand_potential_ripening": ("", PLANE_GRID, "0.01",
                                 {"inline": "particles_n = 4", "file": "particles = { n_particles = 4 }"}),
    "grand_potential_twophase": ("", "nx = 8\nny = 4\nnz = 4\ndx = 0.5", "0.01", {}),
    "grand_potential_spinodal": ("", "nx = 8\nny = 8\nLx = 8.0", "0.01", {}),
    "grand_potential_grain_spinodal": ("", "nx = 16\nny = 16\nLx = 16.0", "0.005", {}),
    "grand_potential_grain_ch": ("", "nx = 16\nny = 16\nLx = 16.0", "0.005", {}),
    "grand_potential_threephase": ("", "nx = 16\nny = 16\nLx = 16.0\nLy = 16.0", "0.01", {}),
    "grand_potential_1d_binary": ("", LINE_GRID, "0.01", {}),
    "grand_potential_1d_ternary": ("", LINE_GRID, "0.005", {}),
    "cahn_hilliard": ("", {"inline": "nx = 8\nny = 8\nnz = 1\ndx = 1.0",
                           "file": "nx = 8\nny = 8\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0"}, "0.01",
                      {"inline": "energy = { model_type = \"regular_solution\", ncomp = 2 }",
                       "file": "energy = { model_type = \"regular_solution\", ncomp = 2 }"}),
}

# (solver, road, the keys as written on that road, the refusal or None where the entry loads)
CASES = [
    # Oxide mobilities and diffusivities: a negative one ran to nonsense with no warning.
    ("grand_potential_single_oxide", "file", "M_A_oxide = -1.0", "M_A_oxide must be non-negative, got -1"),
    ("grand_potential_single_oxide", "file", "D_A_oxide = -1.0", "D_A_oxide must be non-negative, got -1"),
    ("grand_potential_single_oxide", "file", "M_A_oxide = 0.0", None),
    ("grand_potential_oxidation", "file", "M_O_oxide = -1.0", "M_O_oxide must be non-negative, got -1"),
    ("grand_potential_oxidation", "file", "D_O_oxide = -1.0", "D_O_oxide must be non-negative, got -1"),
    ("grand_potential_oxidation", "file", "M_A_gamma = -2.0", "M_A_gamma must be non-negative, got -2"),
    ("grand_potential_pure_metal", "file", "M_O_metal = -1.0", "M_O_metal must be non-negative, got -1"),
    ("grand_potential_pure_metal", "file", "M_O_oxide = -1.0", "M_O_oxide must be non-negative, got -1"),
    # The temperature dependence divides by the gamma mobilities and by the temperature.
    ("grand_potential_oxidation", "file", "use_temperature_dependence = true\nM_O_gamma = 0.0",
     "M_O_gamma must be positive, got 0"),
    ("grand_potential_oxidation", "file", "M_O_gamma = 0.0", None),
    ("grand_potential_oxidation", "inline", "use_temperature_dependence = true\ntemperature = 0.0",
     "temperature must be positive, got 0"),
    ("grand_potential_oxidation", "file", "use_temperature_dependence = true\ntemperature = 0.0",
     "temperature must be positive, got 0"),
    ("grand_potential_single_oxide", "inline", "use_temperature_dependence = true\nD_O_gamma_prefactor = -1.0",
     "D_O_gamma_prefactor must be non-negative, got -1"),
    ("grand_potential_pure_metal", "inline", "use_temperature_dependence = true\ntemperature = -5.0",
     "temperature must be positive, got -5"),
    ("grand_potential_pure_metal", "file", "use_temperature_dependence = true\nD_O_metal_prefactor = -1.0",
     "D_O_metal_prefactor must be non-negative, got -1"),
    ("grand_potential_pure_metal", "inline", "temperature = 0.0", None),
    # Diffusivities and mobilities of the other solvers.
    ("grand_potential_solidification", "inline", "D0 = -1.0", "D0 must be non-negative, got -1"),
    ("grand_potential_solidification", "file", "D1 = -0.5", "D1 must be non-negative, got -0.5"),
    ("grand_potential_solidification", "file", "D1 = 0.0", None),
    ("grand_potential_ripening", "inline", "D1 = -1.0", "D1 must be non-negative, got -1"),
    ("grand_potential_ripening", "file", "D0 = -1.0", "D0 must be non-negative, got -1"),
    ("grand_potential_twophase", "inline", "D0 = -1.0", "D0 must be non-negative, got -1"),
    ("grand_potential_twophase", "file", "D1 = -1.0", "D1 must be non-negative, got -1"),
    ("grand_potential_spinodal", "inline", "diffusivity = -1.0", "diffusivity must be non-negative, got -1"),
    ("grand_potential_spinodal", "file", "diffusivity = -1.0", "diffusivity must be non-negative, got -1"),
    ("grand_potential_grain_spinodal", "inline", "mobility = -0.5", "mobility must be non-negative, got -0.5"),
    ("grand_potential_grain_spinodal", "file", "diffusivity = -1.0", "diffusivity must be non-negative, got -1"),
    ("grand_potential_grain_ch", "file", "M_gb = -1.0", "M_gb must be non-negative, got -1"),
    ("grand_potential_grain_ch", "file", "model = \"guo2023\"\nM_t = -1.0", "M_t must be non-negative, got -1"),
    ("grand_potential_threephase", "file", "phase_gamma = { D = -1.0 }", "phase_gamma.D must be non-negative, got -1"),
    ("grand_potential_threephase", "file", "phase_gamma = { D = 0.0 }", None),
    ("grand_potential_1d_binary", "inline", "D = -1.0", "D must be non-negative, got -1"),
    ("grand_potential_1d_binary", "file", "d = -1.0", "d must be non-negative, got -1"),
    ("grand_potential_1d_ternary", "inline", "D_B = -1.0", "D_B must be non-negative, got -1"),
    ("grand_potential_1d_ternary", "file", "d_a = -1.0", "d_a must be non-negative, got -1"),
    ("cahn_hilliard", "inline", "mobility = -1.0", "mobility.value must be non-negative, got -1"),
    ("cahn_hilliard", "file", "mobility = { mobility_type = \"Constant\", value = -1.0 }",
     "mobility.value must be non-negative, got -1"),
]


def framework(solver, road, keys):
    """The framework file of one entry of `solver` with `keys` on `road`, and the solver's own file."""
    common, grid, dt, own = SOLVERS[solver]
    if isinstance(grid, dict):
        grid = grid[road]
    body = "\n".join(part for part in (keys, common, own.get(road, "")) if part)
    return entry_files(solver, road, body, grid, dt)


class SignOfCoefficients(unittest.TestCase):
    def test_refused_at_load_by_key_on_both_roads(self):
        for solver, road, keys, refusal in CASES:
            with self.subTest(solver=solver, road=road, keys=keys), tempfile.TemporaryDirectory() as tmp:
                for name, text in framework(solver, road, keys).items():
                    write(os.path.join(tmp, name), text)
                r = run(["validate-config", "--config", "fw.toml"], tmp)
                if refusal is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn("[WARN]", r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    lines = [l for l in r.stderr.splitlines() if l.startswith("[WARN] Failed to load plugin '%s': " % solver)]
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertTrue(lines[0].endswith(refusal), lines[0])
                self.assertEqual(sorted(os.listdir(tmp)), sorted(framework(solver, road, keys)))


if __name__ == "__main__":
    unittest.main()
