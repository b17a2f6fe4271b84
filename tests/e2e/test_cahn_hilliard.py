"""cahn_hilliard through the program: its entries load by either road, and every run fails with the
solver's fixed error and exit code 3."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase  # noqa: E402

BIN = os.environ["TESSALUME_BIN"]
SOURCE = os.environ["TESSALUME_SOURCE_DIR"]

RUN_FAIL = ("FAIL cahn_hilliard: Other error: Cahn-Hilliard solver requires mutable access. "
            "Use run_mut() instead.")


def run(config_text, cwd):
    path = os.path.join(cwd, "framework.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(config_text)
    return run_file(path, cwd)


def run_file(path, cwd):
    return subprocess.run([BIN, "--config", path], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


class CahnHilliardProgram(TempDirCase):
    def assert_run_failed(self, proc):
        lines = proc.stderr.splitlines()
        self.assertIn(RUN_FAIL, lines, proc.stderr)
        self.assertIn("Plugin execution error: Other error: One or more plugins failed to execute",
                      lines, proc.stderr)
        self.assertEqual(proc.returncode, 3, proc.stderr)

    def test_inline_entry_loads_and_its_run_fails(self):
        proc = run("""
[[app_plugin]]
name = "cahn_hilliard"
source = "builtin"
[app_plugin.config]
grid = { nx = 16, ny = 16, nz = 1, dx = 0.5 }
time = { dt = 0.01, num_steps = 100 }
energy = { model_type = "regular_solution", ncomp = 2 }
""", self.dir)
        self.assert_run_failed(proc)
        self.assertNotIn("Failed to load plugin", proc.stderr)
        # A failed run writes nothing.
        self.assertEqual(sorted(os.listdir(self.dir)), ["framework.toml"])

    def test_file_entry_loads_and_its_run_fails(self):
        with open(os.path.join(self.dir, "ch.toml"), "w", encoding="utf-8") as f:
            f.write("""
[grid]
nx = 8
ny = 8
nz = 2
dx = 1.0
dy = 1.0
dz = 1.0
[time]
dt = 0.01
num_steps = 10
[mobility]
mobility_type = "CompositionDependent"
base = 2.0
parameters = [0.5, 2]
[energy]
model_type = "regular_solution"
ncomp = 2
[initial_condition]
c_mean = 0.5
noise_amplitude = 0.1
""")
        proc = run("""
[[app_plugin]]
name = "cahn_hilliard"
config = { config_file = "ch.toml" }
""", self.dir)
        self.assert_run_failed(proc)
        # The mobility warning is written once, while the entry loads.
        self.assertEqual(
            proc.stderr.count("Warning: Composition-dependent mobility not fully implemented yet\n"), 1)

    def test_bad_configuration_is_reported_with_its_message(self):
        with open(os.path.join(self.dir, "bad.toml"), "w", encoding="utf-8") as f:
            f.write('mobility = { mobility_type = "constant" }\n')
        here = os.path.realpath(self.dir)
        prefix = ("[WARN] Failed to load plugin 'cahn_hilliard': Plugin load error in cahn_hilliard: "
                  "Failed to apply configuration: Other error: ")
        cases = [
            ("""
[[app_plugin]]
name = "cahn_hilliard"
[app_plugin.config]
grid = { nx = 4, ny = 4, nz = 1, dx = 0.5 }
time = { dt = 0.01, num_steps = 100 }
""", "Missing 'energy' configuration"),
            ("""
[[app_plugin]]
name = "cahn_hilliard"
config = { config_file = "missing.toml" }
""", "Failed to load config file: missing.toml ({}/missing.toml): No such file or directory".format(here)),
            ("""
[[app_plugin]]
name = "cahn_hilliard"
config = { config_file = "bad.toml" }
""", "Failed to load config file: bad.toml ({}/bad.toml): unknown variant `constant`, expected `Constant` or ".format(here) +
             "`CompositionDependent`"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                proc = run(text, self.dir)
                self.assertIn(prefix + message, proc.stderr.splitlines())
                self.assertNotIn(RUN_FAIL, proc.stderr)
                self.assertEqual(proc.returncode, 2, proc.stderr)

    def test_a_start_cut_to_its_bounds_is_told_at_validation_and_run(self):
        # c_mean 0.0004 with the example's noise 0.02: about half of the draws fall below 0 and are held
        # there, so the start's mean is not c_mean; the noise the warning advises starts uncut.
        with open(os.path.join(SOURCE, "examples", "cahn_hilliard.toml"), encoding="utf-8") as f:
            example = f.read()
        self.assertIn("c_mean = 0.4 ", example)
        for c_mean, noise, warned in (("0.0004", "0.02", True), ("0.0004", "0.0004", False)):
            text = (example.replace("c_mean = 0.4 ", "c_mean = %s " % c_mean)
                    .replace("noise_amplitude = 0.02 ", "noise_amplitude = %s " % noise)
                    .replace("examples/cahn_hilliard.toml", "ch.toml"))
            with open(os.path.join(self.dir, "ch.toml"), "w", encoding="utf-8") as f:
                f.write(text)
            with self.subTest(noise=noise):
                checked = subprocess.run([BIN, "validate-config", "--config", "ch.toml"], cwd=self.dir,
                                         capture_output=True, text=True, timeout=120)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                proc = run_file("ch.toml", self.dir)
                self.assert_run_failed(proc)
                for err in (checked.stderr, proc.stderr):
                    told = [l for l in err.splitlines() if "The initial concentration" in l]
                    self.assertEqual(len(told), 1 if warned else 0, err)
                    if warned:
                        self.assertTrue(told[0].startswith(
                            "[WARN] The initial concentration initial_condition.c_mean +/- noise_amplitude "
                            "(0.0004 +/- 0.02) lies outside [0, 1] in "), told[0])
                        self.assertTrue(told[0].endswith("; noise_amplitude <= 0.0004 starts uncut around c_mean"),
                                        told[0])
                        self.assertLess(len(told[0]), 300)

    def test_example_configuration(self):
        proc = run_file(os.path.join("examples", "cahn_hilliard.toml"), SOURCE)
        self.assert_run_failed(proc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
