"""Shared pieces of the physics validation cases: one solver run in a directory of its own, its output
files listed by step, and the least-squares line through measured points. Program runs and file reading
are those of the end-to-end tests (tests/e2e/run_common.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_common import read_rows, read_vti, run, write  # noqa: E402,F401

FRAMEWORK = '[[app_plugin]]\nname = "%s"\n[app_plugin.config]\nconfig_file = "case.toml"\n'


def run_solver(test, workdir, solver, config_text):
    """Writes config_text as the solver's configuration file, runs the program on one entry of `solver`
    in workdir (one worker, as the cases are timed for) and fails the test when the run fails."""
    write(os.path.join(workdir, "case.toml"), config_text)
    write(os.path.join(workdir, "fw.toml"), FRAMEWORK % solver)
    r = run(["--config", "fw.toml"], workdir, threads=1)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def by_step(directory, prefix, suffix):
    """[(step, path)] of the files prefix<digits>suffix in directory, in step order."""
    found = []
    for name in os.listdir(directory):
        if name.startswith(prefix) and name.endswith(suffix):
            digits = name[len(prefix):len(name) - len(suffix)]
            if digits.isdigit():
                found.append((int(digits), os.path.join(directory, name)))
    return sorted(found)


def line_fit(xs, ys):
    """Least-squares line y = slope * x + intercept; returns (slope, intercept, largest |residual|)."""
    n = len(xs)
    mx = sum(xs) / n
    my = sum(ys) / n
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    intercept = my - slope * mx
    worst = max(abs(y - (slope * x + intercept)) for x, y in zip(xs, ys))
    return slope, intercept, worst


def bisect(f, lo, hi, iterations=200):
    """A root of f in [lo, hi], where f changes sign."""
    flo = f(lo)
    for _ in range(iterations):
        mid = 0.5 * (lo + hi)
        fmid = f(mid)
        if (fmid > 0) == (flo > 0):
            lo, flo = mid, fmid
        else:
            hi = mid
    return 0.5 * (lo + hi)
