"""What every solver's output directory must withstand: links planted at its output names, a run
killed while it writes, and a second run into a directory in use.

Each solver runs from its shipped example with a few keys changed (grid, steps, intervals, output
directory). SOLVERS lists them all. Every kill and every pause waits for the event it needs (a
temporary file of the run, or its lock held) by polling with a deadline, and a case whose event never
comes fails."""
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import BIN, SOURCE, read_bytes  # noqa: E402

import vtk  # noqa: E402

vtk.vtkObject.GlobalWarningDisplayOff()

TEMP_PREFIX = ".tessalume-tmp-"
LOCK_NAME = ".tessalume-lock"
IN_USE = "Output directory '%s' is in use by another run"

INLINE = {"grid": "app_plugin.config.grid", "time": "app_plugin.config.time", "out": "app_plugin.config",
          "dir": "output_directory", "interval": "output_interval", "stats": "stats_interval"}
IN_FILE = {"grid": "grid", "time": "time", "out": "output", "dir": "directory", "interval": "interval",
           "stats": "stats_interval"}


class Solver:
    """One row: the example (framework file and the file holding the solver's keys), its key layout,
    how much larger the grid of the kill case is (so that its files take a while to write) and how many
    steps that run is given (far more than it lives; fewer where the run's time bounds its step)."""

    def __init__(self, name, example, keys, config=None, scale=3, stats=True, seeded=True, dims=("nx", "ny"),
                 kill_steps=100000):
        self.name, self.example, self.keys = name, example, keys
        self.config = config or example
        self.scale, self.stats, self.seeded, self.dims = scale, stats, seeded, dims
        self.kill_steps = kill_steps


SOLVERS = [
    Solver("grain_growth", "grain_growth.toml", INLINE, stats=False, scale=3),
    Solver("grain_growth_remapped", "grain_growth_remapped.toml", INLINE, stats=False, scale=3),
    Solver("grand_potential_spinodal", "grand_potential_spinodal.toml", INLINE, seeded=False),
    Solver("grand_potential_twophase", "grand_potential_twophase.toml", INLINE, stats=False, scale=2,
           dims=("nx", "ny", "nz")),
    Solver("grand_potential_threephase", "grand_potential_threephase.toml", IN_FILE),
    # The crystal's front would cross the grid within 100000 steps, beyond what its step holds it to.
    Solver("grand_potential_solidification", "grand_potential_solidification.toml", INLINE, kill_steps=1000),
    Solver("grand_potential_ripening", "grand_potential_ripening.toml", INLINE),
    Solver("grand_potential_grain_ch", "grand_potential_grain_ch.toml", INLINE),
    Solver("grand_potential_grain_spinodal", "grand_potential_grain_spinodal.toml", INLINE),
    Solver("grand_potential_oxidation", "grand_potential_oxidation.toml", IN_FILE,
           config="grand_potential_oxidation.config.toml", scale=6),
    Solver("grand_potential_pure_metal", "grand_potential_pure_metal.toml", IN_FILE,
           config="grand_potential_pure_metal.config.toml", scale=8),
    Solver("grand_potential_single_oxide", "grand_potential_single_oxide.toml", IN_FILE,
           config="grand_potential_single_oxide.config.toml", scale=6),
    Solver("grand_potential_1d_binary", "grand_potential_1d_binary.toml", INLINE, scale=500, dims=("nx",)),
    Solver("grand_potential_1d_ternary", "grand_potential_1d_ternary.toml", INLINE, scale=500,
           dims=("nx",)),
]


# ---------------------------------------------------------------------------------------------------------
# Configurations


def section_span(lines, section):
    """Index range of the lines of `[section]` (after its header up to the next header)."""
    start = None
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("["):
            if start is not None:
                return start, i
            if s == "[%s]" % section:
                start = i + 1
    if start is None:
        raise KeyError(section)
    return start, len(lines)


def get_key(text, section, key):
    lines = text.split("\n")
    lo, hi = section_span(lines, section)
    for line in lines[lo:hi]:
        m = re.match(r"\s*%s\s*=\s*([^#]*)" % re.escape(key), line)
        if m:
            return m.group(1).strip()
    return None


