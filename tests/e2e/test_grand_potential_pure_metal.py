"""The pure-metal oxidation solver run from its example as a user runs it."""
import os
import re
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



def test_small_epsilon_runs_to_the_answer_of_a_fifth_of_its_step(self):
    """The metal's oxygen content cO_eq_metal*e^(mu_O/epsilon) is steep in mu_O where epsilon is small:
    a cell whose metal lost its oxygen refills across it (the oxide that forms at the start draws mu_O
    far below the metal's potentials), and the interface relaxes near t = 7. At the dt the load
    advises, and at 0.99 of its smallest stated limit, the run gives the answer of a fifth of the
    advice, whatever epsilon or chi_min."""
    def at(keys, dt):
        steps = int(round(50 / dt))
        return self.run_with(dict(keys, dt=repr(dt), num_steps=steps, interval=steps, stats_interval=steps))
    # A tiny chi_min: the metal keeps most of its oxygen ahead of the layer, and its content bounds the
    # step with chi_min (the stated limit's 0.99 is the estimate's).
    cases = [{"epsilon": "1e-4"}, {"epsilon": "1e-7"}, {"epsilon": "1e-7", "kappa": "6.0"}, {"epsilon": "1e-10"},
             {"chi_min": "1e-4"}]
    for keys in cases:
        with self.subTest(keys=keys):
            rc, err, _ = at(keys, 1000.0)
            self.assertEqual(rc, 2, err)
            advice = float(re.search(r"use dt <= (\S+)", err).group(1))
            limit = min(float(v) for v in re.findall(r"limit (\d\S*\d) ", err))
            rc, err, fine = at(keys, advice / 5)
            self.assertEqual(rc, 0, err)
            for dt in (advice, 0.99 * limit):
                rc, err, row = at(keys, dt)
                self.assertEqual(rc, 0, err)
                self.assertEqual(row[3], fine[3])
                self.assertAlmostEqual(row[5] / fine[5], 1.0, delta=1e-3)


PureMetalExample.test_small_epsilon_runs_to_the_answer_of_a_fifth_of_its_step = test_small_epsilon_runs_to_the_answer_of_a_fifth_of_its_step


def test_a_start_with_little_oxygen_is_refused_naming_its_key(self):
    """The oxide layer at the potential of a metal with little oxygen holds less than none, and the
    step counts chi_min*mu_O in every cell: such starts are refused, naming the key and the nearest
    value that loads, with every other key as given. The start keys bound each other (the metal's
    counted content, the layer's range, the oxide taking oxygen), so the advice is run: it loads and
    the run ends over the example's time."""
    cases = [
        ({"cO_initial": "1e-6"}, "The oxide layer's initial oxygen cO_oxide + mu_O/k_oxide = -0.09078 lies outside [0, 1]",
         "set by c = initial.cO_initial = 1e-6", "cO_initial", "0.0009128"),
        ({"cO_initial": "1e-30"}, "cO_oxide + mu_O/k_oxide = -5.617", "set by c = initial.cO_initial = 1e-30", "cO_initial",
         "0.0009128"),
        ({"cO_initial": "5e-324"}, "cO_oxide + mu_O/k_oxide = -73.15", "set by c = initial.cO_initial = 4.941e-324",
         "cO_initial", "0.0009128"),
        ({"cO_surface": "7.389e-6"}, "The metal's initial oxygen c + chi_min*mu_O = -0.04907 is negative at mu_O = "
         "epsilon*ln(c/cO_eq_metal) = -4.908", "set by c = initial.cO_surface = 7.389e-6", "cO_surface", "0.0009128"),
        ({"cO_surface": "1e-9"}, "ln(c/cO_eq_metal) = -13.82", "set by c = initial.cO_surface = 1e-9", "cO_surface",
         "0.0009128"),
        # Too little cO_eq_metal puts both starts' potentials above the layer's range: no start value
        # alone holds, cO_eq_metal does.
        ({"cO_eq_metal": "1e-6"}, "cO_oxide + mu_O/k_oxide = 1.291", "cO_eq_metal = 1e-6", "cO_eq_metal", "0.0001947"),
        # A layer range (k_oxide wide) narrower than the starts' span: a start at its edge loads but
        # fails as the interface settles, so k_oxide is advised first, and runs.
        ({"k_oxide": "0.1"}, "cO_oxide + mu_O/k_oxide = 20.6", "k_oxide = 0.1", "k_oxide", "5.264"),
        # A narrow layer whose span the start's potentials fit: the k_oxide named leaves room for the
        # layer's content to rise as its interface settles (the least that holds the starts, 0.05,
        # fails so).
        ({"k_oxide": "0.01", "epsilon": "0.01"}, "cO_oxide + mu_O/k_oxide = 2.6", "k_oxide = 0.01", "k_oxide", "0.09399"),
        ({"cO_initial": "1e-6", "wagner_1d_mode": "false"}, "The metal's initial oxygen c + chi_min*mu_O = -0.06908",
         "chi_min = 0.01", "cO_initial", "0.0009128"),
    ]
    for keys, what, key, advised, value in cases:
        with self.subTest(keys=keys):
            line, found = self.refused_line(keys, what)
            self.assertIn(key, line)
            self.assertEqual(found, (advised, value))


