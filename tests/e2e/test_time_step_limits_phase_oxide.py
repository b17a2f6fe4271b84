"""Time steps against the stability limits of the two-phase, solidification, ripening and oxidation
solvers, as a user meets them: a dt beyond a sharp limit is refused at load with the limit and the
term it comes from; one beyond an estimate only draws a warning line; a run whose chemical potential
diverges between two output points fails with the unstable-run text before anything of that step is
written; a dt within every limit runs to the end."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import UNSTABLE, check_refused_at_load, non_finite_files_of, run_framework  # noqa: E402

TWO_PHASE = ("[grid]\nnx = 16\nny = 16\nnz = {nz}\ndx = 1.0\ndy = 1.0\ndz = 1.0\n"
             "[output]\ndirectory = \"out\"\ninterval = 5\n")
# The solidification and ripening examples' model on a small grid.
SOLIDIFICATION = ("kappa = 0.4242\nmobility = 2.0\nD0 = 1.0\nD1 = 0.1\nc0 = 0.3\nc1 = 0.05\nmu_initial = -1.5\n"
                  "[anisotropy]\nkind = \"Cubic\"\nsigma_param = 0.05\nmu_param = 0.05\n"
                  "[initial]\nshape = \"Disk\"\nradius = 5.0\ninterface_width = 1.5\n"
                  "[grid]\nnx = 32\nny = 32\nLx = 32.0\n"
                  "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n")
RIPENING = ("energy_model = \"Parabolic\"\nmu_initial = -0.1\n[particles]\nn_particles = 4\n"
            "[grid]\nnx = 32\nny = 32\nLx = 32.0\n"
            "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n")
# The oxidation examples' models on a grid of the same spacings (dx = dy = 1).
PURE_METAL = ("w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
              "cO_eq_metal = 0.001\ncO_oxide = 0.6\ncM_oxide = 0.4\nmu_oxide_const = 0.0\nM_O_metal = 0.1\n"
              "M_O_oxide = 0.1\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
              "[grid]\nnx = 16\nny = 4\nLx = 16.0\nLy = 4.0\n"
              "[output]\ndirectory = \"out\"\nprefix = \"pure_metal\"\ninterval = 5\nstats_interval = 5\n"
              "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n")
SINGLE_OXIDE = ("w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                "cO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\nmu_oxide_const = 0.0795\n"
                "M_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.05\nM_O_oxide = 0.05\nuse_staggered = false\n"
                "[grid]\nnx = 16\nny = 16\nLx = 16.0\nLy = 16.0\n"
                "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n"
                "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
                "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\n")
OXIDATION = ("w = 1.0\nkappa = 1.0\nL_xi = 1.0\nL_phi = 1.0\nVm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
             "cA_A2O3 = 0.4\ncO_A2O3 = 0.6\ncA_BO = 0.0\ncO_BO = 0.5\nmu_A2O3_const = 0.0355\n"
             "mu_BO_const = -0.0045\nM_A_gamma = 0.1\nM_A_oxide = 0.1\nM_O_gamma = 0.5\nM_O_oxide = 0.5\n"
             "[grid]\nnx = 16\nny = 16\nLx = 16.0\nLy = 16.0\n"
             "[output]\ndirectory = \"out\"\ninterval = 5\nstats_interval = 5\n"
             "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n"
             "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"BO\"\n")
# The same with a nucleus of each oxide, side by side on the surface: they meet from the start.
OXIDES_MEETING = OXIDATION.replace("center_y = 8.0\nradius = 5.0", "center_y = 4.0\nradius = 4.0") + (
    "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 12.0\nradius = 4.0\nphase = \"A2O3\"\n")


def files(solver, body, dt, steps=20):
    return {"fw.toml": "[[app_plugin]]\nname = \"%s\"\nconfig = { config_file = \"case.toml\" }\n" % solver,
            "case.toml": body + "[time]\ndt = %s\nnum_steps = %d\n" % (dt, steps)}


def refusal(dt, limit, term, advice, estimate=None, key="dt"):
    # The file's error names the file (as given, then absolute) before the refusal itself; the advised
    # step is a tenth below the smallest limit, rounded down to 4 digits. An estimate smaller than the
    # limit, which the advice then comes from, is named beside it. The advice names the key that bounds
    # the step: dt, or dt_max where the adaptive step chooses dt. A limit of the step's accuracy (the
    # answer's, or a front's lag) is named as one.
    smaller = ", and its estimated limit %s is smaller" % estimate if estimate else ""
    kind = "accuracy" if term.startswith(("accuracy of ", "lag of ")) else "stability"
    return ("Failed to load config file: case.toml (", "): Time step dt = %s exceeds the %s limit %s of "
            "this model (%s)%s; use %s <= %s" % (dt, kind, limit, term, smaller, key, advice))


class TimeStepLimits(unittest.TestCase):
    def test_time_step_beyond_a_sharp_limit_is_refused_at_load(self):
        cases = [
            # The two phases start as slabs along x, and the state keeps to them: only x counts. The
            # smallest sharp limit is 0.4 of the gradient term's at the bulk states, with the double well
            # and the grand potentials' gap, so that mu takes the phase fraction's change while the sharp
            # start relaxes as a fifth of the step does; the advice keeps a tenth below it.
            ("grand_potential_twophase", "mobility = 2.0\nkappa = 0.5\n" + TWO_PHASE.format(nz=3), "1.0",
             refusal("1", "0.1262", "accuracy of mu as the start's sharp interfaces relax, mobility*kappa = 1, "
                     "bulk curvature = 1.168", "0.1136")),
            # A small susceptibility: the coupling of mu and the phase fraction, beyond which mu diverged
            # while every other limit held.
            ("grand_potential_twophase", "chi = 0.01\nD0 = 0.001\nD1 = 0.001\nc0 = 0.1\nc1 = 0.9\n" +
             TWO_PHASE.format(nz=4), "0.15",
             refusal("0.15", "0.007699", "coupling of mu and the phase fraction with the Allen-Cahn gradient term "
                     "and the diffusion of mu, mobility*feedback = 256", "0.006928")),
            # A fast mu in phase 1 (0.0125 alone) that the phase fraction drives across the interfaces.
            ("grand_potential_twophase", "D1 = 40.0\n" + TWO_PHASE.format(nz=4), "0.02",
             refusal("0.02", "0.01245", "coupling of mu and the phase fraction with the Allen-Cahn gradient term "
                     "and the diffusion of mu, mobility*feedback = 0.64", "0.0112")),
            # The solidification example's model at a dt of 0.3 for one step: beyond the limit of the
            # diffusion of mu and the Allen-Cahn limit at the bulk states (with the grand-potential gap at
            # mu_initial) too, but the smaller limit where mu and the phase fraction drive each other is the
            # one named.
            ("grand_potential_solidification", SOLIDIFICATION, "0.3",
             refusal("0.3", "0.1694", "coupling of mu and the phase fraction with the Allen-Cahn gradient term "
                     "and the diffusion of mu, mobility*feedback = 1.619", "0.1524"), 1),
            # The same model at a stable dt over t = 100: the diffusion of the solute its front rejects leaves
            # the interface's own speed 10.63 of its travel to carry the step's lag along, and the lag would
            # shift the front by more than its profile resolves; the crystal fills this small box, where the
            # lag moves the answer most.
            ("grand_potential_solidification", SOLIDIFICATION, "0.1",
             refusal("0.1", "0.06301", "lag of the moving interfaces, which shifts them in proportion "
                     "to dt (t = 100, travel up to 10.63 of their kinetic 53.67, profile width 1), "
                     "mobility*bulk curvature = 4.777", "0.0567"), 1000),
            ("grand_potential_ripening", "D0 = 2.0\n" + RIPENING, "0.2",
             refusal("0.2", "0.1218", "coupling of mu and the phase fraction with the Allen-Cahn gradient term "
                     "and the diffusion of mu, mobility*feedback = 0.25", "0.1095")),
            # Beyond the feedback of mu through the phase fraction at a small susceptibility (0.02, below the
            # coupled limit 0.03436): beyond it the feedback flips from step to step and a run ends with
            # another answer while its fields keep their range.
            ("grand_potential_solidification", "energy_model = \"Parabolic\"\nchi = 0.005\n" +
             SOLIDIFICATION.replace("D0 = 1.0\nD1 = 0.1", "D0 = 0.001\nD1 = 0.001"), "0.035",
             refusal("0.035", "0.02", "feedback of mu on itself through the phase fraction, beyond which it flips "
                     "from step to step, mobility*feedback = 50", "0.018")),
            # The pure-metal example's dt x 5, and the largest step of its adaptive time step (its state
            # is planar: only x counts).
            ("grand_potential_pure_metal", PURE_METAL, "0.1",
             refusal("0.1", "0.055", "diffusion of mu_O in the metal, M/chi = 9.091", "0.0477", "0.053")),
            ("grand_potential_pure_metal", "use_adaptive_dt = true\n" + PURE_METAL, "0.001",
             refusal("0.125", "0.055", "diffusion of mu_O in the metal, M/chi = 9.091 "
                     "(dt: the largest the adaptive step takes)", "0.0477", "0.053", key="dt_max")),
            # The single-oxide and oxidation examples' dt x 2.
            # The oxide's growth drives mu_O through its small susceptibility in the alloy (chi_min).
            ("grand_potential_single_oxide", SINGLE_OXIDE, "0.08",
             refusal("0.08", "0.04096", "growth of xi driving mu_A and mu_O into the alloy at its initial contents, "
                     "chi_min = 0.01", "0.03653", "0.04059")),
            ("grand_potential_oxidation", OXIDATION, "0.08",
             refusal("0.08", "0.055", "diffusion of mu_O in the oxides, M/chi = 4.545", "0.04949")),
        ]
        for solver, body, dt, message, *steps in cases:
            with self.subTest(solver=solver, dt=dt):
                check_refused_at_load(self, solver, files(solver, body, dt, *steps), message)

    def test_time_step_beyond_an_estimate_warns_and_runs(self):
        # Beyond the bound where the two oxides meet, one line for each order parameter, well within the
        # limit of the cells where they do meet, which the run checks.
        cases = [
            ("grand_potential_oxidation", OXIDES_MEETING, "0.025",
             ["0.01818 of this model (Allen-Cahn gradient and double-well terms of %s where %s = 1" % names
              for names in (("xi", "phi"), ("phi", "xi"))]),
        ]
        for solver, text, dt, terms in cases:
            with self.subTest(solver=solver):
                r, tmp = run_framework(files(solver, text, dt))
                with tmp:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    warn = [l for l in r.stderr.splitlines() if "stability limit" in l]
                    self.assertEqual(len(warn), len(terms), r.stderr)
                    for line, term in zip(warn, terms):
                        self.assertIn("exceeds the estimated stability limit", line)
                        self.assertIn(term, line)

    def test_diverging_run_fails_before_its_step_is_written(self):
        mu_left = "that the model keeps it in"
        # (The two-phase sag that a run reaches is bounded at load: test_failures_gp_phase_solvers.)
        cases = [
            # Where the two oxides meet, beyond the limit of the cells that hold both (the initial state's
            # overlap is left to the first steps), though within every limit refused at load.
            ("grand_potential_oxidation", OXIDES_MEETING, "0.05", "oxidation_%06d.vti",
             ": where the two oxides meet, time step dt = 0.05 exceeds the estimated stability limit 0.01818 of this "
             "model (Allen-Cahn gradient and double-well terms of ",
             "; use dt <= 0.01636"),
        ]
        for solver, body, dt, snapshot, what, why in cases:
            with self.subTest(solver=solver, body=body[:24]):
                r, tmp = run_framework(files(solver, body, dt, steps=400))
                with tmp:
                    self.assertEqual(r.returncode, 3, r.stderr)
                    fail = [l for l in r.stderr.splitlines() if l.startswith("FAIL %s: " % solver)]
                    self.assertEqual(len(fail), 1, r.stderr)
                    self.assertIn(what, fail[0])
                    self.assertIn(why, fail[0])
                    # A run that diverged names its step; one stopped by a limit of its present state, the
                    # step where that limit was measured.
                    at = re.search(re.escape(UNSTABLE) + r"(\d+):| at step (\d+)[,:]", fail[0])
                    self.assertIsNotNone(at, fail[0])
                    step = int(at.group(1) or at.group(2))
                    self.assertGreater(step, 0)
                    names = sorted(n for n in os.listdir(os.path.join(tmp.name, "out")) if n.endswith(".vti"))
                    self.assertEqual(names, [snapshot % k for k in range(0, step, 5)])
                    self.assertEqual(non_finite_files_of(tmp.name, files(solver, body, dt)), [])

    def test_time_step_within_every_limit_runs_without_warning(self):
        cases = [
            ("grand_potential_twophase", TWO_PHASE.format(nz=4), "0.03"),
            ("grand_potential_solidification", SOLIDIFICATION, "0.05"),
            ("grand_potential_ripening", RIPENING, "0.05"),
            ("grand_potential_pure_metal", PURE_METAL, "0.02"),
            ("grand_potential_single_oxide", SINGLE_OXIDE, "0.04"),
            ("grand_potential_oxidation", OXIDATION, "0.04"),
        ]
        for solver, body, dt in cases:
            with self.subTest(solver=solver):
                r, tmp = run_framework(files(solver, body, dt))
                with tmp:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn("stability limit", r.stderr)


if __name__ == "__main__":
    unittest.main()