def set_key(text, section, key, value):
    """The text with `key = value` in `[section]`, replacing the key's line or added after the header."""
    lines = text.split("\n")
    lo, hi = section_span(lines, section)
    for i in range(lo, hi):
        if re.match(r"\s*%s\s*=" % re.escape(key), lines[i]):
            lines[i] = "%s = %s" % (key, value)
            return "\n".join(lines)
    lines.insert(lo, "%s = %s" % (key, value))
    return "\n".join(lines)


def prepare(solver, work, out_dir="out", steps=None, interval=None, stats=None, scale=1):
    """Copies the solver's example into `work` (examples/...) with the changed keys; returns the
    framework file's relative name."""
    os.makedirs(os.path.join(work, "examples"), exist_ok=True)
    k = solver.keys
    texts = {}
    for name in {solver.example, solver.config}:
        with open(os.path.join(SOURCE, "examples", name)) as f:
            texts[name] = f.read()
    c = texts[solver.config]
    c = set_key(c, k["out"], k["dir"], '"%s"' % out_dir)
    if steps is not None:
        c = set_key(c, k["time"], "num_steps", str(steps))
    if interval is not None:
        c = set_key(c, k["out"], k["interval"], str(interval))
    if stats is not None and solver.stats:
        c = set_key(c, k["out"], k["stats"], str(stats))
    if scale != 1:
        for dim, length in (("nx", "Lx"), ("ny", "Ly"), ("nz", "Lz")):
            if dim not in solver.dims:
                continue
            n = int(get_key(c, k["grid"], dim))
            c = set_key(c, k["grid"], dim, str(n * scale))
            # A length may stand beside the grid table (the spinodal entry's Ly); the spacings stay as the
            # example has them, and so does the time step's limit.
            table = k["grid"] if get_key(c, k["grid"], length) is not None else k["out"]
            size = get_key(c, table, length)
            if size is not None:
                c = set_key(c, table, length, repr(float(size) * scale))
    texts[solver.config] = c
    for name, text in texts.items():
        with open(os.path.join(work, "examples", name), "w") as f:
            f.write(text)
    return "examples/" + solver.example


def start(work, fw, log=None):
    """The program on the framework file `fw`; its output goes to `log` (a file) when given, else to
    pipes read by communicate()."""
    out = log if log is not None else subprocess.PIPE
    return subprocess.Popen([BIN, "--config", fw], cwd=work, stdout=out,
                            stderr=subprocess.STDOUT if log is not None else subprocess.PIPE, text=True)


def run(work, fw):
    p = start(work, fw)
    out, err = p.communicate(timeout=600)
    return p.returncode, out + err


def log_text(log):
    log.flush()
    log.seek(0)
    return log.read()


# How long a run may take to reach the event a case waits for (startup included, sanitizer builds and
# a busy machine counted), and how often the event is looked for.
EVENT_DEADLINE = 180.0
POLL_SECONDS = 0.0005


def wait_for(p, what, ready):
    """Polls ready() until it holds while the run `p` goes on; why it never held (None when it did):
    the run ended first, or the deadline passed."""
    deadline = time.monotonic() + EVENT_DEADLINE
    while not ready():
        if p.poll() is not None:
            return "the run ended (exit %d) before %s" % (p.returncode, what)
        if time.monotonic() > deadline:
            return "no %s within %.0f s" % (what, EVENT_DEADLINE)
        time.sleep(POLL_SECONDS)
    return None


def lock_held_by(pid, lock):
    """Whether the process `pid` holds the advisory lock of the file `lock` (from /proc/locks)."""
    try:
        st = os.stat(lock)
        with open("/proc/locks") as f:
            table = f.read()
    except OSError:
        return False
    device = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[4] == str(pid) and fields[5] == device:
            return True
    return False


def files_of(directory):
    """Every entry of the directory (not below it), as {name: bytes} for files."""
    return {n: read_bytes(os.path.join(directory, n)) for n in sorted(os.listdir(directory))
            if os.path.isfile(os.path.join(directory, n))}


# ---------------------------------------------------------------------------------------------------------
# Reading files back whole


