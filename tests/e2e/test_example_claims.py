"""The figures that README.md, examples/README.md and the examples' own comments state, computed from
the files the examples write. Each row names an example, a document and the text it holds, with the
figures left as {}, and how each figure comes from the output files: a document that states another
figure, or a run whose files no longer show it, fails here. The sanitizer build gives the same figures,
only slower (and shortens the examples), so there the table is skipped."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import SOURCE, example, read_vti, run, sanitized_build, stat_rows  # noqa: E402


def document(name):
    """A document's text with every run of blanks made one space; of a TOML file only its comments."""
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        text = f.read()
    if name.endswith(".toml"):
        text = "\n".join(line.split("#", 1)[1] for line in text.splitlines() if line.lstrip().startswith("#"))
    return " ".join(text.split())


class Output:
    """The files of one example run, read on demand."""

    def __init__(self, directory, stdout, stderr=""):
        self.directory, self.stdout, self.stderr = directory, stdout, stderr

    def path(self, name):
        return os.path.join(self.directory, name)

    def column(self, name, column):
        header, rows = stat_rows(self.path(name))
        k = header.lstrip("# ").split(",").index(column)
        return [(int(r[0]), float(r[k])) for r in rows]

    def snapshot(self, name):
        image, arrays = read_vti(self.path(name))
        return image.GetDimensions(), arrays


def mismatched_edges(dims, values):
    """How many points of the two outer layers of each periodic axis differ from the opposite side of
    the interior (layer 0 against n-2, layer n-1 against 1), by axis."""
    nx, ny, nz = dims
    at = lambda i, j, k: values[i + nx * (j + ny * k)]  # noqa: E731
    counts = []
    for axis, n in enumerate(dims):
        if n < 3:
            continue
        bad = 0
        for k in range(nz):
            for j in range(ny):
                for i in range(nx):
                    p = [i, j, k]
                    if p[axis] in (0, n - 1):
                        q = list(p)
                        q[axis] = n - 2 if p[axis] == 0 else 1
                        bad += at(*p) != at(*q)
        counts.append(bad)
    return counts


def ripening(o):
    fraction = o.column("output_statistics.csv", "precipitate_fraction")
    low = min(fraction, key=lambda r: r[1])
    return ["%.3f" % fraction[0][1], "%.3f" % low[1], str(low[0]), "%.3f" % fraction[-1][1]]


def spinodal_extremes(o):
    c_min = o.column("grain_spinodal_statistics.csv", "c_min")
    c_max = o.column("grain_spinodal_statistics.csv", "c_max")
    low, high = min(c_min, key=lambda r: r[1]), max(c_max, key=lambda r: r[1])
    return ["%.3f" % low[1], str(low[0]), "%.3f" % high[1], str(high[0]), "%.3f" % c_min[-1][1],
            "%.3f" % c_max[-1][1]]


OXIDATION_STEPS = range(0, 12801, 1600)  # the snapshots, every t = 25


def oxidation_alloy(o):
    """The alloy's cells' lowest cA_gamma over the run and at t = 200; the lowest of every cell at t = 50
    and the status of the last output."""
    alloy = []
    for step in OXIDATION_STEPS:
        _, a = o.snapshot("oxidation_%06d.vti" % step)
        alloy.append(min(c for c, p in zip(a["cA_gamma"], a["phase_indicator"]) if p == 0))
    _, mid = o.snapshot("oxidation_003200.vti")
    with open(o.path("status.txt")) as f:
        status = dict(line.split(": ", 1) for line in f.read().splitlines())
    return ["%.4f" % min(alloy), "%.3f" % alloy[-1], "%.4f" % min(mid["cA_gamma"]), status["min_cA"],
            status["warnings"]]


def oxidation_warnings(o):
    """The run's content warnings: the first of each content below 0 and, at its end, the lowest of the run."""
    first = dict(re.findall(r"\[WARN\] (c[AO]_gamma = -[0-9.]+ at) cell \d+, \d+ \(.*?\) at (step \d+) is below 0",
                            o.stderr))
    lowest = re.search(r"\[WARN\] Of the steps 0 to \d+, each checked, cA_gamma = (-[0-9.]+) at cell \d+, \d+ "
                       r"\(.*?\) at step (\d+) was the lowest", o.stderr)
    by = {k.split(" = ")[0]: (k.split(" = ")[1][:-3], v[5:]) for k, v in first.items()}
    return [*by["cO_gamma"], *by["cA_gamma"], lowest.group(1), lowest.group(2)]


def oxidation_readme_warnings(o):
    values = oxidation_warnings(o)
    return ["%.4f" % float(values[2]), "%.4f" % float(values[4]), "%.1f" % (int(values[5]) * 0.015625)]


def pure_metal(o):
    avg = o.column("pure_metal_statistics.csv", "avg_cO")
    return ["%.4f" % avg[0][1], "%.4f" % avg[-1][1]]


def kappa_local(o):
    _, a = o.snapshot("kappa_local_000000.vti")
    return ["%.1f" % max(a["kappa_local"]), "%.2f" % min(a["kappa_local"])]


