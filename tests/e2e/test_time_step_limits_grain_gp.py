"""Time steps and a run's numbers for the grain growth solvers and the grand-potential solvers with
grains, one or two chemical potentials, a spinodal or three phases: a time step beyond a sharp stability
limit of the explicit step is refused at load with the limit in the message (the Allen-Cahn step's bound
at the bulk states included), one beyond an estimated limit gets a warning line and runs (or, where the
run watches the step against its own state, fails before the files of the step that outgrows it), a run
whose chemical potential runs away fails with the unstable-run text before that step's files are written, and
a stable time step runs to the end."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import UNSTABLE, check_refused_at_load, non_finite_files_of, run_framework  # noqa: E402

# Each solver's configuration file on a small grid of unit spacing (0.5 for the 1-D ones), every file
# written at every step; {extra} holds top-level keys (or tables, which come last).
FILES = {
    "grain_growth": "num_order_params = 3\noutput = {{ directory = \"out\", interval = 1 }}\n"
                    "initial_condition = {{ num_grains = 3, seed = 7 }}\n"
                    "grid = {{ nx = 8, ny = 8, nz = 1, dx = 1.0, dy = 1.0, dz = 1.0 }}\n{extra}\n",
    "grain_growth_remapped": "max_num_grains = 4\nmax_num_eta = 4\noutput = {{ directory = \"out\", interval = 1 }}\n"
                             "remapping = {{ interval = 2 }}\n"
                             "grid = {{ nx = 8, ny = 8, nz = 1, dx = 1.0, dy = 1.0, dz = 1.0 }}\n{extra}\n",
    "grand_potential_spinodal": "grid = {{ nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }}\n{extra}\n"
                                "[output]\ndirectory = \"out\"\ninterval = 1\nstats_interval = 1\n",
    "grand_potential_1d_binary": "init_type = \"single_interface\"\ngrid = {{ nx = 32, Lx = 16.0 }}\n{extra}\n"
                                 "[output]\ndirectory = \"out\"\ninterval = 1\nstats_interval = 1\n",
    "grand_potential_1d_ternary": "init_type = \"single_interface\"\ngrid = {{ nx = 32, Lx = 16.0 }}\n{extra}\n"
                                  "[output]\ndirectory = \"out\"\ninterval = 1\nstats_interval = 1\n",
    "grand_potential_grain_ch": "n_grains = 3\ngrid = {{ nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }}\n{extra}\n"
                                "[output]\ndirectory = \"out\"\ninterval = 1\nstats_interval = 1\n",
    "grand_potential_grain_spinodal": "n_grains = 3\ngrid = {{ nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }}\n{extra}\n"
                                      "[output]\ndirectory = \"out\"\ninterval = 1\nstats_interval = 1\n",
    "grand_potential_threephase": "grid = {{ nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }}\n{extra}\n"
                                  "[output]\ndirectory = \"out\"\ninterval = 1\n",
}


def files(solver, dt, steps=20, extra=""):
    return {"fw.toml": '[[app_plugin]]\nname = "%s"\nconfig = { config_file = "case.toml" }\n' % solver,
            "case.toml": "time = { dt = %s, num_steps = %d }\n" % (dt, steps) + FILES[solver].format(extra=extra)}


def interfaces_limit(dt):
    """The refusal by the interfaces' limit, whatever its figure: where that figure lies is measured by
    the three-phase unit tests (a step at 0.99 of it keeps the answer, one a little beyond leaves it)."""
    return ("Time step dt = %s exceeds the stability limit " % dt, " of this model (%s); use dt <= " % INTERFACES)


def limit(dt, bound, term, advice, estimate=None):
    """The refusal or warning; the advised step is a tenth below the smallest limit, rounded down to 4
    digits, and an estimate smaller than the bound, which the advice then comes from, is named beside it.
    A limit of the step's accuracy is named as one."""
    smaller = ", and its estimated limit %s is smaller" % estimate if estimate else ""
    kind = "accuracy" if term.startswith("accuracy of ") else "stability"
    return "Time step dt = %s exceeds the %s limit %s of this model (%s)%s; use dt <= %s" % (
        dt, kind, bound, term, smaller, advice)


