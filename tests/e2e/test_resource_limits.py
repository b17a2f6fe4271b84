"""Runs at the edge of what the numbers, the machine and the process allow, as a user meets them:
statistics that overflow while the fields stay finite fail the run naming the quantity; a grid whose
arrays cannot be held is refused at load by every solver before anything is allocated or written; a
pool that cannot start its threads runs with those it has; a grain count far beyond what the grid shows
runs at the cost of the grains present."""
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import BIN, SOURCE, UNSTABLE, dir_bytes, non_finite_files, sanitized_build, stat_rows  # noqa: E402

EXAMPLES = os.path.join(SOURCE, "examples")


def example_case(tmp, example, keys=None, grid=None, steps=None, interval=None):
    """Copies examples/{example}.toml (and the configuration file it names) into `tmp` with its output
    directory set to "out" and, where given: top-level `keys` ({key: TOML text}) set in the file that
    holds the model, the grid's nx, ny (and nz) replaced by `grid`, num_steps by `steps`, and every
    output interval by `interval`."""
    def read(name):
        with open(os.path.join(EXAMPLES, name)) as f:
            return f.read()

    fw = read(example + ".toml")
    named = re.search(r'config_file = "examples/([^"]+)"', fw)
    config = None
    if named and named.group(1) != example + ".toml":
        config = read(named.group(1))
    fw = re.sub(r'config_file = "examples/([^"]+)"', r'config_file = "\1"', fw)

    def change(text, model):
        text = re.sub(r'(?m)^(output_)?directory = "[^"]*"', lambda m: m.group(0).split("=")[0] + '= "out"', text)
        if grid is not None:
            for axis, value in zip(("nx", "ny", "nz"), grid):
                text = re.sub(r"(?m)^%s = \d+" % axis, "%s = %d" % (axis, value), text)
        if grid is not None:
            # A far finer grid needs a far shorter time step.
            text = re.sub(r"(?m)^dt = [0-9.eE+-]+", "dt = 1e-12", text)
        if steps is not None:
            text = re.sub(r"(?m)^num_steps = \d+", "num_steps = %d" % steps, text)
        if interval is not None:
            text = re.sub(r"(?m)^(output_interval|interval|stats_interval) = \d+", r"\1 = %d" % interval, text)
        for key, value in (keys or {}).items() if model else ():
            text, n = re.subn(r"(?m)^%s = .*$" % re.escape(key), "%s = %s" % (key, value), text)
            assert n == 1, (example, key)
        return text

    with open(os.path.join(tmp, "fw.toml"), "w") as f:
        f.write(change(fw, config is None))
    if config is not None:
        with open(os.path.join(tmp, named.group(1)), "w") as f:
            f.write(change(config, True))
    elif named:
        with open(os.path.join(tmp, named.group(1)), "w") as f:
            f.write(change(fw, True))


