"""Every periodic solver with ghost layers says, in one text, when an axis of two points leaves no
domain between them; an axis of one point carries no ghost layers, and three points hold a domain."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import run_framework  # noqa: E402

# Per solver: a configuration file with {nx} and {extra} (top-level keys) to fill.
CASES = {
    "grain_growth": """{extra}
num_order_params = 3
output = {{ directory = "out", interval = 1 }}
initial_condition = {{ num_grains = 3, seed = 7 }}
[grid]
nx = {nx}
ny = 10
nz = 1
dx = 1.0
dy = 1.0
dz = 1.0
[time]
dt = 0.01
num_steps = 2
""",
    "grain_growth_remapped": """{extra}
max_num_grains = 3
max_num_eta = 3
output = {{ directory = "out", interval = 1 }}
remapping = {{ interval = 2 }}
[grid]
nx = {nx}
ny = 10
nz = 1
dx = 1.0
dy = 1.0
dz = 1.0
[time]
dt = 0.01
num_steps = 2
""",
    "grand_potential_twophase": """{extra}
[grid]
nx = {nx}
ny = 4
nz = 4
dx = 1.0
[output]
directory = "out"
interval = 1
[time]
dt = 0.001
num_steps = 2
""",
}


def warning(key):
    return ("Grid %s = 2 holds no cell between the periodic ghost layers: the periodic domain is %s - 2 = 0 cells "
            "wide, so the run evolves no part of it and every value it writes is a ghost layer's; use %s >= 3 to "
            "give it a domain" % (key, key, key))


class AxisWithoutInterior(unittest.TestCase):
    def test_solvers_by_nx(self):
        # (solver, nx, extra keys, exit code, warned). twophase's axes all carry ghost layers, and its
        # validation refuses an axis of one point; the zero-flux grain_growth grid has no ghost layers.
        cases = [
            ("grain_growth", 1, "", 0, False),
            ("grain_growth", 2, "", 0, True),
            ("grain_growth", 3, "", 0, False),
            ("grain_growth", 2, "periodic_boundary = false", 0, False),
            ("grain_growth_remapped", 1, "", 0, False),
            ("grain_growth_remapped", 2, "", 0, True),
            ("grain_growth_remapped", 3, "", 0, False),
            ("grand_potential_twophase", 1, "", 2, False),
            ("grand_potential_twophase", 2, "", 0, True),
            ("grand_potential_twophase", 3, "", 0, False),
        ]
        for solver, nx, extra, code, warned in cases:
            with self.subTest(solver=solver, nx=nx, extra=extra):
                files = {"fw.toml": '[[app_plugin]]\nname = "%s"\nconfig = { config_file = "case.toml" }\n' % solver,
                         "case.toml": CASES[solver].format(nx=nx, extra=extra)}
                r, tmp = run_framework(files)
                with tmp:
                    self.assertEqual(r.returncode, code, r.stderr)
                    if warned:
                        self.assertEqual(r.stderr.count(warning("nx")), 1, r.stderr)
                    else:
                        self.assertNotIn("holds no cell", r.stderr)


if __name__ == "__main__":
    unittest.main()
