"""Every decimal value written in the examples, set to nan and to -1 one at a time, as a user might
mistype it: validate-config refuses it or warns on a line that names the key. At -1 a few keys are left
out (SIGNED below): those whose negative value is a model a user may mean. These values and the
EXTREMES never crash it, and every line it writes about them stays short with readable numbers. A run of
a sample of the same files agrees with validate-config."""
import concurrent.futures
import math
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from example_files import examples, label  # noqa: E402
from run_common import non_finite_files_of, run  # noqa: E402

# Keys whose negative value is physics, by solver ("*": every solver).
SIGNED = {
    # Chemical potentials and the constant terms of grand potentials are energies with no zero of
    # their own: a negative one is as physical as a positive one.
    "*": {"mu_eq", "mu_initial", "mu_left", "mu_right", "mu_oxide_const", "mu_gamma_const",
          "mu_A2O3_const", "mu_BO_const",
          # Nucleus centres: a nucleus centred just outside the domain still reaches into it.
          "center_x", "center_y"},
    # The cubic anisotropy strengths: a negative one turns the preferred directions by 45 degrees.
    "grand_potential_solidification": {"sigma_param", "mu_param"},
    # The regular-solution interaction: a negative one is an alloy that orders instead of separating.
    "cahn_hilliard": {"omega"},
    # The amplitude of noise drawn symmetrically about the mean: its sign draws the same noise mirrored.
    "grand_potential_spinodal": {"noise_factor"},
}

# The prefixes a refusal or a warning line starts with, one behind another; the message follows them.
_PREFIX = re.compile(r"^(?:\[WARN\] Failed to load plugin '[^']*': |Plugin load error in [\w-]+: "
                     r"|Failed to apply configuration: |Other error: |Configuration error: "
                     r"|Failed to load config file: [^ ]+ \((?:/|<dir>)[^)]*\): |Failed to load config file: "
                     r"|\[WARN\] [\w-]+: |\[WARN\] |\s+)")
# Values that a message must write short, whether it takes them or not.
EXTREMES = (1e300, -1e300, 5e-324)
MAX_LINE = 300
MAX_DIGITS = 4
# A number as a message writes it, not part of a name (eta_00, D0) or a path.
_NUMBER = re.compile(r"(?<![\w.])-?(\d+(?:\.\d*)?)(?:[eE][-+]?\d+)?(?!\w)")
# Cases loaded at once; every RUN_EVERY-th case is also run, for two steps.
THREADS = 4
RUN_EVERY = 5


def message(line):
    """The line without the prefixes of a refusal or warning."""
    while True:
        shorter = _PREFIX.sub("", line, count=1)
        if shorter == line:
            return line
        line = shorter


def long_numbers(text):
    """The numbers of a message written with more than MAX_DIGITS significant digits, or in more than
    12 characters. An integer without a point or exponent (a step, a count, a grid size) is only caught
    when it is longer than a count can be."""
    found = []
    for m in _NUMBER.finditer(text):
        mantissa = m.group(1)
        if len(m.group(0)) > 12:
            found.append(m.group(0))
        elif "." in mantissa or "e" in m.group(0).lower():
            digits = mantissa.replace(".", "").lstrip("0")
            if len(digits) > MAX_DIGITS:
                found.append(m.group(0))
        elif len(mantissa) > 9:
            found.append(m.group(0))
    return found


def cases_of(example):
    """(file, path, value) for every float of the example's files: at nan, at -1 (SIGNED keys excepted)
    and at the extremes."""
    signed = SIGNED["*"] | SIGNED.get(example.solver, set())
    for name, path in example.floats():
        yield name, path, math.nan
        if path[-1] not in signed:
            yield name, path, -1.0
        for value in EXTREMES:
            yield name, path, value


def write_case(example, directory, change=None, steps=None):
    """Writes the example's files below `directory` with one value changed ((file, path, value)) and,
    with `steps`, its step count cut down to it."""
    case = example.copy()
    if change:
        case.set(*change)
    if steps is not None:
        case.set_all("num_steps", steps)
    case.write(directory)


