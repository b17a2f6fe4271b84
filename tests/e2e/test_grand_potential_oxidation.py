"""The alloy oxidation solver run from its example as a user runs it."""
import csv
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case, make_runs  # noqa: E402
from run_common import run  # noqa: E402

OxidationExample = make_case(
    "OxidationExample",
    "grand_potential_oxidation",
    ["xi", "phi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,A2O3_fraction,BO_fraction,avg_cA,avg_cO",
    23,
    # cA_gamma dips below 0 beside the surface mid-run, cO_gamma in the rim of the BO nucleus over the
    # first steps; both are back inside [0, 1] at the end.
    "cA_gamma_was_negative,cO_gamma_was_negative",
)
# The classes below run the example off its settings, and derive from this base so that they do not
# run OxidationExample's tests again.
OxidationRuns = make_runs("grand_potential_oxidation")


class OxidationTotals(OxidationRuns):
    def test_the_example_keeps_its_A_over_five_times_its_run(self):
        # A is only moved: the mean total content of A stays where it starts (the step once lost 4 %
        # over this run, exchanging the oxides' contents without their share of mu_A).
        def longer(text):
            text = re.sub(r"^num_steps = \d+", "num_steps = 64000", text, flags=re.M)
            return re.sub(r"^interval = \d+", "interval = 64000", text, flags=re.M)

        with tempfile.TemporaryDirectory() as tmp:
            self.copy_example(tmp, longer)
            r = run(["--config", os.path.join("examples", "grand_potential_oxidation.toml")], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(self.output_dir(tmp), "oxidation_statistics.csv")) as f:
                rows = list(csv.DictReader(f))
            first, last = float(rows[0]["avg_cA"]), float(rows[-1]["avg_cA"])
            self.assertEqual(rows[-1]["time"], "1000")
            self.assertLess(abs(last - first), 1e-4 * first, (first, last))


class OxidationOffTheExample(OxidationRuns):
    def at(self, keys, dt, t):
        steps = int(round(t / dt))
        return self.run_with(dict(keys, dt=dt, num_steps=steps, interval=steps, stats_interval=steps))

    def test_small_epsilon_runs_or_fails_naming_epsilon(self):
        """With a small epsilon the example's oxides dissolve and the run gives the answer of a fifth
        of its advice. Oxides the start favours grow and draw the potentials to the oxides' own scale,
        far beyond the alloy's epsilon-scaled range: at epsilon = 0.1 that is a state the model holds
        (the run agrees with a fifth of its step); at 1e-4 the alloy's contents reach -50 and the
        answer moves with the step by 7 %, so the run fails at the same time at any step, naming
        epsilon and not the step."""
        favoured = {"mu_A2O3_const": "-0.2", "mu_BO_const": "-0.2"}
        for keys, t in (({"epsilon": "1e-4"}, 20.0), (dict(favoured, epsilon="1e-1"), 20.0)):
            rc, err, coarse = self.at(keys, 0.01636, t)
            self.assertEqual(rc, 0, err)
            rc, err, fine = self.at(keys, 0.01636 / 5, t)
            self.assertEqual(rc, 0, err)
            self.assertLess(abs(coarse[6] - fine[6]), 5e-3 * fine[6], (keys, coarse, fine))
        for dt in (0.01636, 0.01636 / 5):
            rc, err, _ = self.at(dict(favoured, epsilon="1e-4"), dt, 20.0)
            self.assertEqual(rc, 3, err)
            self.assertIn("Simulation cannot hold its state at step %d: the alloy's" % round(20.0 / dt), err)
            self.assertIn("with epsilon = 0.0001, can follow; a larger epsilon keeps them", err)
            self.assertNotIn("a smaller time step may help", err)

    def test_the_exchange_that_moves_the_oxygen_mean_is_told_with_a_step_that_holds(self):
        """With mu_BO_const = -1.0 the BO grows fast, and the step's exchange of oxygen, taken at the
        slope of h, misses its growth: at the advice avg_cO lies 2.6 % from the model's by t = 5 (a fifth
        of the step agrees with the warned figure). With -0.6 and slower alloy mobilities (the flux
        form, whose transport reads the order parameters after the reaction part) it lies 1.5 % off by
        t = 10. The run says so on the terminal, advising a step; at that step the run is silent and
        within 1 % of a fifth of it."""
        for keys in ({"mu_BO_const": "-1.0"}, {"mu_BO_const": "-0.6", "M_A_gamma": "0.05", "M_O_gamma": "0.05"}):
            with self.subTest(keys=keys):
                rc, err, coarse = self.at(keys, 0.01636, 10.0)
                self.assertEqual(rc, 0, err)
                told = [l for l in err.splitlines() if "The mean avg_cO lies" in l]
                self.assertTrue(told, err)
                self.assertIn("from what the model keeps", told[0])
                advice = float(re.search(r"; dt <= ([0-9.e-]+) keeps it within 1 %", told[-1]).group(1))
                self.assertLess(advice, 0.01636 * 0.9)
                _, _, fifth = self.at(keys, 0.01636 / 5, 10.0)
                self.assertGreater(abs(coarse[6] - fifth[6]), 0.5e-2 * fifth[6], (coarse, fifth))
                rc, err, held = self.at(keys, advice, 10.0)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("The mean avg_cO lies", err)
                _, _, held_fifth = self.at(keys, advice / 5, 10.0)
                self.assertLess(abs(held[6] - held_fifth[6]), 1e-2 * held_fifth[6], (held, held_fifth))

    def test_a_w_too_small_to_keep_the_oxides_apart_is_refused_naming_one_that_holds(self):
        """With w = 0.01 the penalty that keeps the two oxides apart gives way where they meet at the
        surface: they grow into each other and every time step leaves another answer. The load refuses
        it, naming w and Vm values that hold; each named value runs at the advice and ends with the
        answer of a fifth of its step."""
        rc, err, _ = self.at({"w": "0.01"}, 0.04949, 100.0)
        self.assertEqual(rc, 2, err)
        self.assertIn("w = 0.01 does not keep the two oxides apart: ", err)
        advice = re.search(r"use w >= (\S+) or Vm >= (\S+)\n", err)
        self.assertIsNotNone(advice, err)
        for keys in ({"w": advice.group(1)}, {"w": "0.01", "Vm": advice.group(2)}):
            with self.subTest(keys=keys):
                rc, err, held = self.at(keys, 0.04949, 100.0)
                self.assertEqual(rc, 0, err)
                _, _, fifth = self.at(keys, 0.04949 / 5, 100.0)
                for column in (5, 6):  # avg_cA, avg_cO
                    self.assertLess(abs(held[column] - fifth[column]), 1e-2 * fifth[column], (held, fifth))


class OxidationStart(OxidationRuns):
    def test_a_start_an_oxide_cannot_hold_is_refused_and_little_oxygen_counts_as_little(self):
        """A start whose potentials give an oxide a content outside [0, 1] is refused at load naming
        the keys that set it and the nearest value of one key with which the whole record loads: of
        the key whose potential gives the content, else of the alloy's equilibrium content, or of
        k_oxide where an oxygen and an A content both leave [0, 1]. The example with that value runs
        over its time. A start with little oxygen runs, and its mean oxygen is never negative, also
        where the alloy's oxygen zero lies below mu_O = 0."""
        cases = [
            ({"epsilon": "10.0"}, ["The initial oxygen content of A2O3 spans [0.6, 1.1]", "initial.cO_surface = 0.5",
                                   "epsilon = 10"], ("cO_surface", "0.3636")),
            ({"k_oxide": "1.0"}, ["The initial oxygen content of A2O3 spans [0.6, 1.1]", "k_oxide = 1;"],
             ("cO_surface", "0.396")),
            ({"k_oxide": "0.1"}, ["The initial oxygen content of A2O3 spans [0.6, 5.6]"], ("k_oxide", "1.266")),
            ({"cA_eq_gamma": "0.05"}, ["The initial A content of BO spans [-0.005, 0.005]", "cA_eq_gamma = 0.05",
                                       "cA_BO = 0"], ("cA_eq_gamma", "0")),
        ]
        for keys, text, advised in cases:
            with self.subTest(keys=keys):
                line, found = self.refused_line(keys, text[0])
                for t in text:
                    self.assertIn(t, line)
                self.assertEqual(found, advised)
        for keys in ({"cO_initial": "1e-30"}, {"cO_surface": "1e-9"}):
            rc, err, last = self.run_with(dict(keys, num_steps=320))
            self.assertEqual(rc, 0, err)
            self.assertGreater(last[6], 0.0, keys)

        def without_nuclei(text):
            text = text.split("[[initial.nuclei]]")[0]
            for key, value in (("cO_eq_gamma", "0.05"), ("cO_surface", "1e-9"), ("num_steps", "320")):
                text = re.sub(r"(?m)^%s = \S+" % key, "%s = %s" % (key, value), text)
            return text
        with tempfile.TemporaryDirectory() as tmp:
            self.copy_example(tmp, without_nuclei)
            r = run(["--config", os.path.join("examples", "grand_potential_oxidation.toml")], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(self.output_dir(tmp), "oxidation_statistics.csv")) as f:
                avg_cO = [float(row["avg_cO"]) for row in csv.DictReader(f)]
            self.assertEqual(avg_cO[0], 0.0)
            self.assertGreaterEqual(min(avg_cO), 0.0)


if __name__ == "__main__":
    unittest.main()
