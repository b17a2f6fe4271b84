"""The single-oxide solver run from its example as a user runs it."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oxide_run_common import make_case  # noqa: E402
from run_common import run  # noqa: E402

SingleOxideExample = make_case(
    "SingleOxideExample",
    "grand_potential_single_oxide",
    ["xi", "mu_A", "mu_O", "cA_gamma", "cO_gamma", "cA_total", "cO_total", "phase_indicator"],
    "# step,time,gamma_fraction,oxide_fraction,avg_cA,avg_cO",
    19,
)


def test_avg_cA_stays_put(self):
    """The example's A is only moved: avg_cA, the mean total A of the cells the step updates, stays
    put in its statistics file while the oxide grows and oxygen enters."""
    with tempfile.TemporaryDirectory() as tmp:
        self.copy_example(tmp)
        r = run(["--config", os.path.join("examples", "grand_potential_single_oxide.toml")], tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.output_dir(tmp), "single_oxide_statistics.csv")) as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:]]
        oxide = [float(row[3]) for row in rows]
        avg_cA = [float(row[4]) for row in rows]
        avg_cO = [float(row[5]) for row in rows]
        self.assertGreater(oxide[-1], 3.0 * oxide[0])
        self.assertGreater(avg_cO[-1], 3.0 * avg_cO[0])
        drift = max(abs(v - avg_cA[0]) for v in avg_cA) / avg_cA[0]
        self.assertLess(drift, 1e-4)


SingleOxideExample.test_avg_cA_stays_put = test_avg_cA_stays_put


def test_small_epsilon_runs_at_the_steps_it_accepts(self):
    """With a small epsilon the oxide dissolves and releases its oxygen into an alloy whose content is
    steep in mu_O; the step keeps each cell's balance, so the advice is that of epsilon = 1 and a run at
    it gives the answer of a fifth of it (the oxide's share and the mean oxygen). A step beyond the
    growth and diffusion limits is refused."""
    def at(epsilon, dt, t):
        steps = int(round(t / dt))
        return self.run_with({"epsilon": epsilon, "dt": dt, "num_steps": steps, "interval": steps,
                              "stats_interval": steps})
    rc, err, _ = at("1e-4", 0.06, 1.2)
    self.assertEqual(rc, 2, err)
    self.assertIn("use dt <= 0.03603", err)
    for epsilon in ("1e-2", "1e-4", "1e-6"):
        rc, err, coarse = at(epsilon, 0.036, 7.2)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("WARN", err)
        rc, err, fine = at(epsilon, 0.0072, 7.2)
        self.assertEqual(rc, 0, err)
        self.assertEqual(coarse[3], fine[3], (epsilon, coarse, fine))
        self.assertLess(abs(coarse[5] - fine[5]), 5e-3 * fine[5], (epsilon, coarse, fine))


SingleOxideExample.test_small_epsilon_runs_at_the_steps_it_accepts = test_small_epsilon_runs_at_the_steps_it_accepts


def test_an_oxide_grown_from_the_alloys_oxygen_is_told_to_lag(self):
    """An alloy that holds far more oxygen than its surface grows the oxide at the start and then feeds
    it none: the alloy's A evens out, and the oxide's amount, which the step follows to first order,
    moves cA_gamma by more than its range allows (10 % off a fifth of the step at the example's dt,
    within 2 % from dt = 0.0074 down). The run's end tells it, naming a dt below that, and the status
    file keeps it."""
    rc, err, _ = self.run_with({"cO_initial": "0.03692", "cO_surface": "0.0007389056098930651"})
    self.assertEqual(rc, 0, err)
    line = next((l for l in err.splitlines() if "The oxide's amount" in l), None)
    self.assertIsNotNone(line, err)
    named = float(re.search(r"dt <= (\S+) brings", line).group(1))
    self.assertLess(named, 0.0074, line)
    self.assertGreater(named, 0.0074 / 2, line)


SingleOxideExample.test_an_oxide_grown_from_the_alloys_oxygen_is_told_to_lag = (
    test_an_oxide_grown_from_the_alloys_oxygen_is_told_to_lag)


def test_little_oxygen_the_oxide_cannot_hold_is_refused(self):
    """A start whose potentials give the oxide a content outside [0, 1] is refused at load naming the
    key that set it and the nearest value that loads, with every other key as given: of the key whose
    potential gives the content, else of the alloy's equilibrium content, which moves both potentials.
    The whole record bounds the value (the step's limits move with the start's contents), so the
    advice is run over the example's time. Without oxide the same start runs, and its mean oxygen is
    what its alloy holds."""
    cases = [
        ({"cO_initial": "1e-6"}, "The initial oxygen content of the oxide spans [-0.09078, 0.8]", "cO_initial", "0.0008737"),
        ({"cO_initial": "1e-30"}, "spans [-5.617, 0.8]", "cO_initial", "0.0008737"),
        ({"cO_initial": "5e-324"}, "spans [-73.15, 0.8]", "cO_initial", "0.0008737"),
        ({"cO_surface": "1e-9"}, "spans [-0.7816, 0.6]", "cO_surface", "2.479e-6"),
        ({"cO_eq_gamma": "1e-6"}, "spans [1.291, 1.491]", "cO_eq_gamma", "0.0001653"),
        ({"cO_eq_gamma": "5e-324"}, "The initial oxygen content of the oxide is not finite", "cO_eq_gamma", "0.0001653"),
        # A's start at the alloy's content: the oxide's own A content that holds it at the example's step.
        ({"cA_oxide": "0.99"}, "The initial A content of the oxide spans [0.99, 1.02]", "cA_oxide", "0.8413"),
    ]
    for keys, what, advised, value in cases:
        with self.subTest(keys=keys):
            line, found = self.refused_line(keys, what)
            for key in keys:
                self.assertRegex(line, r"\b%s = " % key)
            self.assertEqual(found, (advised, value))
    # An alloy holding oxygen at 1 fails whatever another key makes of its oxide: the start's own key is
    # named, with the step its limits advise for this cA_initial (a key of the other element, which
    # the refusal's list leaves out).
    _, found = self.refused_line({"cO_initial": "1", "cA_initial": "0.0003"}, "spans [0.8, 1.291]")
    self.assertEqual(found, ("cO_initial", "0.04552"))
    # Where the surface's content too lies beyond the oxide, no one key holds both starts and leaves
    # the alloy's oxygen below 1: the refusal names no number.
    rc, err, _ = self.run_with({"cO_initial": "1", "cO_surface": "0.07389"})
    self.assertEqual(rc, 2, err)
    self.assertIn("k_oxide = 10; no single key's value loads with the others as they are", err)

    def without_nuclei(text):
        return text.split("[[initial.nuclei]]")[0].replace("cO_initial = 0.001", "cO_initial = 1e-6")
    with tempfile.TemporaryDirectory() as tmp:
        self.copy_example(tmp, without_nuclei)
        r = run(["--config", os.path.join("examples", "grand_potential_single_oxide.toml")], tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.output_dir(tmp), "single_oxide_statistics.csv")) as f:
            avg_cO = [float(line.split(",")[5]) for line in f.read().splitlines()[1:]]
        self.assertAlmostEqual(avg_cO[0], 1e-6, delta=1e-12)
        self.assertGreater(min(avg_cO), 0.0)


SingleOxideExample.test_little_oxygen_the_oxide_cannot_hold_is_refused = test_little_oxygen_the_oxide_cannot_hold_is_refused


if __name__ == "__main__":
    unittest.main()