def periodic_edges(name, step0, later):
    def figures(o):
        dims, a = o.snapshot(step0)
        counts = mismatched_edges(dims, a[name])
        for step_file in later:
            d, b = o.snapshot(step_file)
            assert mismatched_edges(d, b[name]) == [0] * len(counts), step_file
        return [str(c) for c in counts]
    return figures


def twophase_edges(o):
    dims, a = o.snapshot("output_000000.vti")
    x_layers = 2 * dims[1] * dims[2]
    counts = mismatched_edges(dims, a["mu"])
    d, b = o.snapshot("output_000750.vti")
    assert mismatched_edges(d, b["mu"]) == [0, 0, 0]
    return ["both x layers" if counts == [x_layers, 0, 0] else str(counts)]


def one_d_ends(o):
    """The statistics' mean c is that of every point of the last profile, the end copies included."""
    with open(o.path("output_020000.csv")) as f:
        c = [float(line.split(",")[3]) for line in f.read().splitlines()[1:]]
    assert c[0] == c[-2] and c[-1] == c[1]
    assert abs(sum(c) / len(c) - o.column("output_statistics.csv", "c_avg")[-1][1]) < 1e-6
    return [str(len(c)), str(len(c) - 2)]


# (example, output directory, document, text with {} for each figure, the figures)
CLAIMS = [
    ("grand_potential_ripening", "output/grand_potential_ripening", "examples/grand_potential_ripening.toml",
     "the precipitate fraction dips from {} to {} (step {}) while the smallest dissolve and has risen to {}",
     ripening),
    ("grand_potential_ripening", "output/grand_potential_ripening", "examples/README.md",
     "the precipitate fraction dips from {} to {} (step {}) and recovers to {}", ripening),
    ("grand_potential_grain_spinodal", "output/grand_potential_grain_spinodal",
     "examples/grand_potential_grain_spinodal.toml",
     "go on to {} at step {} and {} at step {} ({} and {} at step 2000)", spinodal_extremes),
    ("grand_potential_oxidation", ".cases/grand_potential_oxidation/example",
     "examples/grand_potential_oxidation.config.toml",
     "hold a positive A content (cA_gamma at least {}, {} at t = 200)", lambda o: oxidation_alloy(o)[:2]),
    ("grand_potential_oxidation", ".cases/grand_potential_oxidation/example",
     "examples/grand_potential_oxidation.config.toml",
     "it warns cO_gamma = {} at step {} and cA_gamma = {} at step {} (t = 10), and at its end names {} at step {} "
     "the lowest of the run", oxidation_warnings),
    ("grand_potential_oxidation", ".cases/grand_potential_oxidation/example",
     "examples/grand_potential_oxidation.config.toml",
     "at t = 50 the lowest cA_gamma of every cell is {}) beside \"cO_gamma_was_negative\". From t = 100 on every "
     "cell is above 0, and the status "
     "of the last output (t = 200) reads min_cA {} and \"warnings: {}\"", lambda o: oxidation_alloy(o)[2:]),
    ("grand_potential_oxidation", ".cases/grand_potential_oxidation/example", "examples/README.md",
     "and warns {} at t = 10, then names {} at t = {} the lowest of the run",
     oxidation_readme_warnings),
    ("grand_potential_pure_metal", ".cases/pure_metal_oxidation/example",
     "examples/grand_potential_pure_metal.toml", "avg_cO rises from {} to {}", pure_metal),
    ("grain_growth", "output/grain_growth", "examples/grain_growth.toml",
     "kappa = {}, its largest value, in the grains and on high-angle boundaries, lower on low-angle "
     "boundaries (down to {} at step 0)", kappa_local),
    ("grain_growth_remapped", "output/grain_growth_remapped", "examples/README.md",
     "`grain_growth_remapped`: {} points of columns 0 and 127 and {} of rows 0 and 127 differ",
     periodic_edges("grain_identity", "grain_identity_step_000000.vti",
                    ["grain_identity_step_000100.vti", "grain_identity_step_000500.vti"])),
    ("grand_potential_twophase", "output/grand_potential_twophase", "examples/README.md",
     "`grand_potential_twophase`: {};", twophase_edges),
    ("grand_potential_1d_binary", "output/grand_potential_1d_binary", "examples/grand_potential_1d_binary.toml",
     "over all {} points: the end points, copies of points {} and 1, count too", one_d_ends),
]


