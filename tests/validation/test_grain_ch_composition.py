"""grand_potential_grain_ch: the composition follows its Cahn-Hilliard law at every accepted time step and
keeps its total where the model keeps it.

What the model says (the solver's own equations): dc/dt = div(M grad mu) with mu = f'(c) - kappa_c lap(c)
in a periodic box, so the mean composition does not change, whatever the mobility M does in space; the
step cuts c to [0, 1], and what the cut adds or removes is the only change of the mean. An explicit step
within its stability limit gives the answer of a much smaller step.

Cases (the shipped example's model, 64 x 64 cells of 1, 12 grains, seed 7):
- the example's model at 0.9 and 0.99 of the limit the program states, over the example's physical time
  (t = 20), against a run at 0.2 of it: the same composition; just above the limit: refused at load;
- a Standard mobility that differs on the boundaries (M_gb = 5 and 0.1): the mean within 0.1 %;
- the example run 8 times its steps: it completes, and the cut's share of the mean is told once;
- Guo2023 on 32 x 32 cells with 4 grains: a step of 1.2e-4, within the boundaries' limit, gives the answer
  of a step five times smaller at t = 2; 2e-4, where the boundaries turn into a checkerboard, is refused.
"""
import os
import sys
import re
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import read_rows, read_vti, run, write  # noqa: E402

MODEL = """n_grains = %d
seed = 7
eps = 1.5
Ac = 2.0
kappa_c = 2.0
kappa_g = 2.0
L_ac = 5.0
c0 = 0.5
noise = 0.05
%s
grid = { nx = %d, ny = %d, Lx = %r, Ly = %r }
time = { dt = %r, num_steps = %d }
[output]
directory = "out"
interval = %d
stats_interval = %d
"""

# The example's limit: the accuracy of the grains' relaxation, 0.35 of the Allen-Cahn step's limit
# 2 / (L_ac (kappa_g k^2 + m max(2, 2 eps - 1))), k^2 = 8, below the composition's 2 / (M (kappa_c k^4 +
# 2 Ac k^2)) = 0.0125.
LIMIT = 0.35 * 2.0 / (5.0 * (2.0 * 8.0 + 2.0))


def run_case(tmp, dt, t_end, extra="", n=64, grains=12, checks=None):
    """Runs the model to t_end; returns (process, final concentration, statistics rows)."""
    steps = int(round(t_end / dt))
    every = steps // checks if checks else steps
    write(os.path.join(tmp, "case.toml"), MODEL % (grains, extra, n, n, float(n), float(n), dt, steps, steps, every))
    write(os.path.join(tmp, "fw.toml"),
          '[[app_plugin]]\nname = "grand_potential_grain_ch"\nconfig = { config_file = "case.toml" }\n')
    r = run(["--config", "fw.toml"], tmp)
    if r.returncode != 0:
        return r, None, None
    _, arrays = read_vti(os.path.join(tmp, "out", "grain_ch_step_%06d.vti" % steps))
    return r, arrays["concentration"], read_rows(os.path.join(tmp, "out", "grain_ch_statistics.csv"))[1:]


def largest_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


class StepLimit(unittest.TestCase):
    def test_accepted_steps_give_the_small_step_answer(self):
        with tempfile.TemporaryDirectory() as tmp:
            r, small, _ = run_case(tmp, 0.2 * LIMIT, 20.0)
            self.assertEqual(r.returncode, 0, r.stderr)
            for share in (0.9, 0.99):
                with self.subTest(share=share):
                    r, c, _ = run_case(tmp, share * LIMIT, 20.0)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn("exceeds the", r.stderr)
                    # The runs differ by the step's own error (0.0025 measured), the composition spans 0 to 1.
                    self.assertLess(largest_difference(c, small), 0.01)
            r, _, _ = run_case(tmp, 1.01 * LIMIT, 20.0)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("exceeds the accuracy limit 0.007778 of this model (accuracy of the grains' relaxation, "
                          "Allen-Cahn gradient and linearised bulk terms, L_ac*kappa_g = 10, bulk curvature = 2); "
                          "use dt <= 0.007", r.stderr)

    def test_guo2023_boundaries(self):
        guo = 'model = "guo2023"'
        with tempfile.TemporaryDirectory() as tmp:
            r, small, _ = run_case(tmp, 2.4e-5, 2.0, guo, n=32, grains=4)
            self.assertEqual(r.returncode, 0, r.stderr)
            r, c, _ = run_case(tmp, 1.2e-4, 2.0, guo, n=32, grains=4)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(largest_difference(c, small), 0.01)  # 0.001 measured
            r, _, _ = run_case(tmp, 2e-4, 2.0, guo, n=32, grains=4)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("exceeds the stability limit 0.000124 of this model (Cahn-Hilliard gradient term on grain "
                          "boundaries, M*kappa_c = 252)", r.stderr)


class ConservedComposition(unittest.TestCase):
    def test_mean_kept_where_the_mobility_varies(self):
        for m_gb, t_end in ((5.0, 20.0), (0.1, 40.0)):
            with self.subTest(M_gb=m_gb), tempfile.TemporaryDirectory() as tmp:
                r, _, rows = run_case(tmp, 0.002, t_end, "M_gb = %r" % m_gb, checks=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                start, end = float(rows[0][2]), float(rows[-1][2])
                self.assertLess(abs(end - start), 1e-3 * start, (start, end))

    def test_long_run_completes_and_tells_the_cut_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            r, _, rows = run_case(tmp, 0.005, 160.0, checks=320)
            self.assertEqual(r.returncode, 0, r.stderr)
            told = [l for l in r.stderr.splitlines() if "the cut of concentration to [0, 1] has moved its mean" in l]
            # Once when its share first matters, and once in full at the end of the run.
            self.assertEqual(len(told), 2, r.stderr)
            self.assertIn("(from 0.501)", told[0])
            self.assertIn("By the end of the run", told[1])
            # The whole change of the mean is the cut's, which only adds here (cells below 0 set to 0),
            # and the amount told at the end is that change.
            moved = float(rows[-1][2]) - float(rows[0][2])
            self.assertGreater(moved, 0.0)
            total = float(re.search(r"has moved its mean by \+([0-9.e-]+) in all", told[1]).group(1))
            self.assertAlmostEqual(total, moved, delta=0.02 * moved + 1e-4)


if __name__ == "__main__":
    unittest.main()
