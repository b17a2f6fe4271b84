"""Shared checks of the end-to-end tests of the three oxidation solvers: a run of the solver's example
as a user starts it, snapshot files read back with VTK's own XML reader, the statistics and status
files, identical files for any thread count, and a refused configuration."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

from run_common import SOURCE, dir_bytes, run
from run_common import read_vti as read_vti_values


def read_vti(path):
    """The image and the names of its point arrays, in file order."""
    image, arrays = read_vti_values(path)
    return image, list(arrays)


def make_runs(solver):
    """A TestCase base class with no tests of its own that runs the example of one solver, whether
    as it is or edited; `solver` is the plugin name, whose example is examples/{solver}.toml with its
    settings in examples/{solver}.config.toml. Test classes of runs off the example derive from it, so
    that they do not repeat the example's own tests."""

    class Runs(unittest.TestCase):
        def copy_example(self, tmp, edit=None):
            os.makedirs(os.path.join(tmp, "examples"))
            for name in (solver + ".toml", solver + ".config.toml"):
                shutil.copy(os.path.join(SOURCE, "examples", name), os.path.join(tmp, "examples", name))
            if edit:
                path = os.path.join(tmp, "examples", solver + ".config.toml")
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(edit(text))

        def run_with(self, keys):
            """The example with its solver `keys` set: the run's exit code, its standard error and the
            last row of its statistics (None unless it succeeds)."""
            def edit(text):
                return re.sub(r"(?m)^(%s) = \S+" % "|".join(keys), lambda m: "%s = %s" % (m.group(1), keys[m.group(1)]), text)
            with tempfile.TemporaryDirectory() as tmp:
                self.copy_example(tmp, edit)
                r = run(["--config", os.path.join("examples", solver + ".toml")], tmp)
                if r.returncode != 0:
                    return r.returncode, r.stderr, None
                out = self.output_dir(tmp)
                stats = [n for n in os.listdir(out) if n.endswith("_statistics.csv")]
                with open(os.path.join(out, stats[0])) as f:
                    return 0, r.stderr, [float(v) for v in f.read().splitlines()[-1].split(",")]

        def refused_line(self, keys, what):
            """The line of the refusal of the example with `keys` set that holds `what`; it ends with
            the nearest value that loads, returned with its key as (key, value) and checked to run:
            the example with it, and with the dt named beside it (", with dt <= D"), loads and runs
            over its time. The line stays under 300 characters."""
            rc, err, _ = self.run_with(keys)
            self.assertEqual(rc, 2, err)
            line = next(l for l in err.splitlines() if what in l)
            found = re.search(r"; nearest that loads: (?:initial\.)?(\w+) = ([^,\s]+)(?:, with dt <= (\S+))?$", line)
            self.assertTrue(found, line)
            self.assertLess(len(line[line.index("The "):]), 300, line)
            advised = dict(keys, **{found.group(1): found.group(2)})
            if found.group(3):
                with open(os.path.join(SOURCE, "examples", solver + ".config.toml")) as f:
                    text = f.read()
                dt, steps = (float(re.search(r"(?m)^%s = (\S+)" % k, text).group(1)) for k in ("dt", "num_steps"))
                advised.update(dt=found.group(3), num_steps=round(dt * steps / float(found.group(3))))
            rc, err, _ = self.run_with(advised)
            self.assertEqual(rc, 0, err)
            return line, found.groups()[:2]

        def output_dir(self, tmp):
            found = []
            for root, _dirs, files in os.walk(os.path.join(tmp, ".cases")):
                if "status.txt" in files:
                    found.append(root)
            self.assertEqual(len(found), 1, found)
            return found[0]

    return Runs


def make_case(test, solver, arrays, stats_header, status_lines, warnings="none"):
    """A TestCase class holding the example tests of one solver (see make_runs); `warnings` is the
    status file's warnings of its example run."""

    class Case(make_runs(solver)):
        def test_example_runs_and_its_files_read_back(self):
            with tempfile.TemporaryDirectory() as tmp:
                self.copy_example(tmp)
                r = run(["--config", os.path.join("examples", solver + ".toml")], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("OK " + solver + ": Completed successfully", r.stderr)
                self.assertIn("Framework completed successfully", r.stderr)
                self.assertIn("Simulation completed successfully!", r.stdout)
                out = self.output_dir(tmp)
                vtis = sorted(n for n in os.listdir(out) if n.endswith(".vti"))
                self.assertGreaterEqual(len(vtis), 2)
                for name in vtis:
                    image, names = read_vti(os.path.join(out, name))
                    self.assertEqual(names, arrays, name)
                    dims = image.GetDimensions()
                    self.assertEqual(image.GetNumberOfPoints(), dims[0] * dims[1] * dims[2])
                    self.assertGreater(image.GetNumberOfPoints(), 1)
                stats = [n for n in os.listdir(out) if n.endswith("_statistics.csv")]
                self.assertEqual(len(stats), 1)
                with open(os.path.join(out, stats[0])) as f:
                    rows = f.read().splitlines()
                self.assertEqual(rows[0], stats_header)
                self.assertGreater(len(rows), 2)
                with open(os.path.join(out, "status.txt")) as f:
                    status = f.read().splitlines()
                self.assertEqual(len(status), status_lines)
                self.assertEqual(status[-1], "warnings: " + warnings)

        def test_jsonl_mode_emits_the_run_events_and_files_match_for_any_thread_count(self):
            outputs = []
            for threads in (1, 3):
                with tempfile.TemporaryDirectory() as tmp:
                    self.copy_example(tmp)
                    r = run(["--config", os.path.join("examples", solver + ".toml"), "--output-format", "jsonl"], tmp, threads)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # Standard output holds the events only; the console text goes to standard error.
                    kinds = [json.loads(line)["type"] for line in r.stdout.splitlines()]
                    self.assertEqual((kinds[0], kinds[-1]), ("simulation_started", "simulation_completed"))
                    self.assertIn("output_saved", kinds)
                    self.assertIn("Simulation completed successfully!", r.stderr)
                    out = self.output_dir(tmp)
                    outputs.append(dir_bytes(out))
            self.assertEqual(outputs[0], outputs[1])

        def test_refused_configuration_fails_to_load(self):
            with tempfile.TemporaryDirectory() as tmp:
                self.copy_example(tmp, lambda text: "kappa = -1.0\n" + text.replace("kappa =", "kappa_unused ="))
                r = run(["--config", os.path.join("examples", solver + ".toml")], tmp)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("Failed to load config file: examples/{0}.config.toml ({1}/examples/{0}.config.toml): "
                              "kappa must be positive".format(solver, os.path.realpath(tmp)), r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, ".cases")))

    # Named as the caller binds it, in the caller's module, so that a test's name in the output reads
    # test_grand_potential_pure_metal.PureMetalExample.test_... rather than this factory's local class.
    Case.__name__ = Case.__qualname__ = test
    Case.__module__ = sys._getframe(1).f_globals.get("__name__", "__main__")
    return Case