def vti_problem(path):
    """Why a snapshot does not read back whole with VTK's XML reader (None when it does)."""
    errors = []
    reader = vtk.vtkXMLImageDataReader()
    reader.AddObserver("ErrorEvent", lambda *a: errors.append("error"))
    reader.SetFileName(path)
    reader.Update()
    if errors or reader.GetErrorCode() != 0:
        return "reader error"
    image = reader.GetOutput()
    points = image.GetNumberOfPoints()
    pd = image.GetPointData()
    if points == 0 or pd.GetNumberOfArrays() == 0:
        return "no points or arrays"
    for i in range(pd.GetNumberOfArrays()):
        if pd.GetArray(i).GetNumberOfTuples() != points:
            return "array %s cut short" % pd.GetArrayName(i)
    with open(path, "rb") as f:
        if not f.read().endswith(b"</VTKFile>\n"):
            return "no closing tag"
    return None


def csv_problem(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        return "last row cut off"
    lines = data.decode().split("\n")[:-1]
    widths = {len(line.split(",")) for line in lines}
    if len(widths) != 1:
        return "rows of different widths %s" % sorted(widths)
    return None


def file_problem(path):
    name = os.path.basename(path)
    if name.endswith(".vti"):
        return vti_problem(path)
    if name.endswith(".csv"):
        return csv_problem(path)
    if name.endswith(".json"):
        try:
            with open(path) as f:
                json.load(f)
        except ValueError as e:
            return "JSON: %s" % e
        return None
    with open(path, "rb") as f:
        return None if f.read().endswith(b"\n") else "text cut off"


def tail_problem(path):
    """Why a file does not end as a whole one of its kind does (None when it does): the quick check."""
    name = os.path.basename(path)
    if name.endswith(".json"):
        return file_problem(path)
    want = b"</VTKFile>\n" if name.endswith(".vti") else b"\n"
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - len(want)))
        return None if f.read() == want else "cut off"


def killed_run_problems(out):
    """The files a killed run left in `out` that are not whole. Every file ends as a whole one does;
    the files written last of each kind, the only ones a kill can have cut short, are also read back
    whole (snapshots with VTK's reader). Timestamps are coarse, so all files sharing the latest one of
    their kind count as written last."""
    files = {}
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if not name.startswith(TEMP_PREFIX) and name != LOCK_NAME and os.path.isfile(path):
            files[name] = (os.path.splitext(name)[1], os.stat(path).st_mtime_ns)
    latest = {}
    for kind, mtime in files.values():
        latest[kind] = max(latest.get(kind, mtime), mtime)
    problems = []
    for name in sorted(files):
        kind, mtime = files[name]
        path = os.path.join(out, name)
        why = tail_problem(path) or (file_problem(path) if mtime == latest[kind] else None)
        if why:
            problems.append("%s: %s" % (name, why))
    return problems


def temporaries(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX))


# ---------------------------------------------------------------------------------------------------------
# Checks: each returns the problems it found for one solver (an empty list when all holds). They run
# for several solvers at once; the test then reports each solver in a subTest of its own.


def check_planted_links(s):
    """Links planted at every name a run writes, symbolic or hard, to a file outside the directory:
    the file keeps its bytes, and every name ends as a file of the run's own. A run alone gives the
    names and, where the start is seeded, the bytes: a statistics file under a hard link holds the
    linked file's lines (only comments here, so no earlier rows) followed by the run's rows, unless the
    solver removes its own files first."""
    with tempfile.TemporaryDirectory() as alone:
        # The names a run writes, from a run into an empty directory.
        fw = prepare(s, alone, steps=10, interval=5, stats=5)
        rc, log = run(alone, fw)
        if rc != 0:
            return ["the run alone failed: " + log]
        want = files_of(os.path.join(alone, "out"))
    if not want:
        return ["the run alone wrote nothing"]
    problems = []
    for kind, plant, kept in (("symbolic", os.symlink, b"keep me\n"), ("hard", os.link, b"# keep me\n")):
        with tempfile.TemporaryDirectory() as work:
            fw = prepare(s, work, steps=10, interval=5, stats=5)
            out = os.path.join(work, "out")
            os.makedirs(out)
            outside = os.path.join(work, "precious.txt")
            with open(outside, "wb") as f:
                f.write(kept)
            for name in list(want) + [LOCK_NAME]:
                plant(outside, os.path.join(out, name))
            rc, log = run(work, fw)
            if rc != 0:
                problems.append("the run with %s links failed: %s" % (kind, log))
                continue
            if read_bytes(outside) != kept:
                problems.append("the file %s links point to was written" % kind)
            if os.stat(outside).st_nlink != 1:
                problems.append("an output name still leads to the file %s links point to" % kind)
            problems += ["%s is still a link" % n for n in want if os.path.islink(os.path.join(out, n))]
            got = files_of(out)
            if sorted(got) != sorted(want):
                problems.append("files %s, a run alone writes %s" % (sorted(got), sorted(want)))
                continue
            for n in want:
                expected = want[n]
                if kind == "hard" and n.endswith("_statistics.csv") and s.name not in EMPTYING:
                    expected = kept + expected.split(b"\n", 1)[1]  # the file's lines, then the run's rows
                    if not got[n].startswith(kept) or got[n].count(b"\n") != expected.count(b"\n"):
                        problems.append("%s under hard links does not hold the file's lines and the run's rows" % n)
                if s.seeded and got[n] != expected:
                    problems.append("%s under %s links differs from a run alone" % (n, kind))
    return problems


