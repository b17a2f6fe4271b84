"""Every solver's example at the time steps the program accepts and advises. A huge dt draws a refusal
("... the stability limit L of this model (...); use dt <= X", or "the accuracy limit L"): X, the advice, and L, the limit it states.
The example then runs at 0.2 of X (the reference), at 0.5 of X, at exactly X and at 0.99 of L. At X a
run ends in success with the reference's answer, within the discretisation error; at 0.99 of L it ends
so or fails loudly (a non-zero exit). A run that ends in success with another answer fails this test.
A run-time failure that advises a dt is held the same way: the variant that draws it runs at that
advice and at 0.2 of it, and must end in success with that answer.

The error of an explicit step grows about in proportion to dt - dt_ref, so the run at 0.5 of X shows
how large it is: at X and at 0.99 of L a difference from the reference may be at most GROWTH times the
difference at 0.5 of X scaled by that proportion, or FLOOR of the array's range, whichever is larger. A
diverged run, or one that settles on another state, lies far beyond both.

The runs cover the example's physical time rounded up to a whole number of steps of X, so that the run
at X takes X itself; the others take the step count that ends them at that time (dt = time / steps, at
most their bound). Each writes its snapshots and statistics at its first and last step only."""
import concurrent.futures
import math
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_files import Example  # noqa: E402
from run_common import read_vti, run, sanitized_build  # noqa: E402

REFERENCE = 0.2
MIDDLE = 0.5
NEAR_STATED = 0.99  # of the stated limit L
GROWTH = 4.0
FLOOR = 0.02
# The run at MIDDLE must itself hold the reference's answer within this share of an array's range.
MIDDLE_SHARE = 0.1
# An array that has all but vanished by the end (a phase dissolved to 1e-40) is measured against this
# share of its range at the start instead: below it the differences are rounding of nothing.
VANISHED_SHARE = 1e-6
INTERVALS = ("output_interval", "stats_interval", "interval", "progress_interval")
HUGE_DT = 1000.0


class Case:
    """An example and what of its last step is compared with the reference run: `fields`, arrays of the
    last snapshot (the largest difference at a point; its range is the reference's); `ids`, arrays of
    grain numbers (the share of points that carry another grain; range 1); `stats`, columns of the last
    statistics row, each with a fixed bound. `extra_step` is the step a solver runs after its last
    snapshot (grain_growth writes step s only when it runs s + 1 steps). `keys` make a variant of the
    example (values of keys it has), `added` one with keys it leaves at their defaults. A case with `failing` holds the advice of a run-time failure
    instead: over `time`, the example at that fraction of the limit it states must fail in its run with
    "use dt <= Z", and at Z give the answer of 0.2 of Z. Without `failing`, `time` shortens the run where
    the example's own time would take millions of steps."""

    def __init__(self, example, fields=(), ids=(), stats=None, extra_step=0, keys=None, failing=None, time=None,
                 added=None):
        self.example, self.fields, self.ids, self.stats = example, fields, ids, stats or {}
        self.extra_step = extra_step
        self.keys, self.failing, self.time = keys or {}, failing, time
        # Keys the example does not write, added to its entry's table.
        self.added = added or {}