def names_key(line, key):
    return re.search(r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % re.escape(key), message(line)) is not None


# --- One case --------------------------------------------------------------------------------------

def validate(example, change=None):
    with tempfile.TemporaryDirectory() as tmp:
        write_case(example, tmp, change)
        r = run(["validate-config", "--config", example.framework], tmp, threads=1)
        return r.returncode, lines_of(r.stderr, tmp)


def lines_of(stderr, directory):
    """The lines of standard error with the case's own directory (absolute, as the refusals of a
    solver's file give it) written as <dir>, so that two cases' lines compare."""
    for d in {os.path.realpath(directory), directory}:
        stderr = stderr.replace(d, "<dir>")
    return stderr.splitlines()


# A sanitizer's or the runtime's report of a fault the program did not catch.
_CRASH = re.compile(r"runtime error:|AddressSanitizer|LeakSanitizer|terminate called|Assertion .* failed")
# The lines a user reads about a value: refusals, warnings and errors.
_REPORT = re.compile(r"^(?:\[WARN\]|\[ERROR\]|Error|FAIL|✗)")


def check_lines(new):
    """The faults of the lines a case adds to the example's own: a crash report, a message of more than
    MAX_LINE characters, a number of more than MAX_DIGITS significant digits. A report goes on over the
    indented lines below it."""
    faults = []
    reported = False
    for line in new:
        if _CRASH.search(line):
            faults.append("crash: " + line[:300])
        reported = bool(_REPORT.match(line)) or (reported and line[:1].isspace())
        if not reported:
            continue
        text = message(line)
        if len(text) > MAX_LINE:
            faults.append("a line of %d characters: %s..." % (len(text), text[:120]))
        numbers = long_numbers(text)
        if numbers:
            faults.append("numbers of more than %d digits %s in: %s" % (MAX_DIGITS, numbers, text[:300]))
    return faults


def check_case(example, baseline, change, with_run):
    """The faults of one case, as a list of texts (empty when it holds)."""
    rc, lines = validate(example, change)
    new = [l for l in lines if l not in baseline]
    if rc not in (0, 1):
        return ["validate-config ended with %d: %s" % (rc, " | ".join(new[-3:]))]
    named = [l for l in new if _REPORT.match(l) and names_key(l, change[1][-1])]
    faults = [] if rc == 1 or named or change[2] in EXTREMES else ["accepted without a word"]
    faults += check_lines(new)
    if with_run:
        faults += check_run(example, change, rc, named)
    return list(dict.fromkeys(faults))


def check_run(example, change, validate_rc, named):
    """A run of the same files refuses what validate-config refuses and warns what it warns, with the same
    lines; a run that succeeds writes only finite numbers. A run that validate-config accepts takes two
    steps; a refused one keeps the example's, as some limits (a moving front's lag) and the values that
    hold them depend on the run's time."""
    with tempfile.TemporaryDirectory() as tmp:
        write_case(example, tmp, change, steps=None if validate_rc == 1 else 2)
        r = run(["--config", example.framework], tmp, threads=1)
        lines = lines_of(r.stderr, tmp)
        if r.returncode not in (0, 2, 3):
            return ["the run ended with %d: %s" % (r.returncode, " | ".join(lines[-3:]))]
        faults = []
        if (validate_rc == 1) != (r.returncode == 2):
            faults.append("validate-config ended with %d, the run with %d" % (validate_rc, r.returncode))
        missing = [l for l in named if l not in lines]
        if missing:
            faults.append("the run lacks the line %r" % missing[0])
        if r.returncode == 0:
            bad = non_finite_files_of(tmp, set(example.docs))
            if bad:
                faults.append("the run ends in success with non-finite numbers in %s" % bad[:3])
        return faults