def run_in(tmp, env=None, preexec=None):
    """Runs the program on fw.toml in `tmp`; returns (exit code, stdout, stderr, peak resident KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([BIN, "-c", "fw.toml"], cwd=tmp, env=env, preexec_fn=preexec, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode(), err.read().decode(), usage.ru_maxrss


class OverflowingStatistics(unittest.TestCase):
    # A grid whose cells are so large that the sums, means or energies of finite fields overflow is one
    # whose composition profile is far below its spacing: grain_ch refuses it at load, naming the keys,
    # before any file is written (the oxide solvers refuse such contents at load: a content is a mole
    # fraction).
    def test_a_grid_whose_energies_overflow_is_refused_at_load(self):
        with tempfile.TemporaryDirectory() as tmp:
            example_case(tmp, "grand_potential_grain_ch", keys={"Lx": "1e308"}, grid=(16, 16), steps=4, interval=2)
            code, out, err, _ = run_in(tmp)
            self.assertEqual(code, 2, out + err)
            self.assertIn("sqrt(kappa_c/(2*Ac))", err)
            self.assertIn("refine the grid", err)
            out_dir = os.path.join(tmp, "out")
            self.assertEqual(os.listdir(out_dir) if os.path.isdir(out_dir) else [], [])


@unittest.skipIf(sanitized_build(), "the sanitizer reserves more address space than the limit allows")
class GridBeyondMemory(unittest.TestCase):
    # The process may use 3 GiB of address space; one array of the grid below takes 1.8 GB, so a
    # single array fits while the arrays of any solver together do not.
    LIMIT = 3 << 30
    POINTS = 225_000_000
    EXAMPLES = ["grain_growth", "grain_growth_remapped", "cahn_hilliard", "grand_potential_1d_binary",
                "grand_potential_1d_ternary", "grand_potential_spinodal", "grand_potential_twophase",
                "grand_potential_threephase", "grand_potential_solidification", "grand_potential_ripening",
                "grand_potential_grain_ch", "grand_potential_grain_spinodal", "grand_potential_oxidation",
                "grand_potential_pure_metal", "grand_potential_single_oxide"]

    def limit(self):
        resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))

    # Grids close to the limit, which only a count of every array the load makes refuses (the three-phase
    # state fits 3 GiB on its own, but not with the copy its relaxation at load steps and the arrays of
    # its interfaces' limit).
    CLOSE = [("grand_potential_threephase", (2900, 2000, 1))]

    def test_every_solver_refuses_before_allocating_or_writing(self):
        cases = []
        for example in self.EXAMPLES:
            if "_1d_" in example:
                cases.append((example, (self.POINTS, 1, 1)))
            elif example == "grand_potential_twophase":
                cases.append((example, (15000, 7500, 2)))  # a 3-D solver: two planes at least
            else:
                cases.append((example, (15000, 15000, 1)))
        for example, grid in cases + self.CLOSE:
            with self.subTest(example=example, grid=grid), tempfile.TemporaryDirectory() as tmp:
                example_case(tmp, example, grid=grid)
                inputs = set(os.listdir(tmp))
                code, out, err, peak_kib = run_in(tmp, preexec=self.limit)
                self.assertEqual(code, 2, out + err)
                self.assertIn("Not enough memory for a grid of %d x %d x %d points" % grid, err)
                # Nothing was filled: the whole process stayed far below the size of one array.
                self.assertLess(peak_kib * 1024, self.POINTS * 8 // 4, example)
                self.assertEqual(set(os.listdir(tmp)), inputs)

    def test_one_worker_reserves_no_thread_heap(self):
        # At one worker the loops run on the calling thread: a small grid runs within 100 MB of address
        # space (a reservation of 72 MiB per thread for a pool that starts none refused it).
        limit = 100_000 * 1024

        def small_limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        for n in (8, 64):
            with self.subTest(n=n), tempfile.TemporaryDirectory() as tmp:
                # A well low enough that the coarse grid carries the profile (spacings up to 16).
                example_case(tmp, "grand_potential_spinodal", keys={"m": "0.001"}, grid=(n, n, 1), steps=4,
                             interval=2)
                env = dict(os.environ, OMP_NUM_THREADS="1")
                code, out, err, _ = run_in(tmp, env=env, preexec=small_limit)
                self.assertEqual(code, 0, out + err)


    def test_the_load_and_validate_config_count_alike_and_a_grid_they_accept_runs(self):
        # Under a limit of the address space, the largest square grid that validate-config accepts runs
        # to its end, snapshots written every step (their writer's thread included), and the next size
        # is refused alike by validate-config and the run, never a panic in the middle of a run.
        for workers, limit_kib in ((1, 250_000), (2, 400_000)):
            limit = limit_kib * 1024

            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

            env = dict(os.environ, OMP_NUM_THREADS=str(workers))

            def validates(tmp, n):
                example_case(tmp, "grand_potential_spinodal", grid=(n, n, 1), steps=2, interval=1)
                p = subprocess.run([BIN, "validate-config", "-c", "fw.toml"], cwd=tmp, env=env, preexec_fn=limited,
                                   capture_output=True, text=True, timeout=120)
                self.assertNotIn("panicked", p.stdout + p.stderr)
                return p.returncode == 0

            with self.subTest(workers=workers), tempfile.TemporaryDirectory() as tmp:
                lo, hi = 128, 8192
                self.assertTrue(validates(tmp, lo))
                self.assertFalse(validates(tmp, hi))
                while hi - lo > 16:
                    mid = (lo + hi) // 2
                    if validates(tmp, mid):
                        lo = mid
                    else:
                        hi = mid
                self.assertGreater(lo, 512)  # the limit leaves room for a grid of some size
                example_case(tmp, "grand_potential_spinodal", grid=(lo, lo, 1), steps=2, interval=1)
                code, out, err, _ = run_in(tmp, env=env, preexec=limited)
                self.assertEqual(code, 0, err[-2000:])
                self.assertNotIn("panicked", err)
                example_case(tmp, "grand_potential_spinodal", grid=(hi, hi, 1), steps=2, interval=1)
                code, out, err, _ = run_in(tmp, env=env, preexec=limited)
                self.assertEqual(code, 2, err[-2000:])
                self.assertIn("Not enough memory for a grid of %d x %d x 1 points" % (hi, hi), err)

class Workers(unittest.TestCase):
    def grain_ch_case(self, tmp):
        # 128 x 128 cells: enough for the steps to go to the pool.
        example_case(tmp, "grand_potential_grain_ch", grid=(128, 128), steps=6, interval=3)

    def test_workers_beyond_the_cpus_give_the_same_files(self):
        results = {}
        for threads in ("1", "100000"):
            with tempfile.TemporaryDirectory() as tmp:
                self.grain_ch_case(tmp)
                code, out, err, _ = run_in(tmp, env=dict(os.environ, OMP_NUM_THREADS=threads))
                self.assertEqual(code, 0, err)
                results[threads] = dir_bytes(os.path.join(tmp, "out"))
        self.assertEqual(results["1"], results["100000"])

    def test_threads_that_cannot_start_never_abort_the_run(self):
        # Thread creation fails at a process limit: as root the limit binds only another user, so the
        # run switches to a user id of its own (which then has this one process); otherwise the limit
        # of 0 stops every new thread of the calling user.
        root = os.geteuid() == 0
        limits = [1, 2, 4] if root else [0]
        with tempfile.TemporaryDirectory() as tmp:
            self.grain_ch_case(tmp)
            code, _, err, _ = run_in(tmp, env=dict(os.environ, OMP_NUM_THREADS="8"))
            self.assertEqual(code, 0, err)
            expected = dir_bytes(os.path.join(tmp, "out"))
        env = dict(os.environ, OMP_NUM_THREADS="8")
        if sanitized_build():
            # The leak checker starts a thread of its own at exit, which the limit refuses.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for n in limits:
            def limited(n=n):
                if root:
                    os.setgid(54321)
                    os.setuid(54321)
                resource.setrlimit(resource.RLIMIT_NPROC, (n, n))
            with self.subTest(nproc=n), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o777)
                self.grain_ch_case(tmp)
                code, out, err, _ = run_in(tmp, env=env, preexec=limited)
                self.assertEqual(code, 0, out + err)
                self.assertNotIn("pthread_create", err)
                self.assertEqual(dir_bytes(os.path.join(tmp, "out")), expected)


class ManyGrains(unittest.TestCase):
    def test_grain_count_at_the_cells_runs(self):
        # 576 grains on 24 x 24 cells, one point each: a step costs about as much as the grains that
        # meet in a cell, not as the pairs of grains of the model; every grain still has its field.
        with tempfile.TemporaryDirectory() as tmp:
            example_case(tmp, "grand_potential_grain_ch", keys={"n_grains": "576", "Lx": "24.0"}, grid=(24, 24), steps=2,
                         interval=1)
            code, out, err, _ = run_in(tmp)
            self.assertEqual(code, 0, out + err)
            header, rows = stat_rows(os.path.join(tmp, "out", "grain_ch_statistics.csv"))
            self.assertEqual((rows[0][0], rows[1][0], rows[-1][0]), ("0", "1", "2"))
            active = int(rows[-1][-1])
            self.assertTrue(0 < active <= 24 * 24, active)


if __name__ == "__main__":
    unittest.main()