AC_BULK = "Allen-Cahn gradient and linearised bulk terms, L*kappa = 1, bulk curvature = %s"
INTERFACES = "order parameters and mu where the phases meet"
GRAIN_EXCHANGE = ("accuracy of the grains' exchange with mu where grains meet, 2*L_ac*m*|c_beta - c_alpha|*"
                  "max(c_mid, 1 - c_mid)*16*(1 + 4*gamma)/27 = %s")
# The spinodal's eta and mu exchange solute across the interfaces: together they decay faster than either.
SPINODAL_MU = ("diffusion of mu and growth of eta, coupled across the interfaces, D/chi = %s, L*kappa = 1, "
               "eps*(c_beta - c_alpha) = 0.6")
# The 1-D solvers' eta and chemical potentials do the same.
BINARY_COUPLED = ("growth of eta and diffusion of mu, coupled across the interfaces, L*kappa = 1, D/chi = %s, "
                  "(c_alpha - c_beta)^2/(Va*chi) = %s")
TERNARY_COUPLED = ("growth of eta and diffusion of mu_A and mu_B, coupled across the interfaces, L*kappa = 1, "
                   "D_A/chi_A = 10, D_B/chi_B = 10")
# eta's finest mode, which a step beyond 1/rate flips in sign each step: the rate takes the bulk force's
# curvature at the bulk states, with the start's gap of the grand potentials.
RINGING = ("Allen-Cahn step at the grid's finest mode, which a larger step flips in sign each step so that a jump "
           "rings, L*kappa = 1, bulk curvature = %s, |omega_alpha - omega_beta| up to %s")
# The answer of that coupled step holds only well within its stability limit: its accuracy is named.
SPINODAL_COUPLED = ("accuracy of diffusion of mu and growth of eta_spinodal, coupled across the interfaces, D/chi = 10, "
                    "mobility*kappa_spinodal = 0.5")
# Where eta_spinodal's well at 1/2 outgrows its exchange with mu there, the phases separate in place, and
# the step's accuracy in that growth sets the limit.
SEPARATION = ("accuracy of the phases' separation in place from eta_spinodal = 1/2, "
              "mobility*(m - 2.25*eps*(c_beta - c_alpha)) = %s")