# Every solver with a time integration (cahn_hilliard has none).
CASES = [
    Case("grain_growth.toml", ids=["grain_ids"], extra_step=1),
    Case("grain_growth_remapped.toml", ids=["grain_identity"]),
    Case("grand_potential_1d_binary.toml", ["eta", "mu", "c"]),
    # The 1-D binary example with one coefficient far off: a shallow well and a small Va, where eta and mu
    # exchange solute across the interfaces faster than either decays alone; mu far from equilibrium,
    # whose gap of the grand potentials steepens the wells; an interface far narrower than the spacing,
    # where a point that falls into its well must not overshoot it (the clamp of eta would change the
    # solute).
    Case("grand_potential_1d_binary.toml", ["eta", "mu", "c"], keys={"interface_energy": 0.002}),
    Case("grand_potential_1d_binary.toml", ["eta", "mu", "c"], added={"Va": 0.01}),
    Case("grand_potential_1d_binary.toml", ["eta", "mu", "c"], added={"eps": 1000.0}),
    Case("grand_potential_1d_binary.toml", ["eta", "mu", "c"], keys={"Lx": 10000.0}),
    Case("grand_potential_1d_ternary.toml", ["eta", "mu_A", "mu_B", "c_A", "c_B"]),
    # A soft alpha phase (k_A a thousand times below beta's): at the start's mu_A in beta the phases' c_A
    # differ some 750 times more than at equilibrium, and eta and mu_A exchange solute that much faster.
    Case("grand_potential_1d_ternary.toml", ["eta", "mu_A", "mu_B", "c_A", "c_B"], keys={"k_A_alpha": 0.01},
         time=10.0),
    # k_A a hundred times below beta's: the start's eta moves fast, and mu_A's phase difference, which
    # grows with mu_A, moves mu_A with it.
    Case("grand_potential_1d_ternary.toml", ["eta", "mu_A", "mu_B", "c_A", "c_B"], keys={"k_A_alpha": 0.1}),
    Case("grand_potential_grain_ch.toml", ["concentration", "chemical_potential"], ids=["grain_id"]),
    Case("grand_potential_grain_spinodal.toml", ["eta_spinodal", "mu", "concentration"], ids=["grain_id"]),
    # A faster eta_spinodal, whose exchange of solute with mu across the interfaces binds the step.
    Case("grand_potential_grain_spinodal.toml", ["eta_spinodal", "mu", "concentration"], ids=["grain_id"],
         keys={"mobility": 2.0, "kappa_spinodal": 3.0}),
    # A small eps, whose exchange with mu no longer holds eta_spinodal at the top of its well: the phases
    # separate in place, at a rate the step must follow closely, not only stably.
    Case("grand_potential_grain_spinodal.toml", ["eta_spinodal", "mu", "concentration"], ids=["grain_id"],
         keys={"eps": 0.01}),
    Case("grand_potential_oxidation.toml", ["xi", "phi", "mu_A", "mu_O"]),
    Case("grand_potential_pure_metal.toml", ["xi", "mu_O"]),
    Case("grand_potential_ripening.toml", ["eta_precipitate", "mu", "concentration"]),
    # A deep well (interfaces a third of the spacing wide): a point beside an interface falls into its well
    # and, on a larger step, past it, where the clamp cuts the order parameter's change but not mu's.
    Case("grand_potential_ripening.toml", ["eta_precipitate", "mu", "concentration"], keys={"m": 2.5}),
    Case("grand_potential_single_oxide.toml", ["xi", "mu_A", "mu_O"]),
    # A small epsilon, whose oxide dissolves and whose alloy follows the released oxygen only in small
    # moves of mu_O, over the first 48 (the oxide is gone by 5).
    Case("grand_potential_single_oxide.toml", ["xi", "mu_A", "mu_O"], keys={"epsilon": 0.01, "num_steps": 1200}),
    # The solidification cases run over t = 20 of the example's 100: their advice holds the front's lag
    # over the travel a huge dt's run would allow (half the box), and a fifth of it takes 4,400 steps
    # over t = 20 where the example's own advice takes 1,400 over t = 100.
    Case("grand_potential_solidification.toml", ["eta_solid", "mu", "concentration"], time=20.0),
    # A liquid far below mu_eq, whose jump of mu at the nucleus the start's step carries into the liquid,
    # and a fast diffusion beside a slow interface: over a short run the start's limit binds, named in the
    # first refusal.
    Case("grand_potential_solidification.toml", ["eta_solid", "mu", "concentration"], keys={"mu_initial": -10.0},
         time=20.0),
    Case("grand_potential_solidification.toml", ["eta_solid", "mu", "concentration"],
         keys={"mobility": 0.5, "D0": 5.0}, time=20.0),
    # A large kT, whose small susceptibility makes mu and the phase fraction drive each other faster
    # than anything else: over a short run the refusal names the feedback of mu through the phase fraction,
    # held below its flip.
    Case("grand_potential_solidification.toml", ["eta_solid", "mu", "concentration"], keys={"kT": 10.0}, time=20.0),
    # The spinodal solver starts from an unseeded random state, so no two runs match point by point.
    # Their statistics agree within the spread of the random start: over a dozen runs at one dt,
    # alpha_fraction spans 0.031, c_min and c_max 0.06 and c_avg 0.0016; the bounds are about twice that.
    Case("grand_potential_spinodal.toml", stats={"alpha_fraction": 0.06, "c_min": 0.12, "c_max": 0.12,
                                                 "c_avg": 0.004}),
    Case("grand_potential_threephase.toml", ["eta_alpha", "eta_beta1", "eta_beta2", "mu", "concentration"]),
    # A fast relaxation of the order parameters and a high well, whose fastest mode where the phases meet
    # flips its sign each step near 2 / its rate: the clamp cuts its overshoot and takes solute out, so
    # the stated limit is 1 / that rate. The high well keeps its interfaces as wide as the example's.
    Case("grand_potential_threephase.toml", ["eta_alpha", "eta_beta1", "eta_beta2", "mu", "concentration"],
         keys={"mobility": 100.0}),
    Case("grand_potential_threephase.toml", ["eta_alpha", "eta_beta1", "eta_beta2", "mu", "concentration"],
         keys={"m": 10.0, "kappa": 10.0}),
    Case("grand_potential_twophase.toml", ["eta0", "eta1", "mu"]),
    # A large epsilon, whose phases start far apart in their grand potentials: the gap adds to the order
    # parameters' bulk curvature, which the refusal names.
    Case("grand_potential_twophase.toml", ["eta0", "eta1", "mu"], keys={"epsilon": 10.0}),
    # Wide interfaces from a sharp start: near the Allen-Cahn limit the start's alternating mode turns over
    # every step and dies out slowly, and mu, which takes the phase fraction's change to first order,
    # loses solute on each step. The slab is uniform along y and z, so four points there give the same answer.
    Case("grand_potential_twophase.toml", ["eta0", "eta1", "mu"], keys={"kappa": 42.42, "ny": 4, "nz": 4}),
    # The three-phase model's alpha disc on a beta / gamma grain boundary: at 0.99 of the limit it states,
    # its interfaces sharpen within the run below the step, which the run's own check of them refuses with
    # advice (at 0.044, advice 0.0350); the run at that advice holds the small step's answer.
    Case("grand_potential_threephase.toml", ["eta_alpha", "eta_beta1", "eta_beta2", "mu", "concentration"],
         keys={"condition": "allotriomorph"}, failing=0.99, time=100.0),
]

