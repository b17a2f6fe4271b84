"""Shared pieces of the end-to-end tests of the solvers: the program run as a user starts it, its
JSON-line events, files written and read back (snapshots with VTK's own XML reader, statistics), and
the check of refused configurations."""
import csv
import json
import os
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TESSALUME_BIN", "tessalume")
SOURCE = os.environ.get("TESSALUME_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def run(args, cwd, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return subprocess.run([BIN] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=1200)


def sanitized_build():
    """Whether the program under test is the AddressSanitizer build."""
    cache = os.path.join(os.environ.get("TESSALUME_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "TESSALUME_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


# Step counts and step intervals of an example's configuration files.
_STEP_KEY = r"^(\s*(?:num_steps|\w*interval)\s*=\s*)([0-9]+)"


def example(name, tmp):
    """Copies examples/{name}.toml, and the configuration file it names, into tmp/examples and returns
    (the framework file to run from tmp, the factor its steps were divided by). The Release build runs
    the example as shipped (factor 1). The sanitizer build makes every step tens of times slower, so
    there the copy runs the same code paths (snapshots, statistics, remapping) on fewer steps: the step
    count and every step interval are divided by the largest of 10, 5 and 2 that divides every interval
    (the step count rounded up). A snapshot of step s of the shipped run is then that of step s // factor."""
    import math
    import re
    examples = os.path.join(tmp, "examples")
    os.makedirs(examples, exist_ok=True)
    framework = os.path.join(SOURCE, "examples", name + ".toml")
    with open(framework, encoding="utf-8") as f:
        texts = {name + ".toml": f.read()}
    for named in re.findall(r'config_file\s*=\s*"examples/([^"]+)"', texts[name + ".toml"]):
        with open(os.path.join(SOURCE, "examples", named), encoding="utf-8") as f:
            texts[named] = f.read()
    factor = 1
    if sanitized_build():
        intervals = [int(m.group(2)) for t in texts.values() for m in re.finditer(_STEP_KEY, t, re.M)
                     if "num_steps" not in m.group(1)]
        factor = next((k for k in (10, 5, 2) if all(v % k == 0 for v in intervals)), 1)

    def shorten(m):
        value = int(m.group(2))
        return m.group(1) + str(math.ceil(value / factor) if "num_steps" in m.group(1) else value // factor)

    for file_name, text in texts.items():
        write(os.path.join(examples, file_name), re.sub(_STEP_KEY, shorten, text, flags=re.M))
    return os.path.join("examples", name + ".toml"), factor


def run_example(test, name, tmp, threads=None):
    """Runs the example examples/{name}.toml from a copy in tmp (see example) as a user runs it and
    expects it to succeed. Returns (its output directory tmp/output/{name}, the factor its steps were
    divided by)."""
    config, factor = example(name, tmp)
    r = run(["--config", config], tmp, threads)
    test.assertEqual(r.returncode, 0, r.stderr)
    test.assertIn("OK " + name + ": Completed successfully", r.stderr)
    return os.path.join(tmp, "output", name), factor


class TempDirCase(unittest.TestCase):
    """A test with a directory of its own, self.dir, empty when the test starts and removed after it;
    run_bin runs the program there and gives its exit code, standard output and standard error."""

    RUN_TIMEOUT = 600

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        write(os.path.join(self.dir, name), text)

    def run_bin(self, *args):
        p = subprocess.run([BIN, *args], cwd=self.dir, capture_output=True, timeout=self.RUN_TIMEOUT)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def entry_files(solver, road, body, grid, dt):
    """The framework file of one two-step entry of `solver` whose own keys `body` stand on `road`
    ("inline" in the entry, else in a config_file of its own), with its grid and time tables."""
    head = "[[app_plugin]]\nname = \"%s\"\n[app_plugin.config]\n" % solver
    if road == "inline":
        text = "%s%s\noutput_directory = \"out\"\n[app_plugin.config.grid]\n%s\n[app_plugin.config.time]\n" \
               "dt = %s\nnum_steps = 2\n" % (head, body, grid, dt)
        return {"fw.toml": text}
    solver_file = "%s\n[grid]\n%s\n[time]\ndt = %s\nnum_steps = 2\n" % (body, grid, dt)
    return {"fw.toml": head + "config_file = \"solver.toml\"\n", "solver.toml": solver_file}


def file_entry(solver, text, name="solver.toml"):
    """The files of one entry of `solver` that reads its configuration from the file `name` holding
    `text`: {"fw.toml": framework file, name: text}."""
    return {"fw.toml": '[[app_plugin]]\nname = "%s"\nconfig = { config_file = "%s" }\n' % (solver, name), name: text}


def write_files(directory, files):
    """Writes `files` ({relative name: text}) into `directory`, making the folders they need."""
    for name, text in files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, text)


def events_of(stdout):
    """The JSON-line events of a run's standard output."""
    return [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def dir_bytes(path):
    """Every file of a directory by name, as bytes."""
    return {n: read_bytes(os.path.join(path, n)) for n in sorted(os.listdir(path))}


def read_vti(path, types=False):
    """The image and its point arrays by name: the values, or (type name, values) with types=True."""
    import vtk  # only the tests that read snapshots need it

    reader = vtk.vtkXMLImageDataReader()
    reader.SetFileName(path)
    reader.Update()
    image = reader.GetOutput()
    pd = image.GetPointData()
    arrays = {}
    for i in range(pd.GetNumberOfArrays()):
        a = pd.GetArray(i)
        values = [a.GetTuple1(k) for k in range(a.GetNumberOfTuples())]
        arrays[pd.GetArrayName(i)] = (a.GetDataTypeAsString(), values) if types else values
    return image, arrays


def stat_rows(path):
    """The header line and the rows split at commas."""
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[0], [line.split(",") for line in lines[1:]]


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def check_load_failures(test, solver, cases, no_cases_dir=True):
    """Each (entry, message): a framework file of one `solver` entry with the entry's text fails to
    load with exit code 2, the loading warning and the message (and, with no_cases_dir, leaves no
    .cases directory)."""
    for entry, message in cases:
        with test.subTest(entry=entry), tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "fw.toml"), '[[app_plugin]]\nname = "%s"\n%s\n' % (solver, entry))
            r = run(["-c", "fw.toml"], tmp)
            test.assertEqual(r.returncode, 2, r.stderr)
            test.assertIn("[WARN] Failed to load plugin '%s': " % solver, r.stderr)
            test.assertIn(message, r.stderr)
            if no_cases_dir:
                test.assertFalse(os.path.exists(os.path.join(tmp, ".cases")))


UNSTABLE = "Simulation became unstable at step "


def non_finite_files(directory):
    """Files below a directory whose text holds a non-finite number (nan, inf), as a sorted list."""
    import re
    bad = re.compile(r"(?<![A-Za-z_])[-+]?(nan|NaN|inf|Inf|infinity|Infinity)(?![A-Za-z_])")
    found = []
    for root, _, files in os.walk(directory):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                text = fh.read().decode("utf-8", "replace")
            if bad.search(text):
                found.append(os.path.relpath(p, directory))
    return sorted(found)


def run_text(tmp, framework, threads=None):
    """Writes `framework` as the framework file tmp/fw.toml and runs the program on it there."""
    write(os.path.join(tmp, "fw.toml"), framework)
    return run(["-c", "fw.toml"], tmp, threads)


def check_same_files_for_threads(test, start, count, threads=(1, 4)):
    """For each worker count n of `threads`, start(tmp, n) runs the program in a new directory tmp: every
    run succeeds and leaves `count` files in tmp/out, the same bytes for every worker count."""
    outputs = []
    for n in threads:
        with tempfile.TemporaryDirectory() as tmp:
            r = start(tmp, n)
            test.assertEqual(r.returncode, 0, r.stderr)
            outputs.append(dir_bytes(os.path.join(tmp, "out")))
    test.assertEqual(len(outputs[0]), count)
    for other in outputs[1:]:
        test.assertEqual(outputs[0], other)


def run_framework(files, threads=None):
    """Writes `files` ({relative name: text}; "fw.toml" is the framework file) into a new directory
    and runs the program on fw.toml there. Returns (completed process, directory object); the caller
    keeps the directory object alive while it looks at the files."""
    tmp = tempfile.TemporaryDirectory()
    write_files(tmp.name, files)
    return run(["-c", "fw.toml"], tmp.name, threads), tmp


def check_runs(test, files):
    """The program runs `files` (as run_framework takes them) to success."""
    r, tmp = run_framework(files)
    with tmp:
        test.assertEqual(r.returncode, 0, r.stderr)


def written_files(directory, inputs):
    """Every file below `directory` that is not one of the input files, as sorted relative names."""
    found = []
    for root, _, files in os.walk(directory):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), directory)
            if rel not in inputs:
                found.append(rel)
    return sorted(found)