# solver, extra keys, dt, steps, outcome ("refused" at load, "runs" to the end, fails as "unstable" with a
# field outside its range or "drifts" with a conserved mean that moved), and the refusal or the warning
# lines (none when None)
CASES = [
    # Beyond the gradient term's limit the smaller bound at the bulk states is the one named.
    ("grain_growth", "", "0.3", 5, "refused", limit("0.3", "0.1667", AC_BULK % "4", "0.15")),
    ("grain_growth", "", "0.2", 5, "refused", limit("0.2", "0.1667", AC_BULK % "4", "0.15")),
    ("grain_growth", "", "0.1", 5, "runs", None),
    ("grain_growth_remapped", "", "1000000", 5, "refused", limit("1e6", "0.1667", AC_BULK % "4", "0.15")),
    ("grain_growth_remapped", "", "0.2", 5, "refused", limit("0.2", "0.1667", AC_BULK % "4", "0.15")),
    ("grain_growth_remapped", "", "0.1", 5, "runs", None),
    ("grand_potential_spinodal", "diffusivity = 2.0", "0.2", 5, "refused",
     limit("0.2", "0.1105", SPINODAL_MU % "2", "0.09941")),
    # The spinodal example's model at its dt x 4, x 4.9 and x 5: the order parameter's checkerboard would
    # grow and drive the concentration far outside [0, 1]; where eta crosses its interfaces the exchange
    # with mu puts the limit below that of the wells (0.1818).
    ("grand_potential_spinodal", "", "0.2", 20, "refused", limit("0.2", "0.1784", SPINODAL_MU % "1", "0.1605")),
    ("grand_potential_spinodal", "", "0.245", 20, "refused", limit("0.245", "0.1784", SPINODAL_MU % "1", "0.1605")),
    ("grand_potential_spinodal", "", "0.25", 20, "refused", limit("0.25", "0.1784", SPINODAL_MU % "1", "0.1605")),
    # Diffusion backwards would make mu grow without bound: refused at load.
    ("grand_potential_spinodal", "noise_factor = 0.5\ndiffusivity = -1.0", "0.05", 400, "refused",
     "diffusivity must be non-negative, got -1"),
    ("grand_potential_spinodal", "noise_factor = 0.5", "0.05", 20, "runs", None),
    # The start's mu (0.1 on the left, 0 on the right) tilts the wells a little.
    ("grand_potential_1d_binary", "", "0.2", 5, "refused", limit("0.2", "0.058", RINGING % ("1.24", "0.01999"), "0.0522")),
    ("grand_potential_1d_binary", "d = 4.0", "0.05", 5, "refused",
     limit("0.05", "0.01561", BINARY_COUPLED % ("4", "0.04"), "0.01405")),
    ("grand_potential_1d_binary", "", "0.12", 20, "refused",
     limit("0.12", "0.058", RINGING % ("1.24", "0.01999"), "0.0522")),
    # A shallow well and a small Va: mu, which diffuses at least as fast as eta relaxes at the grid's
    # scale, and eta exchange enough across the interfaces that the coupled limit lies lowest.
    ("grand_potential_1d_binary", "interface_energy = 0.002", "0.12", 5, "refused",
     limit("0.12", "0.05935", BINARY_COUPLED % ("1", "0.04"), "0.05341")),
    ("grand_potential_1d_binary", "va = 0.01", "0.1", 5, "refused",
     limit("0.1", "0.03792", BINARY_COUPLED % ("1", "4"), "0.03412")),
    # mu far from equilibrium or an interface far narrower than the spacing move the bulk curvature that
    # eta's limit takes (a point that falls into its well also overshoots it beyond 1/(L curvature), and
    # the clamp of eta would change the solute).
    ("grand_potential_1d_binary", "mu_left = 50.0", "0.05", 5, "refused",
     limit("0.05", "0.02689", RINGING % ("21.19", "9.997"), "0.02419")),
    ("grand_potential_1d_binary", "interface_width = 0.05", "0.03", 5, "refused",
     limit("0.03", "0.01562", RINGING % ("48.04", "0.02"), "0.01405")),
    ("grand_potential_1d_binary", "d = -1.0", "0.01", 400, "refused", "d must be non-negative, got -1"),
    ("grand_potential_1d_binary", "", "0.01", 20, "runs", None),
    ("grand_potential_1d_ternary", "", "0.02", 5, "refused", limit("0.02", "0.006213", TERNARY_COUPLED, "0.005591")),
    # chi lies between the phases' 1/(Va^2 k): beyond the limit of the larger k only the phase that has it
    # is unstable, and its chemical potentials run away.
    ("grand_potential_1d_ternary", "k_a_alpha = 2.0\nk_b_alpha = 2.0", "0.025", 20, "unstable",
     [limit("0.025", "0.0125", "diffusion of mu_A, D_A/chi_A = 10", "0.01125"),
      limit("0.025", "0.0125", "diffusion of mu_B, D_B/chi_B = 10", "0.01125")]),
    # At mu's own stability limit, twice the coupled limit at which mu's finest mode stops flipping its sign.
    ("grand_potential_1d_ternary", "", "0.0125", 5, "refused", limit("0.0125", "0.006213", TERNARY_COUPLED, "0.005591")),
    # A soft alpha phase and mu_A far from equilibrium on the left: where eta moves, mu_A's phase difference
    # of c_A, which grows with mu_A, moves mu_A itself. Slow diffusion keeps the coupled limit above it.
    ("grand_potential_1d_ternary", "k_a_alpha = 0.1\nmu_a_left = -1.0\nd_a = 0.1\nd_b = 0.1", "0.01", 5, "refused",
     limit("0.01", "0.005055", "mu_A and mu_B moved by eta's change at the start, where the phases' k differ, "
           "|1/k_A_alpha - 1/k_A_beta|/Va = 9.9, |1/k_B_alpha - 1/k_B_beta|/Va = 0, rate 395.6", "0.004549")),
    ("grand_potential_1d_ternary", "d_a = -1.0", "0.005", 400, "refused", "d_a must be non-negative, got -1"),
    ("grand_potential_1d_ternary", "", "0.005", 20, "runs", None),
    # The composition sits in its wells: the gradient and bulk terms together bound the step.
    ("grand_potential_grain_ch", "", "0.04", 5, "refused",
     limit("0.04", "0.02273",
           "Cahn-Hilliard gradient and linearised bulk terms, M*kappa_c = 1, M*bulk curvature = 3", "0.02045")),
    ("grand_potential_grain_ch", "", "0.023", 5, "refused",
     limit("0.023", "0.02273",
           "Cahn-Hilliard gradient and linearised bulk terms, M*kappa_c = 1, M*bulk curvature = 3", "0.02045")),
    ("grand_potential_grain_ch", "", "0.022", 20, "runs", None),
    # Guo2023: the boundary mobility peaks at M_b + M_t sqrt(P) = 1 + 500/4 on a two-grain boundary (eps = 2
    # keeps junctions below that). Beyond the gradient term's limit there the boundaries turn into a
    # checkerboard of 0 and 1; below it only the estimate with the bulk term warns.
    ("grand_potential_grain_ch", "model = \"guo2023\"", "0.005", 20, "refused",
     limit("0.005", "0.000248", "Cahn-Hilliard gradient term on grain boundaries, M*kappa_c = 126", "0.0001623",
           "0.0001804")),
    ("grand_potential_grain_ch", "model = \"guo2023\"", "0.00025", 20, "refused",
     limit("0.00025", "0.000248", "Cahn-Hilliard gradient term on grain boundaries, M*kappa_c = 126", "0.0001623",
           "0.0001804")),
    ("grand_potential_grain_ch", "model = \"guo2023\"", "0.00024", 20, "runs",
     limit("0.00024", "0.0001804", "an estimate: Cahn-Hilliard gradient and linearised bulk terms on grain "
           "boundaries, M*kappa_c = 126, M*bulk curvature = 378", "0.0001623")),
    ("grand_potential_grain_ch", "model = \"guo2023\"", "0.00018", 20, "runs", None),
    # Boundaries that carry a larger Standard mobility: the same two limits with M0 * M_gb on them
    # (S4 down to 3/81 where three grains meet at eps = 2).
    ("grand_potential_grain_ch", "M_gb = 5.0", "0.01", 20, "refused",
     limit("0.01", "0.006441", "Cahn-Hilliard gradient term on grain boundaries, M*kappa_c = 4.852", "0.004215",
           "0.004684")),
    # Without boundary mobility nothing but the bulk limits apply.
    ("grand_potential_grain_ch", "model = \"guo2023\"\nM_t = 0.0", "0.01", 20, "runs", None),
    # A strong interaction: the grains settle into their wells far faster than their boundaries move, and
    # the boundaries, narrower than a spacing, hop from cell to cell when the step's error in that
    # relaxation puts them; its accuracy is named, below the stability limits.
    ("grand_potential_grain_ch", "eps = 1000.0", "0.0039", 5, "refused",
     limit("0.0039", "0.003488", "accuracy of the grains' relaxation, Allen-Cahn gradient and linearised bulk "
           "terms, L_ac*kappa_g = 0.1, bulk curvature = 1999", "0.003139")),
    ("grand_potential_grain_ch", "eps = 1000.0", "0.0034", 20, "runs", None),
    # Boundaries far narrower than a cell: each of the start's boundary cells falls to a grain's well on its
    # own, and the step's error in when it falls moves the grains' energy; its accuracy is named.
    ("grand_potential_grain_ch", "kappa_g = 0.002\nL_ac = 5.0", "0.005", 5, "refused",
     limit("0.005", "0.002019", "accuracy of the collapse of grain boundaries narrower than a cell, "
           "sqrt(kappa_g/(2*m)) = 0.03162 against the spacing 1, x = (2*eps - 1)/2 = 1.5, "
           "2*L_ac*m*x^0.6*(1 + x/400) = 12.8", "0.001817")),
    ("grand_potential_grain_ch", "kappa_g = 0.002\nL_ac = 5.0", "0.001817", 20, "runs", None),
    ("grand_potential_grain_spinodal", "", "0.03", 5, "refused", limit("0.03", "0.01115", SPINODAL_COUPLED, "0.01003")),
    # A slow mu leaves the accuracy of eta_spinodal's own step, below its wells' limit 0.3636 (eps = 1.2:
    # the exchange at 1/2 holds the well there).
    ("grand_potential_grain_spinodal", "diffusivity = 0.1\neps = 1.2", "0.4", 20, "refused",
     limit("0.4", "0.1636", SPINODAL_COUPLED.replace("= 10", "= 0.12"), "0.1472")),
    # Where eta_spinodal crosses its interfaces, its change moves mu and mu drives it back: the two together
    # decay faster than either alone, at a stability limit (0.01965) below that of mu's diffusion
    # (0.02083), whose accuracy is named.
    ("grand_potential_grain_spinodal", "mobility = 2.0\nkappa_spinodal = 3.0\neps = 1.2", "0.0248", 5, "refused",
     limit("0.0248", "0.00884", SPINODAL_COUPLED.replace("= 10", "= 12").replace("= 0.5", "= 6"), "0.007956")),
    # The separation in place, over runs that take its every e-fold: a fast eta_spinodal, a small eps, a
    # slow mu at the example's eps.
    ("grand_potential_grain_spinodal", "mobility = 2.0\nkappa_spinodal = 3.0", "0.0248", 2000, "refused",
     limit("0.0248", "0.01", SEPARATION % "0.3", "0.009")),
    ("grand_potential_grain_spinodal", "eps = 0.01", "0.01", 4000, "refused",
     limit("0.01", "0.004036", SEPARATION % "0.7432", "0.003632")),
    ("grand_potential_grain_spinodal", "eps = 0.01", "0.003632", 20, "runs", None),
    # Over t = 20 the composition hardly spreads once the phases have separated at that eps: the pattern
    # keeps its shape, and twice the rule's step holds.
    ("grand_potential_grain_spinodal", "eps = 0.01", "0.01", 2000, "refused",
     limit("0.01", "0.008073", SEPARATION % "0.7432" + ", 2 times it where the composition spreads "
           "D*eps*t = 2 over the run", "0.007265")),
    ("grand_potential_grain_spinodal", "eps = 0.01", "0.007265", 20, "runs", None),
    ("grand_potential_grain_spinodal", "diffusivity = 0.1", "0.4", 200, "refused",
     limit("0.4", "0.04", SEPARATION % "0.075", "0.036")),
    # A run that ends before the separation takes its e-folds from the start's noise (3.7 of 5.5 by t = 40)
    # carries that share of the step's error in it; a shorter run with the advice takes fewer still.
    ("grand_potential_grain_spinodal", "diffusivity = 0.1", "0.4", 100, "refused",
     limit("0.4", "0.0589", SEPARATION % "0.075" + ", 0.6792 of the separation's e-folds taken by t = 40", "0.053")),
    ("grand_potential_grain_spinodal", "diffusivity = 0.1", "0.053", 100, "runs", None),
    # Fast grains with narrow boundaries: where they meet, a grain's change moves mu through its weight and
    # mu moves the grain through the composition. The step's error in that exchange carries the composition
    # there off a smaller step's within the pair's stability limit (0.01027), itself below the grains' own
    # (0.02941); at the example's gamma the start's boundaries hold the balance of two grains and collapse
    # little, so a share of the exchange counts.
    ("grand_potential_grain_spinodal", "L_ac = 20.0\nkappa_grain = 0.05", "0.015", 5, "refused",
     limit("0.015", "0.005695", GRAIN_EXCHANGE % "74.67" + ", 0.2822 of it in the start's collapse at gamma = 1.5",
           "0.005125")),
    ("grand_potential_grain_spinodal", "L_ac = 20.0\nkappa_grain = 0.05", "0.005125", 20, "runs", None),
    # Fast grains at the example's kappa_grain: the step's error in the boundaries' motion, which feeds
    # mu, binds first.
    ("grand_potential_grain_spinodal", "L_ac = 15.0", "0.015", 5, "refused",
     limit("0.015", "0.001667", "accuracy of the grains' Allen-Cahn gradient term, L_ac*kappa_grain = 15", "0.0015")),
    ("grand_potential_grain_spinodal", "L_ac = 15.0", "0.0015", 20, "runs", None),
    ("grand_potential_grain_spinodal", "diffusivity = -1.0", "0.01", 400, "refused",
     "diffusivity must be non-negative, got -1"),
    ("grand_potential_grain_spinodal", "", "0.01", 20, "runs", None),
    # The three-phase example's model at its dt x 15 and x 10: the limit of its interfaces (the alpha disc
    # on the beta / gamma boundary) as they relax.
    ("grand_potential_threephase", "", "0.3", 5, "refused", interfaces_limit("0.3")),
    ("grand_potential_threephase", "", "0.2", 20, "refused", interfaces_limit("0.2")),
    ("grand_potential_threephase", "[phase_alpha]\nD = -1.0", "0.02", 400, "refused",
     "phase_alpha.D must be non-negative, got -1"),
    # Beyond the diffusion limit of a phase that the initial state holds (the alpha disc, the gamma grain):
    # refused, naming the limit of the interfaces of that phase, which its faster exchange of solute puts
    # lower still. A phase that holds no cell whole at the start (a disc of radius 1 is all interface) only
    # gets a warning: where it is absent its limit does not apply.
    ("grand_potential_threephase", "[phase_alpha]\nD = 4.0", "0.1", 400, "refused", interfaces_limit("0.1")),
    ("grand_potential_threephase", "[phase_gamma]\nD = 4.0", "0.1", 400, "refused", interfaces_limit("0.1")),
    ("grand_potential_threephase", "initial = { radius = 1.0 }\n[phase_alpha]\nD = 4.0", "0.1", 400, "runs",
     limit("0.1", "0.0625", "diffusion of mu in phase_alpha, M/chi = 4", "0.05625")),
    ("grand_potential_threephase", "[phase_gamma]\nD = 4.0", "0.025", 400, "runs", None),
    ("grand_potential_threephase", "", "0.02", 20, "runs", None),
]