_ADVICE = re.compile(r"use dt <= ([0-9.eE+-]+)")
_STATED = re.compile(r"(?:stability|accuracy) limit ([0-9.eE+-]+) of this model")
# Step numbers are padded to six digits and take more from a million steps on.
_STEP_FILE = re.compile(r"(\d{6,})\.(vti|csv)$")


def stated_limit(example):
    """The X of "use dt <= X" and the L of "stability limit L" (or "accuracy limit L") that a huge dt draws (the refusal's, else
    the smallest stated), and the run's standard error."""
    probe = example.copy()
    probe.set_all("dt", HUGE_DT)
    probe.set_all("num_steps", 1)
    with tempfile.TemporaryDirectory() as tmp:
        probe.write(tmp)
        r = run(["--config", probe.framework], tmp, threads=1)
    refusal = [l for l in r.stderr.splitlines() if l.startswith("[WARN] Failed to load plugin")]
    for lines in (refusal, r.stderr.splitlines()):
        advice = [float(x) for l in lines for x in _ADVICE.findall(l)]
        stated = [float(x) for l in lines for x in _STATED.findall(l)]
        if advice and stated:
            return min(advice), min(stated), r.stderr
    return None, None, r.stderr


def physical_time(case, example):
    """The time of the example's last snapshot."""
    (dt,), (steps,) = example.values("dt"), example.values("num_steps")
    return dt * (steps - case.extra_step)


def snapshot_arrays(directory, step):
    """The arrays of every snapshot file of `step` below the directory: {name: values}."""
    arrays = {}
    for root, _, files in os.walk(directory):
        for f in files:
            m = _STEP_FILE.search(f)
            if m and int(m.group(1)) == step:
                path = os.path.join(root, f)
                arrays.update(read_vti(path)[1] if m.group(2) == "vti" else read_columns(path))
    return arrays