PureMetalExample.test_a_start_with_little_oxygen_is_refused_naming_its_key = test_a_start_with_little_oxygen_is_refused_naming_its_key


def test_a_tiny_chi_min_is_named_first_in_its_limit(self):
    """Where the oxide is favoured at every potential at which it holds oxygen (mu_oxide_const far below
    0), it draws all of the metal's: chi_min alone sets the limit of the metal at its least oxygen, and
    a tiny one is named first."""
    rc, err, _ = self.run_with({"chi_min": "1e-30", "mu_oxide_const": "-5.0", "dt": "1e-29", "num_steps": 3})
    self.assertEqual(rc, 0, err)
    self.assertIn("exceeds the estimated stability limit 5e-30 of this model (chi_min = 1e-30: diffusion of mu_O in "
                  "the metal at its least oxygen, M/chi = 1e29); chi_min = 1e-30 sets this limit: change it, or use dt <= "
                  "4.5e-30", err)


PureMetalExample.test_a_tiny_chi_min_is_named_first_in_its_limit = test_a_tiny_chi_min_is_named_first_in_its_limit


def test_a_sweeping_oxide_names_the_step_that_keeps_its_oxygen(self):
    """Metal far above the oxide's potential with L_xi large against M_O_metal: a half-oxidised state
    sweeps the metal as a front, and each cell it takes loses oxygen in proportion to dt. At the
    example's dt the run fails naming a dt from what it lost; that dt runs, with the mean oxygen of a
    fifth of it. A start whose interface settles with a gain names one from the gain alone."""
    def at(keys, dt, stats):
        steps = int(round(20 / dt))
        return self.run_with(dict(keys, dt=repr(dt), num_steps=steps, interval=steps,
                                  stats_interval=max(1, int(round(stats / dt)))))
    cases = [{"L_xi": "10.0", "cO_initial": "0.03795"},
             {"L_xi": "10.0", "cO_eq_metal": "1e-6", "epsilon": "0.5", "cO_surface": "0.00144"}]
    for keys in cases:
        with self.subTest(keys=keys):
            rc, err, _ = at(keys, 0.02, 5.0)
            self.assertEqual(rc, 3, err)
            line = next(l for l in err.splitlines() if "avg_cO" in l)
            self.assertLess(len(line[line.index("Simulation"):]), 300, line)
            named = float(re.search(r"first order in dt: use dt <= (\S+)$", line).group(1))
            rc, err, fine = at(keys, named / 5, 1.0)
            self.assertEqual(rc, 0, err)
            rc, err, row = at(keys, named, 1.0)
            self.assertEqual(rc, 0, err)
            self.assertAlmostEqual(row[5] / fine[5], 1.0, delta=0.01)


PureMetalExample.test_a_sweeping_oxide_names_the_step_that_keeps_its_oxygen = test_a_sweeping_oxide_names_the_step_that_keeps_its_oxygen


def test_a_front_that_outruns_the_step_is_told(self):
    """Metal above the oxide's potential with L_xi a hundred times the example's: a front sweeps it
    within the first time units and leaves bands of oxide whose later dissolution carries the step's
    error into the snapshots. Where xi grows fast in a step the run says so, once, and names the dt that
    slows the growth; that dt runs silent, as does a slower front (L_xi 10) that keeps its answer at its
    largest step."""
    def at(keys, dt):
        steps = int(round(10 / dt))
        return self.run_with(dict(keys, dt=repr(dt), num_steps=steps, interval=steps,
                                  stats_interval=int(round(5 / dt))))
    fast, slow = {"L_xi": "100.0", "cO_initial": "0.01"}, {"L_xi": "10.0", "cO_initial": "0.03795"}
    for keys, dt, told in [(fast, 0.0027, True), (fast, 0.00135, True), (slow, 0.0057, False)]:
        with self.subTest(keys=keys, dt=dt):
            rc, err, _ = at(keys, dt)
            self.assertEqual(rc, 0, err)
            lines = [l for l in err.splitlines() if "as a front" in l]
            self.assertEqual(len(lines), 1 if told else 0, err)
            if not told:
                continue
            named = float(re.search(r"; dt <= (\S+) brings that growth to 0.025$", lines[0]).group(1))
            rc, err, _ = at(keys, named)
            self.assertEqual(rc, 0, err)
            self.assertNotIn("as a front", err)


PureMetalExample.test_a_front_that_outruns_the_step_is_told = test_a_front_that_outruns_the_step_is_told


if __name__ == "__main__":
    unittest.main()
