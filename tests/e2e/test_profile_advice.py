"""An interface profile narrower than the grid carries is refused at load with the values of its keys that
hold, and each advised value, set on the road the entry came by, loads. A road that keeps a key at its
default (grain_spinodal's inline road reads no `m` and no `noise_factor`) is advised only keys it reads."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import entry_files, run, write  # noqa: E402

BOX = "nx = 16\nny = 16\nLx = 16.0"
CUBE = {"inline": "nx = 12\nny = 12\nnz = 1\ndx = 1.0", "file": "nx = 12\nny = 12\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0"}

# solver: (grid on each road, time step, keys of its own on each road)
SOLVERS = {
    "grain_growth": (CUBE, "0.01", {"inline": "num_order_params = 3\nnum_grains = 3\noutput_interval = 1",
                                    "file": "num_order_params = 3\ninitial_condition = { num_grains = 3, seed = 7 }\n"
                                            "output = { directory = \"out\", interval = 1 }"}),
    "grain_growth_remapped": (CUBE, "0.01", {"inline": "max_num_grains = 4\nmax_num_eta = 4\noutput_interval = 1",
                                             "file": "max_num_grains = 4\nmax_num_eta = 4\nremapping = { interval = 2 }\n"
                                                     "output = { directory = \"out\", interval = 1 }"}),
    "grand_potential_grain_spinodal": (BOX, "0.005", {}),
    "grand_potential_grain_ch": (BOX, "0.005", {}),
    "grand_potential_solidification": ("nx = 32\nny = 32\nLx = 32.0", "0.01", {}),
    "grand_potential_threephase": (BOX + "\nLy = 16.0", "0.01", {}),
}

# (solver, road, the keys that narrow the profile, the keys the refusal advises)
CASES = [
    ("grain_growth", "inline", {"kappa": 0.01}, ["kappa", "omega"]),
    ("grain_growth", "file", {"omega": 200.0}, ["kappa", "omega"]),
    ("grain_growth_remapped", "inline", {"omega": 200.0}, ["kappa", "omega"]),
    ("grain_growth_remapped", "file", {"kappa": 0.01}, ["kappa", "omega"]),
    ("grand_potential_grain_spinodal", "inline", {"kappa_spinodal": 0.1}, ["kappa_spinodal"]),
    ("grand_potential_grain_spinodal", "file", {"kappa_spinodal": 0.1}, ["kappa_spinodal", "m"]),
    ("grand_potential_grain_spinodal", "file", {"m": 50.0}, ["kappa_spinodal", "m"]),
    ("grand_potential_grain_ch", "inline", {"kappa_c": 0.01}, ["kappa_c", "Ac"]),
    ("grand_potential_grain_ch", "file", {"kappa_c": 0.01}, ["kappa_c", "Ac"]),
    ("grand_potential_solidification", "inline", {"kappa": 0.01}, ["kappa", "m"]),
    ("grand_potential_solidification", "file", {"m": 100.0}, ["kappa", "m"]),
    ("grand_potential_threephase", "inline", {"kappa": 0.01}, ["kappa", "m"]),
    ("grand_potential_threephase", "file", {"kappa": 0.01}, ["kappa", "m"]),
]


def framework(solver, road, keys, dt=None):
    """The framework file of one entry of `solver` with `keys` on `road` (and its time step, or `dt`),
    and the solver's own file."""
    grid, default_dt, own = SOLVERS[solver]
    dt = dt or default_dt
    if isinstance(grid, dict):
        grid = grid[road]
    body = "\n".join(["%s = %r" % kv for kv in keys.items()] + ([own[road]] if road in own else []))
    return entry_files(solver, road, body, grid, dt)


def validate(solver, road, keys, dt=None):
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in framework(solver, road, keys, dt).items():
            write(os.path.join(tmp, name), text)
        return run(["validate-config", "--config", "fw.toml"], tmp)


def validate_following(solver, road, keys):
    """validate() of `keys`, and where a refusal of the time step alone follows, of `keys` at the step
    it advises (a raised kappa, a deeper well or a larger eps can bring the step's limit below dt)."""
    done = validate(solver, road, keys)
    step = re.search(r"use dt <= (\S+)$", done.stderr.splitlines()[0] if done.stderr else "")
    if done.returncode == 1 and step and re.search(r"exceeds the (stability|accuracy) limit", done.stderr):
        done = validate(solver, road, keys, step.group(1))
    return done


class NarrowProfileAdvice(unittest.TestCase):
    def test_every_advised_value_loads_on_its_road(self):
        for solver, road, keys, advised in CASES:
            with self.subTest(solver=solver, road=road, keys=keys):
                r = validate(solver, road, keys)
                self.assertEqual(r.returncode, 1, r.stderr)
                line = [l for l in r.stderr.splitlines() if l.startswith("[WARN] Failed to load plugin '%s': " % solver)]
                self.assertEqual(len(line), 1, r.stderr)
                self.assertIn("lock to the grid and move with dt", line[0])
                values = re.search(r"\(([^()]*)\), or refine the grid$", line[0])
                self.assertIsNotNone(values, line[0])
                pairs = [re.fullmatch(r"(\w+) (>=|<=) (\S+)", v) for v in values.group(1).split(" or ")]
                self.assertTrue(all(pairs), line[0])
                self.assertEqual([p.group(1) for p in pairs], advised, line[0])
                # Only the keys the road reads are asked to move.
                self.assertIn("raise %s%s to a length" % (advised[0], " or lower " + advised[1] if len(advised) > 1 else ""),
                              line[0])
                for p in pairs:
                    followed = dict(keys, **{p.group(1): float(p.group(3))})
                    done = validate_following(solver, road, followed)
                    self.assertEqual(done.returncode, 0, "%s: %s" % (followed, done.stderr))
                    self.assertNotIn("[WARN]", done.stderr, followed)

    def test_grain_spinodal_inline_start_advises_eps_alone(self):
        # The inline road keeps noise_factor at its default: a small eps is advised the eps that holds.
        r = validate("grand_potential_grain_spinodal", "inline", {"eps": 0.001})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("limits; eps = 0.004018 or more starts it within 0.5 of c_mid\n", r.stderr)
        self.assertNotIn("noise_factor =", r.stderr.split("limits;")[1])
        done = validate_following("grand_potential_grain_spinodal", "inline", {"eps": 0.004018})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("[WARN]", done.stderr)


if __name__ == "__main__":
    unittest.main()