# Where the kills land: as a temporary file of the run appears once this many of its files are whole
# (the first file it writes, and files written further on).
KILL_POINTS = (0, 1, 2, 4)


def own_temporaries(names, pid):
    return [n for n in names if n.startswith(TEMP_PREFIX) and (".%d." % pid) in n]


def writing_after(out, pid, whole):
    """The event of a kill: a temporary file of the run `pid` exists in `out` while `whole` or more of
    its files are whole. A run empties its files before it writes any, so the whole files then present
    are its own."""
    def ready():
        try:
            names = os.listdir(out)
        except FileNotFoundError:
            return False
        if not own_temporaries(names, pid):
            return False
        return sum(1 for n in names if not n.startswith(TEMP_PREFIX) and n != LOCK_NAME) >= whole
    return ready


def check_killed_runs(s):
    problems = []
    with tempfile.TemporaryDirectory() as work:
        fw = prepare(s, work, steps=s.kill_steps, interval=1, stats=1, scale=s.scale)
        out = os.path.join(work, "out")
        for whole in KILL_POINTS:
            with tempfile.TemporaryFile("w+") as log:
                p = start(work, fw, log)
                why = wait_for(p, "temporary file after %d whole files" % whole, writing_after(out, p.pid, whole))
                p.send_signal(signal.SIGKILL)
                p.wait()
                if why:
                    problems.append("kill after %d whole files: %s\n%s" % (whole, why, log_text(log)[-2000:]))
                    continue
            problems += ["after a kill after %d whole files, %s" % (whole, p) for p in killed_run_problems(out)]
        # The next run into the directory: no temporary file and no lock file stay.
        fw = prepare(s, work, steps=4, interval=2, stats=2)
        rc, log = run(work, fw)
        if rc != 0:
            return problems + ["the run after the kills failed: " + log]
        left = temporaries(out) + ([LOCK_NAME] if os.path.exists(os.path.join(out, LOCK_NAME)) else [])
        if left:
            problems.append("left after the next run: %s" % left)
    return problems


# A first run that lasts this long and ends without its lock ever seen held does not take it.
LOCK_UNSEEN_SECONDS = 30.0


def finish(p, seconds=EVENT_DEADLINE):
    """Waits for the run `p` to end; one still going after `seconds` is killed. Why it did not end on
    its own (None when it did)."""
    try:
        p.wait(timeout=seconds)
        return None
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return "still running %.0f s later, killed" % seconds