def statistics_row(directory, step):
    """The last statistics row written for `step`: {column: [value]}."""
    for root, _, files in os.walk(directory):
        for f in files:
            if f.endswith("statistics.csv"):
                rows = read_columns(os.path.join(root, f), rows=True)
                for row in reversed(rows):
                    if row["step"] == step:
                        return {k: [v] for k, v in row.items()}
    return {}


def read_columns(path, rows=False):
    """A CSV file with a '# name,...' header: {column: values}, or with rows=True a list of rows."""
    with open(path) as f:
        header = f.readline().lstrip("#").strip().split(",")
        table = [[float(x) for x in line.split(",")] for line in f if line.strip()]
    if rows:
        return [dict(zip(header, row)) for row in table]
    return {name: [row[i] for row in table] for i, name in enumerate(header)}


def run_at(case, example, time, dt_bound, exact=False):
    """Runs the example over `time` with the largest dt of at most dt_bound that divides it, or with
    dt_bound itself when `exact` (time is then a whole number of such steps): (dt, exit code, standard
    error, the last step's arrays and statistics)."""
    steps = round(time / dt_bound) if exact else math.ceil(time / dt_bound * (1 - 1e-12))
    dt = dt_bound if exact else time / steps
    c = example.copy()
    c.set_all("dt", dt)
    c.set_all("num_steps", steps + case.extra_step)
    for key in INTERVALS:
        c.set_all(key, steps)
    with tempfile.TemporaryDirectory() as tmp:
        c.write(tmp)
        r = run(["--config", c.framework], tmp, threads=1)
        answer = {}
        if r.returncode == 0:
            answer.update(statistics_row(tmp, steps) if case.stats else {})
            answer.update(snapshot_arrays(tmp, steps))
            answer["start"] = snapshot_arrays(tmp, 0)
        return dt, r.returncode, r.stderr, answer


def whole_steps(time, dt):
    """`time` rounded up to a whole number of steps of dt."""
    return dt * math.ceil(time / dt * (1 - 1e-12))


def differences(case, reference, answer):
    """{name: (difference, range)} of what the case compares: inf where the answer lacks it."""
    out = {}

    def compare(name, measure, span):
        a, b = reference.get(name), answer.get(name)
        out[name] = (measure(a, b) if a and b and len(a) == len(b) else math.inf, span)

    for name in case.fields:
        values = reference.get(name) or [0.0]
        start = reference.get("start", {}).get(name) or [0.0]
        span = max(max(values) - min(values), VANISHED_SHARE * (max(start) - min(start)))
        compare(name, lambda a, b: max(abs(x - y) for x, y in zip(a, b)), span)
    for name in case.ids:
        compare(name, lambda a, b: sum(1 for x, y in zip(a, b) if x != y) / len(a), 1.0)
    for name in case.stats:
        compare(name, lambda a, b: abs(a[0] - b[0]), None)
    return out


def bounds(case, diffs, middle, fraction):
    """{name: bound} at `fraction` of the advice: at MIDDLE a share of the range; nearer the limit the
    trend of the differences at MIDDLE (`middle`, None when that run failed) or the floor."""
    out = {}
    for name, (_, span) in diffs.items():
        if span is None:
            out[name] = case.stats[name]
        elif fraction == MIDDLE:
            out[name] = MIDDLE_SHARE * span
        else:
            trend = GROWTH * (middle[name][0] if middle else 0.0) * (fraction - REFERENCE) / (MIDDLE - REFERENCE)
            out[name] = max(FLOOR * span, trend)
    return out


def describe(diffs, limits):
    return ", ".join("%s %.3g (bound %.3g)" % (n, d, limits[n]) for n, (d, _) in diffs.items())


def failure_line(stderr):
    lines = stderr.strip().splitlines()
    return next((l for l in lines if l.startswith("FAIL ")), lines[-1] if lines else "")[:240]