class TimeStepLimits(unittest.TestCase):
    def test_limits_warnings_and_run_away_fields(self):
        for solver, extra, dt, steps, outcome, text in CASES:
            case = files(solver, dt, steps, extra)
            with self.subTest(solver=solver, extra=extra, dt=dt):
                if outcome == "refused":
                    check_refused_at_load(self, solver, case, text)
                    continue
                r, tmp = run_framework(case)
                with tmp:
                    # A warning is an estimate's, and says so.
                    warnings = [l for l in r.stderr.splitlines() if l.startswith("[WARN]") and "stability limit" in l]
                    expected = [text] if isinstance(text, str) else (text or [])
                    self.assertEqual(warnings, ["[WARN] " + t.replace("the stability", "the estimated stability")
                                                for t in expected], r.stderr)
                    if outcome == "runs":
                        self.assertEqual(r.returncode, 0, r.stderr)
                    else:
                        reason = "that the model keeps it in" if outcome == "unstable" else "the model conserves it"
                        self.check_failed_before_its_files(solver, r, tmp.name, case, reason, expected)

    def check_failed_before_its_files(self, solver, r, directory, case, reason, warned):
        # The run fails with the unstable-run text; every step writes its files, so those of the steps
        # before the failing one are there and none of the failing step. After a warning of its load the
        # failure ends with that warning and its advice.
        self.assertEqual(r.returncode, 3, r.stderr)
        fail = [l for l in r.stderr.splitlines() if l.startswith("FAIL %s: " % solver)]
        self.assertEqual(len(fail), 1, r.stderr)
        self.assertIn(UNSTABLE, fail[0])
        self.assertIn(reason, fail[0])
        if warned:
            told = warned[0].replace("Time step ", "").replace("the stability", "the estimated stability")
            self.assertTrue(fail[0].endswith("; the load warned that " + told), fail[0])
        step = int(fail[0].split(UNSTABLE)[1].split(":")[0])
        self.assertGreater(step, 1)
        names = os.listdir(os.path.join(directory, "out"))
        self.assertTrue(any("%06d" % (step - 1) in n for n in names), names)
        self.assertFalse(any("%06d" % step in n for n in names), names)
        self.assertEqual(non_finite_files_of(directory, case), [])


if __name__ == "__main__":
    unittest.main()