def check_second_run(s):
    """The second run starts while the first holds the directory, the first paused (SIGSTOP) from the
    moment its lock is held until the second has ended, so the two always overlap. A first run too
    short for its lock to be seen runs again ten times longer: a 1-D run holds its lock for a few
    milliseconds at a thousand steps, which a poller that a busy machine keeps waiting can miss, while a
    run that lasts half a minute without its lock ever seen has none to see. Beyond ten thousand steps
    the run is tried again at that length rather than made longer still: a run that a loaded sanitizer
    build takes minutes over tells nothing a shorter one does not, and is stopped, never waited on."""
    for steps in (10, 100, 1000, 10 ** 4, 10 ** 4, 10 ** 4, 10 ** 5):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as alone:
            fw = prepare(s, work, steps=steps, interval=steps // 2, stats=steps // 2)
            out = os.path.join(work, "out")
            lock = os.path.join(out, LOCK_NAME)
            with tempfile.TemporaryFile("w+") as log:
                started = time.monotonic()
                first = start(work, fw, log)
                why = wait_for(first, "lock held", lambda: lock_held_by(first.pid, lock))
                if why is None:
                    first.send_signal(signal.SIGSTOP)
                    if not lock_held_by(first.pid, lock):
                        why = "the first run let its lock go before it was paused"
                if why:
                    first.send_signal(signal.SIGCONT)
                    unfinished = finish(first)
                    if unfinished:
                        return ["the first run: " + why + "; " + unfinished + "\n" + log_text(log)[-2000:]]
                    if first.returncode == 0 and time.monotonic() - started < LOCK_UNSEEN_SECONDS:
                        continue  # ended before its lock was seen: a longer run
                    return ["the first run: " + why + "\n" + log_text(log)[-2000:]]
                try:
                    second = start(work, fw)
                    out2, err2 = second.communicate(timeout=600)
                finally:
                    first.send_signal(signal.SIGCONT)
                unfinished = finish(first)
                if unfinished:
                    return ["the first run, resumed: " + unfinished + "\n" + log_text(log)[-2000:]]
                if first.returncode != 0:
                    return ["the first run failed: " + log_text(log)]
            problems = []
            if second.returncode != 3 or (IN_USE % "out") not in err2:
                problems.append("the second run gave %d: %s" % (second.returncode, out2 + err2))
            if os.path.exists(lock):
                problems.append("the lock file stays after the run")
            fw = prepare(s, alone, steps=steps, interval=steps // 2, stats=steps // 2)
            rc, log = run(alone, fw)
            if rc != 0:
                return problems + ["the run alone failed: " + log]
            got, want = files_of(out), files_of(os.path.join(alone, "out"))
            if sorted(got) != sorted(want):
                problems.append("files %s, a run alone writes %s" % (sorted(got), sorted(want)))
            elif s.seeded:
                problems += ["%s differs from a run alone" % n for n in want if got[n] != want[n]]
            return problems
    return ["the first run always ended before its lock was seen held"]


# Solvers that remove their own files of an earlier run before they write; the others append statistics.
EMPTYING = {"grand_potential_threephase", "grand_potential_solidification", "grand_potential_ripening"}
APPENDING_TO_ROWS = re.compile(r"^\[WARN\] '(.*)' already holds rows of an earlier run; this run's rows are "
                               r"appended after them \(remove the file to start afresh\)$", re.M)


def check_rerun(s):
    """Two runs into one directory: the second, appending to rows already there, says so in one line
    naming each such file; the first, and a solver that empties its own files, say nothing."""
    problems = []
    with tempfile.TemporaryDirectory() as work:
        fw = prepare(s, work, steps=10, interval=5, stats=5)
        expected = []
        for attempt in ("first", "second"):
            rc, log = run(work, fw)
            if rc != 0:
                return ["the %s run failed: %s" % (attempt, log)]
            named = APPENDING_TO_ROWS.findall(log)
            if named != expected:
                problems.append("the %s run warned of %s: %s" % (attempt, named, log))
            stats = sorted(n for n in os.listdir(os.path.join(work, "out")) if n.endswith("_statistics.csv"))
            expected = [] if s.name in EMPTYING else ["out/" + n for n in stats]
        if s.stats and s.name not in EMPTYING and not expected:
            problems.append("no statistics file was written")
    return problems


def check_file_size_limit(s):
    """Under a file size limit (ulimit -f) the write that passes it fails with "File too large" and
    the run ends with its files whole, no temporary and no lock left."""
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # as a shell leaves it

    with tempfile.TemporaryDirectory() as work:
        fw = prepare(s, work, steps=400, interval=1, stats=1, scale=s.scale)
        p = subprocess.Popen([BIN, "--config", fw], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=limited)
        out, err = p.communicate(timeout=600)
        problems = []
        if p.returncode != 3 or "File too large" not in out + err:
            problems.append("exit %d: %s" % (p.returncode, (out + err)[-2000:]))
        outdir = os.path.join(work, "out")
        left = temporaries(outdir) + ([LOCK_NAME] if os.path.exists(os.path.join(outdir, LOCK_NAME)) else [])
        if left:
            problems.append("left behind: %s" % left)
        problems += killed_run_problems(outdir)
        return problems


def for_each_solver(test, check):
    """check(solver) for every row at once (a few solvers at a time), each reported in its subTest."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = dict(zip((s.name for s in SOLVERS), pool.map(check, SOLVERS)))
    for s in SOLVERS:
        with test.subTest(solver=s.name):
            test.assertEqual(results[s.name], [])


class OutputSafety(unittest.TestCase):
    def test_links_at_every_output_name_are_replaced_never_followed(self):
        for_each_solver(self, check_planted_links)

    def test_killed_run_leaves_only_whole_files_and_the_next_run_clears_temporaries(self):
        for_each_solver(self, check_killed_runs)

    def test_second_run_into_a_directory_in_use_fails_and_changes_nothing(self):
        for_each_solver(self, check_second_run)

    def test_a_rerun_into_a_used_directory_says_so_in_one_line(self):
        for_each_solver(self, check_rerun)

    def test_a_file_size_limit_ends_the_run_cleanly_with_file_too_large(self):
        for_each_solver(self, check_file_size_limit)

    def test_the_progress_file_is_never_written_through_a_link(self):
        with tempfile.TemporaryDirectory() as work:
            fw = prepare(SOLVERS[2], work, steps=10, interval=5, stats=5)
            outside = os.path.join(work, "precious.txt")
            with open(outside, "w") as f:
                f.write("keep me\n")
            os.symlink(outside, os.path.join(work, "progress.jsonl"))
            p = subprocess.run([BIN, "--config", fw, "--output-format", "jsonl", "--progress-file", "progress.jsonl"],
                               cwd=work, capture_output=True, text=True, timeout=600)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("Could not open progress file 'progress.jsonl' (it is a symbolic link", p.stderr)
            with open(outside) as f:
                self.assertEqual(f.read(), "keep me\n")
            self.assertTrue(os.path.islink(os.path.join(work, "progress.jsonl")))

    def test_the_progress_file_is_never_a_file_the_run_reads_or_writes(self):
        # Events appended to a configuration would leave it no TOML file for the next run; an output under
        # the progress file's name would replace it, or copy its events among the statistics rows.
        spinodal = SOLVERS[2]
        own_file = next(s for s in SOLVERS if s.config != s.example)
        cases = [
            (spinodal, lambda fw: fw, 0, "Could not open progress file '{pf}' (it is the configuration file '{pf}' "
             "of this run); progress events go to standard output only"),
            (own_file, lambda fw: os.path.join("examples", own_file.config), 0,
             "Could not open progress file '{pf}' (it is the configuration file '{pf}' of this run)"),
            (spinodal, lambda fw: os.path.join("out", "spinodal_statistics.csv"), 3,
             "'out/spinodal_statistics.csv' is the progress file of this run (--progress-file); give the progress "
             "file a name of its own"),
        ]
        for solver, progress_file, code, message in cases:
            with self.subTest(solver=solver.name, code=code), tempfile.TemporaryDirectory() as work:
                fw = prepare(solver, work, steps=10, interval=5, stats=5)
                pf = progress_file(fw)
                if code:  # an earlier run's statistics at the name
                    first = subprocess.run([BIN, "--config", fw], cwd=work, capture_output=True, text=True, timeout=600)
                    self.assertEqual(first.returncode, 0, first.stderr)
                with open(os.path.join(work, pf), "rb") as f:
                    before = f.read()
                p = subprocess.run([BIN, "--config", fw, "--output-format", "jsonl", "--progress-file", pf],
                                   cwd=work, capture_output=True, text=True, timeout=600)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(message.format(pf=pf), p.stderr)
                with open(os.path.join(work, pf), "rb") as f:
                    after = f.read()
                if code == 0:
                    self.assertEqual(after, before)
                else:  # the earlier rows stay whole, followed only by the events the user asked for
                    self.assertTrue(after.startswith(before))
                    self.assertTrue(all(line.startswith(b"{") for line in after[len(before):].splitlines()))

if __name__ == "__main__":
    unittest.main()