def compare_runs(case, example, time, advice, runs):
    """(faults, report lines) of the runs at `runs` ((label, dt bound, exact, may fail loudly), the first
    the reference, the second at MIDDLE of the advice) over `time`."""
    report, faults = [], []
    (_, ref_bound, ref_exact, _), rest = runs[0], runs[1:]
    dt_ref, rc, err, reference = run_at(case, example, time, ref_bound, ref_exact)
    if rc != 0 or not reference:
        return ["the reference run at dt = %.6g ends with %d: %s" % (dt_ref, rc, failure_line(err))], report
    middle = None
    for k, (name, bound, exact, may_fail) in enumerate(rest):
        dt, rc, err, answer = run_at(case, example, time, bound, exact)
        fraction = MIDDLE if k == 0 else dt / advice
        head = "  %s (dt %.6g): " % (name, dt)
        if rc != 0:
            report.append(head + "fails with exit %d: %s" % (rc, failure_line(err)))
            if not may_fail:
                faults.append("dt = %.6g (%s) fails: %s" % (dt, name, failure_line(err)))
            continue
        diffs = differences(case, reference, answer)
        limits = bounds(case, diffs, middle, fraction)
        middle = diffs if k == 0 else middle
        report.append(head + describe(diffs, limits))
        wrong = {n: diffs[n] for n, (d, _) in diffs.items() if not d <= limits[n]}
        if wrong:
            faults.append("dt = %.6g (%s) ends in success with another answer than dt = %.6g: %s"
                          % (dt, name, dt_ref, describe(wrong, limits)))
    return faults, report


def check(case):
    """(faults, report lines) of one example."""
    example = Example(case.example)
    for key, value in case.keys.items():
        assert example.set_all(key, value), key
    for key, value in case.added.items():
        assert not example.values(key), key
        example.docs[example.framework]["app_plugin"][0]["config"][key] = value
    if case.failing:
        return check_run_time_advice(case, example)
    advice, stated, probe_err = stated_limit(example)
    if advice is None:
        return ["no stated limit for dt = %g: %s" % (HUGE_DT, probe_err.strip()[-300:])], []
    time = whole_steps(case.time or physical_time(case, example), advice)
    report = ["%s%s: advice %g, stated limit %g, time %g" % (example.solver, " %s" % case.keys if case.keys else "",
                                                               advice, stated, time)]
    faults, lines = compare_runs(case, example, time, advice, [
        ("0.2 of X", REFERENCE * advice, False, False), ("0.5 of X", MIDDLE * advice, False, False),
        ("X", advice, True, False), ("0.99 of L", NEAR_STATED * stated, False, True)])
    return faults, report + lines


def check_run_time_advice(case, example):
    """(faults, report lines) of a variant whose run fails with advice."""
    _, stated, probe_err = stated_limit(example)
    if stated is None:
        return ["no stated limit for dt = %g: %s" % (HUGE_DT, probe_err.strip()[-300:])], []
    time = case.time
    dt, rc, err, _ = run_at(case, example, time, case.failing * stated)
    found = [float(x) for l in err.splitlines() if l.startswith("FAIL ") for x in _ADVICE.findall(l)]
    head = "%s %s at dt %.6g" % (example.solver, case.keys, dt)
    if rc == 0 or not found:
        return ["%s: expected a run-time failure with advice, got exit %d: %s" % (head, rc, failure_line(err))], []
    advice = found[0]
    time = whole_steps(time, advice)
    report = ["%s: fails with advice %g, time %g" % (head, advice, time)]
    faults, lines = compare_runs(case, example, time, advice, [
        ("0.2 of it", REFERENCE * advice, False, False), ("0.5 of it", MIDDLE * advice, False, False),
        ("the advice", advice, True, False)])
    return faults, report + lines


@unittest.skipIf(sanitized_build(), "the sanitizers give the same answers, only far slower")
class TimeStepAnswers(unittest.TestCase):
    def test_every_accepted_time_step_gives_the_answer_of_a_small_one(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(check, CASES))
        print("\n" + "\n".join(line for _, report in results for line in report), file=sys.stderr)
        for case, (faults, _) in zip(CASES, results):
            with self.subTest(case.example, keys=case.keys or case.added):
                self.assertEqual(faults, [])


if __name__ == "__main__":
    unittest.main()