# Starts far outside the model's range, set by keys whose own values are allowed (a chemical potential,
# a noise amplitude, a susceptibility), some that the example does not read: (example, keys to set,
# "warn" or "refuse", the key the line must name). Where the model still evolves such a start it is
# warned and runs; where it cannot hold it (a concentration the step holds within [0, 1], a time step
# beyond what the start itself allows, a metal content that overflows) it is refused at load.
STARTS = [
    ("grand_potential_spinodal.toml", {"noise_factor": 20.0}, "warn", "noise_factor"),
    ("grand_potential_1d_binary.toml", {"init_type": "step", "mu_left": 50.0}, "warn", "mu_left"),
    ("grand_potential_1d_ternary.toml", {"init_type": "sinusoidal", "mu_A_left": 1e30}, "warn", "mu_A_left"),
    ("grand_potential_twophase.toml", {"chi": 5.0}, "warn", "chi"),
    ("grand_potential_ripening.toml", {"energy_model": "Parabolic", "mu_initial": -0.5}, "warn", "mu_initial"),
    # A mean composition within [0, 1] whose noise reaches past 0: the start is cut there, off its c0.
    ("grand_potential_grain_ch.toml", {"c0": 0.02}, "warn", "c0"),
    ("grand_potential_threephase.toml", {"mu_left": 50.0}, "refuse", "mu_left"),
    # Below the range alone: the start's concentration spans [-4.5, 0.45].
    ("grand_potential_threephase.toml", {"mu_left": -50.0}, "refuse", "mu_left"),
    ("grand_potential_solidification.toml", {"mu_initial": -50.0}, "refuse", "mu_initial"),
    ("grand_potential_pure_metal.toml", {"epsilon": 1e-30}, "refuse", "epsilon"),
    # Values the model's numbers cannot hold: a susceptibility 1/(Va^2 k) that overflows, a start's
    # chemical potential whose square does. Accepted, the run's first step computes NaN from them and no
    # smaller time step helps.
    ("grand_potential_1d_ternary.toml", {"k_A_beta": 5e-324}, "refuse", "k_A_beta"),
    ("grand_potential_1d_ternary.toml", {"k_B_alpha": 1e-200}, "refuse", "k_B_alpha"),
    ("grand_potential_twophase.toml", {"Va": 1e300}, "refuse", "Va"),
    ("grand_potential_1d_ternary.toml", {"init_type": "step", "mu_A_left": 1e300}, "refuse", "mu_A_left"),
    ("grand_potential_1d_ternary.toml", {"init_type": "random", "noise_amplitude": -1e300}, "refuse",
     "noise_amplitude"),
    ("grand_potential_ripening.toml", {"energy_model": "Parabolic", "mu_initial": 1e300}, "refuse", "mu_initial"),
    ("grand_potential_solidification.toml", {"energy_model": "Parabolic", "mu_initial": 1e300}, "refuse",
     "mu_initial"),
    # Numbers whose inverse the step takes: a spacing whose 1/h^2, a time step whose 1/dt, a susceptibility
    # 1/epsilon that overflows. Accepted, the first steps compute NaN from them.
    ("grand_potential_pure_metal.toml", {"Ly": 1e-300}, "refuse", "Ly"),
    ("grand_potential_pure_metal.toml", {"dt": 5e-324}, "refuse", "dt"),
    ("grand_potential_single_oxide.toml", {"epsilon": 5e-324}, "refuse", "epsilon"),
]


# Runs that fail after many steps with an account of several lines, on grids small enough to get there
# quickly: (example, keys to set).
RUN_TIME_FAILURES = [
    # Broad boundaries: where grains meet the model itself runs away; the failure advises an L_ac.
    ("grand_potential_grain_spinodal.toml",
     {"nx": 24, "ny": 24, "Lx": 24.0, "kappa_grain": 100.0, "dt": 0.00225, "num_steps": 8889}),
    # A small eps: the grains leave a junction whose composition left their range; it advises an eps.
    ("grand_potential_grain_spinodal.toml",
     {"nx": 48, "ny": 48, "Lx": 48.0, "gamma": 4.5, "L_ac": 1.0, "eps": 0.004018, "dt": 0.003613}),
]