@unittest.skipIf(sanitized_build(), "the sanitizer build gives the same figures, only slower")
class ExampleClaims(unittest.TestCase):
    def test_documents_state_what_the_files_show(self):
        for name in dict.fromkeys(c[0] for c in CLAIMS):
            with tempfile.TemporaryDirectory() as tmp:
                config, _ = example(name, tmp)
                r = run(["--config", config], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                for example_name, directory, doc, text, figures in CLAIMS:
                    if example_name != name:
                        continue
                    with self.subTest(example=name, document=doc, text=text[:40]):
                        out = Output(os.path.join(tmp, directory), r.stdout, r.stderr)
                        stated = " ".join(text.format(*figures(out)).split())
                        self.assertTrue(stated in document(doc), "%s does not state: %s" % (doc, stated))

    def test_the_parabolic_model_the_comments_offer_holds_its_start(self):
        # The keys each comment names beside energy_model = "Parabolic": every concentration stays a mole
        # fraction, in the range the comment states (the statistics' lowest, the snapshots' highest), and
        # the run ends without a content warning.
        variants = [("grand_potential_solidification", {"mu_initial": "-0.4"}), ("grand_potential_ripening", {})]
        for name, keys in variants:
            with self.subTest(example=name), tempfile.TemporaryDirectory() as tmp:
                config, _ = example(name, tmp)
                with open(os.path.join(tmp, config)) as f:
                    text = f.read()
                self.assertIn("epsilon = 10.0", document("examples/%s.toml" % name))
                text = text.replace('energy_model = "IdealSolution"', 'energy_model = "Parabolic"\nepsilon = 10.0')
                for key, value in keys.items():
                    self.assertIn("%s = %s" % (key, value), document("examples/%s.toml" % name))
                    text = re.sub(r"(?m)^%s = \S+" % key, "%s = %s" % (key, value), text)
                with open(os.path.join(tmp, config), "w") as f:
                    f.write(text)
                r = run(["--config", config], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("[WARN]", r.stderr)
                o = Output(os.path.join(tmp, "output", name), r.stdout)
                low = min(v for _, v in o.column("output_statistics.csv", "c_min_observed"))
                high = max(max(o.snapshot(f)[1]["concentration"]) for f in os.listdir(o.directory) if f.endswith(".vti"))
                self.assertGreaterEqual(low, 0.0)
                self.assertLessEqual(high, 1.0)
                self.assertIn("every concentration the files show lies in [%.3f, %.2f]" % (low, high),
                              document("examples/%s.toml" % name))

    def test_oxidation_says_the_same_of_its_contents_at_every_statistics_interval(self):
        # The example's first 1000 steps (t = 15.6), which hold both lowest values, with a statistics row
        # every step, every 320 steps (the example's) and none between the ends: the contents are checked
        # at every step, so each run names the same lowest values and its last status the same tags.
        said = {}
        for every in (1, 320, 1000):
            with self.subTest(stats_interval=every), tempfile.TemporaryDirectory() as tmp:
                config, _ = example("grand_potential_oxidation", tmp)
                solver_file = os.path.join(tmp, "examples", "grand_potential_oxidation.config.toml")
                with open(solver_file) as f:
                    text = re.sub(r"^num_steps = [0-9]+", "num_steps = 1000", f.read(), flags=re.M)
                    text = re.sub(r"^stats_interval = [0-9]+", "stats_interval = %d" % every, text, flags=re.M)
                    text = re.sub(r"^interval = [0-9]+", "interval = 1000", text, flags=re.M)
                with open(solver_file, "w") as f:
                    f.write(text)
                r = run(["--config", config], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                lowest = dict(re.findall(r"\[WARN\] (?:Of the steps 0 to 1000, each checked, )?(c[AO]_gamma = -[0-9.]+) "
                                         r"at cell \d+, \d+ \(.*?\) at (step \d+) (?:was the lowest|is below 0)",
                                         r.stderr))
                self.assertEqual({k: v for k, v in lowest.items() if k in ("cA_gamma = -0.01818", "cO_gamma = -0.01215")},
                                 {"cA_gamma = -0.01818": "step 870", "cO_gamma = -0.01215": "step 11"}, r.stderr)
                with open(os.path.join(tmp, ".cases", "grand_potential_oxidation", "example", "status.txt")) as f:
                    said[every] = f.read().splitlines()[-1]
        # At t = 15.6 the alloy's cA_gamma is still below 0 in places.
        self.assertEqual(set(said.values()), {"warnings: cA_gamma_negative,cO_gamma_was_negative"}, said)
        stated = document("examples/grand_potential_oxidation.config.toml")
        for figures in ("lowest -0.01818 at t = 13.59 (step 870)", "(to -0.01215 at step 11)"):
            self.assertIn(figures, stated)

    def test_oxidation_status_written_while_the_alloy_content_is_negative_warns(self):
        # The same run stopped at t = 50: its last status is the one written there.
        with tempfile.TemporaryDirectory() as tmp:
            config, _ = example("grand_potential_oxidation", tmp)
            solver_file = os.path.join(tmp, "examples", "grand_potential_oxidation.config.toml")
            with open(solver_file) as f:
                text = re.sub(r"^num_steps = [0-9]+", "num_steps = 3200", f.read(), flags=re.M)
            with open(solver_file, "w") as f:
                f.write(text)
            r = run(["--config", config], tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(tmp, ".cases", "grand_potential_oxidation", "example", "status.txt")) as f:
                status = dict(line.split(": ", 1) for line in f.read().splitlines())
            self.assertEqual((status["min_cA"], status["warnings"]),
                             ("-0.004736", "cA_gamma_negative,cO_gamma_was_negative"))


if __name__ == "__main__":
    unittest.main()
