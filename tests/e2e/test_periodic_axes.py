"""Every periodic solver with ghost layers (end copies, on a 1-D line) says, in one text, when an axis of
two points leaves no domain between them; an axis of one point carries no ghost layers, and three points
hold a domain."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import file_entry, run_framework  # noqa: E402

# The grid and time of the grain growth solvers, with {nx} to fill.
GRAIN_GRID = """[grid]
nx = {nx}
ny = 10
nz = 1
dx = 1.0
dy = 1.0
dz = 1.0
[time]
dt = 0.01
num_steps = 2
"""

# Per solver: a configuration file with {nx} and {extra} (top-level keys) to fill.
CASES = {
    "grain_growth": "{extra}\nnum_order_params = 3\ninitial_condition = { num_grains = 3, seed = 7 }\n",
    "grain_growth_remapped": "{extra}\nmax_num_grains = 3\nmax_num_eta = 3\nremapping = { interval = 2 }\n",
    "grand_potential_twophase": "{extra}\n[output]\ndirectory = \"out\"\ninterval = 1\n"
                                "[grid]\nnx = {nx}\nny = 4\nnz = 4\ndx = 1.0\n[time]\ndt = 0.001\nnum_steps = 2\n",
}


def case_file(solver, nx, extra):
    if solver == "grand_potential_twophase":
        return CASES[solver].replace("{nx}", str(nx)).replace("{extra}", extra)
    head = CASES[solver].replace("{extra}", extra) + 'output = { directory = "out", interval = 1 }\n'
    return head + GRAIN_GRID.format(nx=nx)


# The 1-D solvers from their examples, at the example's spacing (Lx / nx = 0.5) and a few steps: the end
# points of their periodic line are copies too.
ONE_D = ("grand_potential_1d_binary", "grand_potential_1d_ternary")
EXAMPLES = os.path.join(os.environ.get("TESSALUME_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "examples")


def one_d_framework(solver, nx):
    with open(os.path.join(EXAMPLES, solver + ".toml")) as f:
        text = f.read()
    text = re.sub(r"(?m)^nx = 200$", "nx = %d" % nx, text)
    text = re.sub(r"(?m)^Lx = 100\.0", "Lx = %s" % (0.5 * nx), text)
    text = re.sub(r"(?m)^num_steps = 20000$", "num_steps = 2", text)
    return re.sub(r'(?m)^output_directory = .*$', 'output_directory = "out"', text)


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
        ] + [(solver, nx, "", 0, nx == 2) for solver in ONE_D for nx in (2, 3)]
        for solver, nx, extra, code, warned in cases:
            with self.subTest(solver=solver, nx=nx, extra=extra):
                if solver in ONE_D:
                    files = {"fw.toml": one_d_framework(solver, nx)}
                else:
                    files = file_entry(solver, case_file(solver, nx, extra), "case.toml")
                r, tmp = run_framework(files)
                with tmp:
                    self.assertEqual(r.returncode, code, r.stderr)
                    if warned:
                        self.assertEqual(r.stderr.count(warning("nx")), 1, r.stderr)
                    else:
                        self.assertNotIn("holds no cell", r.stderr)


if __name__ == "__main__":
    unittest.main()
