"""A closed or periodic box keeps its composition: where a run's written mean moves beyond the solute
checks' tolerance, the run still ends as the model runs, and says so on the terminal (a warning naming
the mean's column, its start and end values and the term that moves it) and in the summary where the
solver writes one; where a pair of keys sets the written composition apart from what the step keeps, the
load says so. One case per kind of solver that watches its mean, and the examples stay silent."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import SOURCE, run, write  # noqa: E402

MOVED = re.compile(r"\[WARN\] The mean (\w+) of this closed box moved from (\S+) to (\S+) \(([-+][0-9.]+) %\) "
                   r"by step (\d+), though the box keeps its composition: (.*)")


def example_text(name, changes):
    """examples/{name}.toml with each (key, value) of `changes` set in place of the key's line, and the
    output directory "out"."""
    with open(os.path.join(SOURCE, "examples", name + ".toml"), encoding="utf-8") as f:
        text = f.read()
    changes = dict(changes, output_directory='"out"')
    for key, value in changes.items():
        text, n = re.subn(r"^%s = .*$" % re.escape(key), "%s = %s" % (key, value), text, flags=re.M)
        if n == 0:
            text = text.replace("[app_plugin.config]\n", "[app_plugin.config]\n%s = %s\n" % (key, value), 1)
    return text


def run_example(name, changes):
    tmp = tempfile.TemporaryDirectory()
    write(os.path.join(tmp.name, "fw.toml"), example_text(name, changes))
    return run(["-c", "fw.toml"], tmp.name), tmp


def column_rows(directory, statistics, column):
    """(step, value) of each row of `column` in the statistics file."""
    with open(os.path.join(directory, "out", statistics)) as f:
        lines = [l.lstrip("# ").strip().split(",") for l in f if l.strip()]
    at = lines[0].index(column)
    return [(int(l[0]), float(l[at])) for l in lines[1:]]


def told_lines(stderr, column):
    """The kept-mean warnings of `column`, whole, without the level tag."""
    return [l[len("[WARN] "):] for l in stderr.splitlines() if l.startswith("[WARN] The mean %s of this" % column)]


def moved(stderr):
    """The kept-mean warnings: (column, start, end, percent, step, term) each."""
    return [m.groups() for m in map(MOVED.match, stderr.splitlines()) if m]


class KeptMeans(unittest.TestCase):
    def check_moved(self, r, directory, statistics, column, step, term):
        """The run ends exit 0 with one warning of `column` at its last step `step`, naming `term`, whose
        start and end are the column's first and last rows of the statistics file (4 digits; the percent
        between them); returns the warning's text."""
        self.assertEqual(r.returncode, 0, r.stderr)
        told = [w for w in moved(r.stderr) if w[0] == column and w[4] == str(step)]
        self.assertEqual(len(told), 1, r.stderr)
        rows = column_rows(directory, statistics, column)
        self.assertEqual(rows[-1][0], step)
        start, end = rows[0][1], rows[-1][1]
        self.assertAlmostEqual(float(told[0][1]), start, delta=5e-4 * abs(start))
        self.assertAlmostEqual(float(told[0][2]), end, delta=5e-4 * abs(end))
        self.assertAlmostEqual(float(told[0][3]), 100 * (end - start) / start, delta=0.01 * abs(end - start) / start * 100)
        self.assertGreater(abs(end - start), 0.01 * abs(start))
        self.assertIn(term, told[0][5])
        return next(l for l in r.stderr.splitlines() if l.startswith("[WARN] The mean %s " % column) and
                    " by step %d," % step in l)[len("[WARN] "):]

    def test_one_d_binary_chi_against_eps_va(self):
        r, tmp = run_example("grand_potential_1d_binary", {"chi": "100.0", "num_steps": "4000"})
        self.assertIn("[WARN] chi = 100 differs from 1/(eps*Va^2) = 1 (eps = 1, Va = 1): the step keeps "
                      "chi*mu + (c_alpha - c_beta)*eta", r.stderr)
        line = self.check_moved(r, tmp.name, "output_statistics.csv", "c_avg", 4000, "where the step has chi = 100")
        # Every warning the terminal gave, the end's among them, is in the summary.
        with open(os.path.join(tmp.name, "out", "output_summary.json")) as f:
            self.assertEqual(json.load(f)["warnings"], told_lines(r.stderr, "c_avg"))
        self.assertIn(line, told_lines(r.stderr, "c_avg"))
        # The example keeps its mean within the tolerance: no warning, and the summary as it was.
        r, tmp = run_example("grand_potential_1d_binary", {"num_steps": "4000"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("[WARN]", r.stderr)
        with open(os.path.join(tmp.name, "out", "output_summary.json")) as f:
            self.assertNotIn("warnings", json.load(f))

    def test_one_d_ternary_unequal_k_and_va(self):
        r, tmp = run_example("grand_potential_1d_ternary", {"k_A_beta": "0.01", "dt": "0.00045", "num_steps": "30000",
                                                           "output_interval": "30000", "stats_interval": "10000"})
        line = self.check_moved(r, tmp.name, "output_statistics.csv", "c_A_avg", 30000,
                                "k_A_alpha = 10 and k_A_beta = 0.01 differ")
        with open(os.path.join(tmp.name, "out", "output_summary.json")) as f:
            self.assertIn(line, json.load(f)["warnings"])
        # Va scales the step's susceptibilities apart from the written concentrations' (the k enter both).
        r, _ = run_example("grand_potential_1d_ternary", {"Va": "2.0", "dt": "0.0014", "num_steps": "10"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[WARN] Va = 2 sets the step's susceptibility of mu_A, 1/(Va^2*k_A_alpha) = 0.025 in phase "
                      "alpha, apart from the written c_A's 1/(Va*k_A_alpha) = 0.05", r.stderr)
        r, _ = run_example("grand_potential_1d_ternary", {"num_steps": "4000"})
        self.assertNotIn("[WARN]", r.stderr)

    def test_one_d_worst_row_is_told_at_the_end(self):
        """A mean that moves beyond the tolerance and part of the way back (1d_ternary with ten times the
        example's kappa: c_B_avg 1 % off at step 1000, 5 % at step 2000, within 1 % at the end): the first row
        beyond it is told as it comes, and at the end the row farthest from the start, as the statistics hold
        it; the summary keeps both."""
        r, tmp = run_example("grand_potential_1d_ternary", {"kappa": "10.0"})
        self.assertEqual(r.returncode, 0, r.stderr)
        worst = [l[len("[WARN] "):] for l in r.stderr.splitlines()
                 if l.startswith("[WARN] Worst of the run: the mean c_B_avg ")]
        self.assertEqual(len(worst), 1, r.stderr)
        m = MOVED.match("[WARN] The mean " + worst[0][len("Worst of the run: the mean "):])
        rows = column_rows(tmp.name, "output_statistics.csv", "c_B_avg")
        start = rows[0][1]
        far = max(rows, key=lambda row: abs(row[1] - start))
        self.assertEqual(int(m.group(5)), far[0])
        self.assertAlmostEqual(float(m.group(3)), far[1], delta=5e-4 * abs(far[1]))
        self.assertGreater(abs(far[1] - start), abs(rows[-1][1] - start))
        first = [w for w in moved(r.stderr) if w[0] == "c_B_avg"]
        self.assertLess(int(first[0][4]), far[0])
        with open(os.path.join(tmp.name, "out", "output_summary.json")) as f:
            warnings = json.load(f)["warnings"]
        self.assertIn(worst[0], warnings)
        self.assertIn(told_lines(r.stderr, "c_B_avg")[0], warnings)

    def test_dilute_starts_are_judged_against_their_own_mean(self):
        """A dilute start moves by far less than 1 % of the phases' span: each warning quotes its column's
        own rows (the start and the value of the row it names), and the summary holds every warning."""
        cases = [
            ("grand_potential_1d_binary", {"c_initial": "0.00035", "dt": "0.05172", "num_steps": "3867"}, ["c_avg"]),
            ("grand_potential_1d_ternary", {"c_A_initial": "0.00035"}, ["c_A_avg", "c_B_avg"]),
        ]
        for name, changes, columns in cases:
            with self.subTest(name=name):
                r, tmp = run_example(name, changes)
                self.assertEqual(r.returncode, 0, r.stderr)
                told = moved(r.stderr)
                self.assertEqual(sorted({w[0] for w in told}), sorted(columns), r.stderr)
                for column, start, now, _percent, step, _term in told:
                    rows = dict(column_rows(tmp.name, "output_statistics.csv", column))
                    # The file writes six decimals: a dilute row holds its value to half the last of them.
                    def near(x): return max(5e-4 * abs(x), 5e-7)
                    self.assertAlmostEqual(float(start), rows[0], delta=near(rows[0]))
                    self.assertAlmostEqual(float(now), rows[int(step)], delta=near(rows[int(step)]))
                    self.assertGreater(abs(rows[int(step)] - rows[0]), 0.01 * abs(rows[0]))
                with open(os.path.join(tmp.name, "out", "output_summary.json")) as f:
                    warnings = [w for w in json.load(f)["warnings"] if w.startswith("The mean ")]
                self.assertEqual(sorted(warnings), sorted(sum((told_lines(r.stderr, c) for c in columns), [])))

    def test_dilute_matrix(self):
        """A matrix of 0.01 against a phase of 0.3: the written mean moves a few per cent of itself, far
        below 1 % of the phases' span, and is told."""
        grid = {"nx": "64", "ny": "64", "Lx": "64.0", "num_steps": "300", "energy_model": '"Parabolic"',
                "chi": "1.05", "c0": "0.01", "c1": "0.3"}
        for name, changes in (("grand_potential_ripening", {"particles_n": "6", "mu_initial": "0.0"}),
                              ("grand_potential_solidification", {"mu_initial": "-0.005", "dt": "0.04",
                                                                  "output_interval": "200", "stats_interval": "100"})):
            with self.subTest(name=name):
                r, tmp = run_example(name, dict(grid, **changes))
                self.check_moved(r, tmp.name, "output_statistics.csv", "avg_c", 300,
                                 "chi differs from the concentration's own dc/dmu")

    def test_oxide_alloy_a_reaches_the_status_file(self):
        """Both oxide solvers whose alloy keeps its A: the examples keep it and say nothing; a growing oxide
        whose step exchanges A to first order in dt (the single-oxide golden configuration, at a dt its
        limits accept) moves avg_cA, told on the terminal and tagged in status.txt. (An oxide that dissolves
        at the start, which moved it before, now bounds the step so that it does not.)"""
        cases = [("grand_potential_oxidation", False), ("grand_potential_single_oxide", False),
                 ("grand_potential_single_oxide", True)]
        for solver, changed in cases:
            with self.subTest(solver=solver, changed=changed), tempfile.TemporaryDirectory() as tmp:
                os.makedirs(os.path.join(tmp, "examples"))
                source = os.path.join(SOURCE, "tests", "golden", "examples") if changed else os.path.join(
                    SOURCE, "examples")
                for name in (solver + ".toml", solver + ".config.toml"):
                    shutil.copy(os.path.join(source, name), os.path.join(tmp, "examples", name))
                r = run(["--config", os.path.join("examples", solver + ".toml")], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                status = [os.path.join(root, "status.txt") for root, _d, files in os.walk(os.path.join(tmp, ".cases"))
                          if "status.txt" in files]
                with open(status[0]) as f:
                    warnings = f.read().splitlines()[-1]
                told = [w for w in moved(r.stderr) if w[0] == "avg_cA"]
                if changed:
                    self.assertTrue(told, r.stderr)
                    self.assertGreater(abs(float(told[-1][3])), 1.0)
                    self.assertIn("avg_cA_moved", warnings.split(": ", 1)[1].split(","))
                else:
                    self.assertEqual(told, [], r.stderr)
                    self.assertNotIn("avg_cA_moved", warnings)

    def test_grain_spinodal_grains_term(self):
        r, tmp = run_example("grand_potential_grain_spinodal",
                             {"gamma": "0.6", "L_ac": "10.0", "dt": "0.00225", "num_steps": "450"})
        self.check_moved(r, tmp.name, "grain_spinodal_statistics.csv", "avg_c", 450, "the grains' term of mu's rate")
        r, _ = run_example("grand_potential_grain_spinodal", {"num_steps": "300"})
        self.assertEqual(moved(r.stderr), [], r.stderr)

    def test_ripening_chi_against_va_epsilon(self):
        grid = {"nx": "64", "ny": "64", "Lx": "64.0", "particles_n": "6", "num_steps": "300"}
        # chi = 4 lets the matrix take up all the solute its growing particles reject: their fronts run
        # on for the whole t = 30, at a step below their lag's limit.
        r, tmp = run_example("grand_potential_ripening",
                             dict(grid, energy_model='"Parabolic"', chi="4.0", dt="0.05", num_steps="600"))
        self.check_moved(r, tmp.name, "output_statistics.csv", "avg_c", 600,
                         "chi differs from the concentration's own dc/dmu")
        r, _ = run_example("grand_potential_ripening", dict(grid, energy_model='"Parabolic"'))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(moved(r.stderr), [], r.stderr)


if __name__ == "__main__":
    unittest.main()