def check_refused_at_load(test, solver, files, key):
    """The framework files load with a refusal of `solver` that names `key` (a text, or texts that follow
    one another in the line): exit code 2, the loading warning, and no file written."""
    r, tmp = run_framework(files)
    with tmp:
        test.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        warn = "[WARN] Failed to load plugin '%s': " % solver
        test.assertIn(warn, r.stderr)
        line = [l for l in r.stderr.splitlines() if l.startswith(warn)][0]
        # A tuple of texts: each follows the one before it in the line.
        at = 0
        for part in (key,) if isinstance(key, str) else key:
            test.assertIn(part, line[at:])
            at = line.index(part, at) + len(part)
        test.assertEqual(written_files(tmp.name, files), [])


def check_unstable_run(test, solver, files):
    """The run of `solver` blows up: it fails (exit 3) with the unstable-run text on its FAIL line, and
    no file it wrote holds a non-finite number. The line ends saying that whether a smaller dt holds the
    run is not known, or, where the load warned that dt lies beyond an estimated limit, with that warning
    and its advice."""
    r, tmp = run_framework(files)
    with tmp:
        test.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        fail = [l for l in r.stderr.splitlines() if l.startswith("FAIL %s: " % solver)]
        test.assertEqual(len(fail), 1, r.stderr)
        test.assertIn(UNSTABLE, fail[0])
        warned = [l[len("[WARN] Time step "):] for l in r.stderr.splitlines()
                  if l.startswith("[WARN] Time step ") and " the estimated " in l]
        close = "; the load warned that " if warned else "; whether a smaller dt holds it is not known"
        test.assertIn(close, fail[0])
        if warned:
            test.assertIn(fail[0][fail[0].index(close) + len(close):], warned)
        test.assertEqual(non_finite_files_of(tmp.name, files), [])


def non_finite_files_of(directory, inputs):
    return [f for f in non_finite_files(directory) if f not in inputs]