def write_start(example, keys, directory, steps=None):
    """The example with `keys` set, added to the solver's own table where the example leaves them out."""
    case = example.copy()
    for key, value in keys.items():
        if not case.set_all(key, value):
            own = [n for n in case.docs if n != case.framework]
            if own:
                case.docs[own[0]][key] = value
            else:
                case.docs[case.framework]["app_plugin"][0]["config"][key] = value
    if steps is not None:
        case.set_all("num_steps", steps)
    case.write(directory)


class FloatKeys(unittest.TestCase):
    def test_starts_outside_the_models_range_are_warned_or_refused_by_key(self):
        by_file = {os.path.basename(e.framework): e for e in examples()}
        for file, keys, verdict, key in STARTS:
            with self.subTest(file=file, keys=keys):
                example = by_file[file]
                results = []
                for command in (["validate-config"], []):
                    with tempfile.TemporaryDirectory() as tmp:
                        write_start(example, keys, tmp, steps=2)
                        r = run(command + ["--config", example.framework], tmp, threads=1)
                        results.append((r.returncode, lines_of(r.stderr, tmp)))
                (check_rc, check_lines_), (run_rc, run_lines) = results
                named = [l for l in check_lines_ if _REPORT.match(l) and names_key(l, key)]
                self.assertTrue(named, check_lines_)
                self.assertFalse(check_lines(named), named)
                # A run writes the line validate-config writes (a random start's extremes aside), and
                # neither sends the user after a smaller time step that would not help.
                tail = named[0].rsplit(";", 1)[-1]
                self.assertTrue([l for l in run_lines if l.startswith(named[0][:20]) and l.endswith(tail)],
                                (named[0], run_lines))
                self.assertNotIn("smaller time step", "\n".join(check_lines_ + run_lines))
                if verdict == "refuse":
                    self.assertEqual((check_rc, run_rc), (1, 2), named)
                else:
                    self.assertEqual((check_rc, run_rc), (0, 0), named)
                    self.assertTrue(named[0].startswith("[WARN] The initial "), named)

    def test_run_time_failures_of_several_lines_keep_every_line_short(self):
        by_file = {os.path.basename(e.framework): e for e in examples()}
        for file, keys in RUN_TIME_FAILURES:
            with self.subTest(file=file, keys=keys), tempfile.TemporaryDirectory() as tmp:
                write_start(by_file[file], keys, tmp)
                r = run(["--config", by_file[file].framework], tmp, threads=1)
                lines = lines_of(r.stderr, tmp)
                self.assertEqual(r.returncode, 3, lines)
                at = next(i for i, l in enumerate(lines) if l.startswith("FAIL "))
                self.assertTrue(lines[at + 1].startswith("  "), lines)
                self.assertEqual(check_lines(lines), [])

    def test_every_float_key_at_nan_minus_one_and_extremes(self):
        cases = []
        baselines = {}
        for e in examples():
            rc, lines = validate(e)
            # The examples as this test writes them back load as they are.
            self.assertEqual(rc, 0, (e.framework, lines))
            baselines[e.framework] = set(lines)
            cases += [(e, c) for c in cases_of(e)]
        self.assertGreater(len(cases), 300)
        # Under the sanitizers, which give the same texts ten times slower, a fixed sample of the table.
        sample = int(os.environ.get("TESSALUME_CASE_SAMPLE", "1"))
        cases = cases[::sample]
        def check(i):
            example, change = cases[i]
            return check_case(example, baselines[example.framework], change, i % RUN_EVERY == 0)

        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            results = list(pool.map(check, range(len(cases))))
        failing = []
        for (e, (name, path, value)), faults in zip(cases, results):
            for f in faults:
                failing.append("%s %s = %s: %s" % (e.solver, label(path), value, f))
        if failing:
            self.fail("%d of %d cases fail:\n%s" % (sum(1 for r in results if r), len(cases), "\n".join(failing)))


if __name__ == "__main__":
    unittest.main()
