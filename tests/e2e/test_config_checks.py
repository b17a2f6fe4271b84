"""Configurations as a user writes them: validate-config loads every entry as a run would and writes
nothing, misspelt keys and values of the wrong kind are reported by a run and by validate-config alike,
inline numbers that are not finite are refused by key, and file errors name the file."""
import glob
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase  # noqa: E402

SOURCE = os.environ.get("TESSALUME_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")

SPINODAL = """
[[app_plugin]]
name = "grand_potential_spinodal"
[app_plugin.config]
output_directory = "sp_out"
output_interval = 2
stats_interval = 2
{extra}
[app_plugin.config.grid]
nx = 8
ny = 8
Lx = 8.0
[app_plugin.config.time]
dt = 0.01
num_steps = 2
"""

SPINODAL_FILE = """
kappa = 1.0
{extra}
[grid]
nx = 8
ny = 8
Lx = 8.0
Ly = 8.0
[time]
dt = 0.01
num_steps = 2
[output]
directory = "sp_file_out"
interval = 2
stats_interval = 2
"""

# One inline entry of `name` with its own `keys` and `grid`, two steps of 0.01, output below the case.
ONE_ENTRY = """
[[app_plugin]]
name = "{name}"
[app_plugin.config]
{keys}
output_directory = "one_out"
[app_plugin.config.grid]
{grid}
[app_plugin.config.time]
dt = 0.01
num_steps = 2
"""


def entry_file(name, config_file):
    return '[[app_plugin]]\nname = "{}"\n[app_plugin.config]\nconfig_file = "{}"\n'.format(name, config_file)


def example_text(name, old, new):
    """An example's entry with one text replaced."""
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        text = f.read()
    assert old in text, (name, old)
    return text.replace(old, new, 1)


def inline_examples():
    """The examples whose solver reads its keys from the entry itself."""
    out = []
    for path in sorted(glob.glob(os.path.join(EXAMPLES, "*.toml"))):
        text = open(path, encoding="utf-8").read()
        if "[app_plugin.config.grid]" in text and "config_file" not in text:
            out.append(path)
    return out


def first_float_key(text):
    """The first key of the entry's own table that holds a written decimal number: (line, key)."""
    section = text.split("[app_plugin.config]", 1)[1]
    for line in section.splitlines():
        if line.startswith("["):
            break
        m = re.match(r"^(\w+)\s*=\s*(-?[0-9]+\.[0-9]*(?:e-?[0-9]+)?)\s*(#.*)?$", line)
        if m:
            return line, m.group(1)
    return None


class ConfigChecks(TempDirCase):
    RUN_TIMEOUT = 600

    def tree(self):
        out = set()
        for root, dirs, files in os.walk(self.dir):
            for n in dirs + files:
                out.add(os.path.relpath(os.path.join(root, n), self.dir))
        return out

    def test_every_example_validates_cleanly_and_nothing_is_written(self):
        shutil.copytree(EXAMPLES, os.path.join(self.dir, "examples"))
        before = self.tree()
        entries = [p for p in sorted(glob.glob(os.path.join(EXAMPLES, "*.toml"))) if ".config." not in p]
        self.assertGreaterEqual(len(entries), 16)
        for path in entries:
            name = "examples/" + os.path.basename(path)
            rc, out, err = self.run_bin("validate-config", "--config", name)
            self.assertEqual(rc, 0, name)
            self.assertNotIn("[WARN]", err, name)
            self.assertTrue(err.endswith("\nFramework completed successfully\n"), (name, err))
            self.assertIn("✓ Configuration file is valid\n", out, name)
        # No output directory, lock, snapshot or status file: the tree is as it was.
        self.assertEqual(self.tree(), before)

    def test_entries_that_cannot_run_fail_validate_config_as_the_run_fails(self):
        no_time = SPINODAL.split("[app_plugin.config.time]")[0].format(extra="")
        cases = [
            ("misspelt solver", SPINODAL.replace("grand_potential_spinodal", "grand_potential_spinodl").format(extra=""),
             "[WARN] Failed to load plugin 'grand_potential_spinodl': Plugin load error in grand_potential_spinodl: "
             "Built-in plugin 'grand_potential_spinodl' not found. Available built-in plugins: "),
            ("no [time]", no_time,
             "[WARN] Failed to load plugin 'grand_potential_spinodal': Plugin load error in grand_potential_spinodal: "
             "Failed to apply configuration: Other error: Configuration error: Missing 'time' configuration\n"),
            ("wrong kind of a required key", SPINODAL.replace("nx = 8", 'nx = "8"').format(extra=""),
             "Configuration error: 'grid.nx' is a string, not a number\n"),
            ("value the model refuses", SPINODAL.format(extra="kappa = -1.0"),
             "Configuration error: kappa must be positive, got -1\n"),
            # A start whose liquid potential meets the nucleus's so far off that only a step of 1e-15
            # holds it: the potential to change leads the refusal, with the values that hold dt, and no
            # step a run cannot take.
            ("start the step cannot hold", ONE_ENTRY.format(
                name="grand_potential_solidification", keys="mu_initial = -50.0", grid="nx = 32\nny = 32\nLx = 32.0"),
             "Configuration error: mu_initial = -50 lies too far from mu_eq = 0 at kT = 1: the start holds only dt "
             "below 8.839e-16, a hundredth of the model's other limits (0.1694) or less; dt = 0.01 holds at mu_initial "
             "= -7.442 or closer to mu_eq, or at kT = 6.719 or more\n"),
            ("external name outside the rule", '[[app_plugin]]\nname = "../evil"\nsource = "external"\n',
             "[WARN] Failed to load plugin '../evil': "),
            # A NUL byte of the name is shown as "\0", never written raw.
            ("external name holding a NUL", '[[app_plugin]]\nname = "ev\\u0000il"\nsource = "external"\n',
             "[WARN] Failed to load plugin 'ev\\0il': Plugin load error in ev\\0il: Plugin name 'ev\\0il' contains "
             "invalid characters."),
            ("config_file that is no path", entry_file("grand_potential_spinodal", "x").replace('"x"', "1"),
             "Configuration error: 'config_file' is the integer 1, not a string (the path of a TOML file), so the "
             "entry's own keys are read: Missing 'grid' configuration\n"),
            ("config_file that is empty", entry_file("grand_potential_spinodal", ""),
             "Configuration error: Failed to load config file: 'config_file' is empty; give the path of the TOML "
             "file with the solver's keys, or leave the key out and give them in the entry\n"),
            # Counts far beyond the grid are refused at once, by key, whatever their load would cost.
            ("grains beyond the grid's points",
             example_text("grain_growth_remapped.toml", "max_num_grains = 60 ", "max_num_grains = 1000000 "),
             "Configuration error: max_num_grains = 1000000 exceeds the 16384 grains that a 128 x 128 x 1 grid "
             "holds (one point each)\n"),
            ("fields beyond memory",
             example_text("grain_growth.toml", "num_order_params = 16 ", "num_order_params = 100000 ")
             .replace("num_grains = 16", "num_grains = 100000").replace("nx = 96", "nx = 1000")
             .replace("ny = 96", "ny = 1000"),
             "Configuration error: Not enough memory for a grid of 1000 x 1000 x 1 points with num_order_params = "
             "100000 fields\n"),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.write("c.toml", text)
                rc, out, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 1, err)
                self.assertNotIn("✓ Configuration file is valid\n", out)
                self.assertIn(expected, err)
                self.assertIn("\n✗ The configuration file parses, but 1 of 1 plugin(s) failed to load:\n", err)
                # The run refuses the same entry with the same line.
                rc, _, run_err = self.run_bin("--config", "c.toml")
                self.assertEqual(rc, 2, run_err)
                self.assertIn(expected, run_err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "sp_out")))

    def test_keys_nothing_reads_and_values_of_the_wrong_kind_warn_in_runs_and_validate_config(self):
        self.write("sp.toml", SPINODAL_FILE.format(extra="kapa = 2.0"))
        self.write("sp_nested.toml", SPINODAL_FILE.format(extra='output_directory = "x"\nLy = 8.0'))
        cases = [
            ("inline typo", SPINODAL.format(extra="mobilty = 2.0"),
             ["[WARN] grand_potential_spinodal: unknown key 'mobilty' (did you mean 'mobility'?)\n"]),
            ("nested inline typo", SPINODAL.replace("Lx = 8.0", "Lx = 8.0\nnxx = 1").format(extra=""),
             ["[WARN] grand_potential_spinodal: unknown key 'grid.nxx' (did you mean 'nx'?)\n"]),
            # One letter of a two-letter key is half of it: Lz is no slip of Lx, nor dy of nx.
            ("nested inline key of an axis the grid lacks", SPINODAL.replace("Lx = 8.0", "Lx = 8.0\nLz = 1.0\ndy = 1.0")
             .format(extra=""),
             ["[WARN] grand_potential_spinodal: unknown key 'grid.Lz'\n",
              "[WARN] grand_potential_spinodal: unknown key 'grid.dy'\n"]),
            ("inline key in a table where another table's key is read", SPINODAL.replace("Lx = 8.0", "Lx = 8.0\nLy = 8.0")
             .format(extra=""),
             ["[WARN] grand_potential_spinodal: unknown key 'grid.Ly' (did you mean 'Ly' at the top level?)\n"]),
            ("inline wrong kind", SPINODAL.format(extra='noise_factor = "big"'),
             ["[WARN] grand_potential_spinodal: 'noise_factor' is a string, not a number; using the default 0.02\n"]),
            ("file typo", entry_file("grand_potential_spinodal", "sp.toml"),
             ["[WARN] grand_potential_spinodal: sp.toml: unknown key 'kapa', line 3 (did you mean 'kappa'?)\n"]),
            ("inline start of a key", SPINODAL.format(extra='output_dir = "x"'),
             ["[WARN] grand_potential_spinodal: unknown key 'output_dir' (did you mean 'output_directory'?)\n"]),
            ("file keys of a table below", entry_file("grand_potential_spinodal", "sp_nested.toml"),
             ["[WARN] grand_potential_spinodal: sp_nested.toml: unknown key 'output_directory', line 3 "
              "(did you mean 'output.directory'?)\n",
              "[WARN] grand_potential_spinodal: sp_nested.toml: unknown key 'Ly', line 4 (did you mean 'grid.Ly'?)\n"]),
            ("framework typo", SPINODAL.replace('name = "grand_potential_spinodal"',
                                                'name = "grand_potential_spinodal"\nsorce = "builtin"').format(extra=""),
             ["[WARN] c.toml: unknown key 'app_plugin.sorce', line 4 (did you mean 'source'?)\n"]),
            ("start outside a mole fraction's range, by a key the example does not read",
             ONE_ENTRY.format(name="grand_potential_1d_binary", keys='init_type = "step"\nmu_left = 50.0',
                              grid="nx = 16\nLx = 16.0"),
             ["[WARN] The initial concentration spans [0.4, 50.3], outside its physical range [0, 1]; set by "
              "mu_left = 50, mu_right = -0.1\n"]),
            ("grain count as text", """
[[app_plugin]]
name = "grain_growth"
[app_plugin.config]
num_order_params = 12
num_grains = "twelve"
output_directory = "gg_out"
[app_plugin.config.grid]
nx = 8
ny = 8
nz = 1
dx = 1.0
[app_plugin.config.time]
dt = 0.01
num_steps = 2
""", ["[WARN] grain_growth: 'num_grains' is a string, not a number; using the default 20\n"]),
            ("output directory as a number", SPINODAL.replace('output_directory = "sp_out"', "output_directory = 5")
             .format(extra=""),
             ["[WARN] grand_potential_spinodal: 'output_directory' is the integer 5, not a string; using the default "
              "\".cases/grand_potential_spinodal/output\"\n"]),
            ("named choice as a number", ONE_ENTRY.format(name="grand_potential_1d_binary", keys="init_type = 2",
                                                          grid="nx = 16\nLx = 16.0"),
             ["[WARN] grand_potential_1d_binary: 'init_type' is the integer 2, not a string; using the default step\n"]),
            # Unset, the nucleus follows from the grid: the line names what stands in, not a marker.
            ("nucleus size as text",
             example_text("grand_potential_solidification.toml", "nucleus_radius = 5.0", 'nucleus_radius = "big"')
             .replace("num_steps = 1600", "num_steps = 2")
             .replace('output_directory = "output/grand_potential_solidification"', 'output_directory = "sd_out"'),
             ["[WARN] grand_potential_solidification: 'nucleus_radius' is a string, not a number; using the "
              "default 1.5 dx\n"]),
        ]
        for what, text, lines in cases:
            with self.subTest(what):
                self.write("c.toml", text)
                rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 0, err)
                for line in lines:
                    self.assertEqual(err.count(line), 1, err)
                rc, _, run_err = self.run_bin("--config", "c.toml")
                self.assertEqual(rc, 0, run_err)
                for line in lines:
                    self.assertEqual(run_err.count(line), 1, run_err)

    def test_a_required_key_misspelt_is_named_beside_its_failure(self):
        cases = [
            (example_text("grain_growth.toml", "dt = 0.1", "dtt = 0.1"),
             "[WARN] grain_growth: unknown key 'time.dtt' (did you mean 'dt'?)\n",
             "Configuration error: Missing or invalid 'time.dt'\n"),
            (example_text("grain_growth.toml", "nx = 96", "nxx = 96"),
             "[WARN] grain_growth: unknown key 'grid.nxx' (did you mean 'nx'?)\n",
             "Configuration error: Missing or invalid 'grid.nx'\n"),
            (SPINODAL.replace("dt = 0.01", "dtt = 0.01").format(extra=""),
             "[WARN] grand_potential_spinodal: unknown key 'time.dtt' (did you mean 'dt'?)\n",
             "Configuration error: Missing 'time.dt'\n"),
        ]
        for text, warning, failure in cases:
            with self.subTest(warning):
                self.write("c.toml", text)
                rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 1, err)
                self.assertIn(failure, err)
                # The typo alone is named: none of the keys the failed read never reached.
                self.assertEqual([l + "\n" for l in err.splitlines() if "unknown key" in l], [warning], err)

    def test_an_interval_of_zero_is_refused_by_validate_config_and_the_run_alike(self):
        # The key as the entry's road spells it.
        self.write("sp.toml", SPINODAL_FILE.format(extra="").replace("interval = 2\nstats", "interval = 0\nstats"))
        cases = [
            (SPINODAL.replace("output_interval = 2", "output_interval = 0").format(extra=""), "output_interval"),
            (entry_file("grand_potential_spinodal", "sp.toml"), "output.interval"),
        ]
        for text, key in cases:
            with self.subTest(key):
                refusal = key + " must be at least 1, got 0: it counts the steps from one snapshot to the next"
                self.write("c.toml", text)
                rc, out, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 1, err)
                self.assertIn(refusal, err)
                rc, _, run_err = self.run_bin("--config", "c.toml")
                self.assertEqual(rc, 2, run_err)
                self.assertIn(refusal, run_err)
                self.assertNotIn("panicked", run_err)

    def test_named_choices_that_name_none_warn_in_runs_and_validate_config(self):
        def example(name, old, new):
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                text = f.read()
            self.assertIn(old, text, name)
            return text.replace(old, new, 1)

        init_types = "(step, single_interface, sinusoidal, random, uniform); using step"
        cases = [
            (example("grain_growth.toml", 'output_format = "vtk"', 'output_format = "vtkk"'),
             "grain_growth: 'vtkk' is not a known output_format (Csv, Vtk, Both); using Csv; did you mean 'Vtk'?"),
            (example("grain_growth.toml", "periodic_boundary = true", 'periodic_boundary = true\nboundary_condition = "fixd"'),
             "grain_growth: 'fixd' is not a known boundary_condition (ZeroFlux, Periodic, Fixed); using ZeroFlux; "
             "did you mean 'Fixed'?"),
            (example("grain_growth.toml", "periodic_boundary = true", 'periodic_boundary = true\nboundary_condition = "ZeroFlux"'),
             "grain_growth: boundary_condition ZeroFlux does not apply: periodic_boundary = true chooses the boundary "
             "(periodic)"),
            (example("grand_potential_1d_binary.toml", 'init_type = "uniform"', 'init_type = "Uniform"'),
             "grand_potential_1d_binary: 'Uniform' is not a known init_type " + init_types + "; did you mean 'uniform'?"),
            (example("grand_potential_1d_ternary.toml", 'init_type = "uniform"', 'init_type = ""'),
             "grand_potential_1d_ternary: '' is not a known init_type " + init_types),
            (example("grand_potential_solidification.toml", 'energy_model = "IdealSolution"', 'energy_model = "Parabolc"'),
             "grand_potential_solidification: 'Parabolc' is not a known energy_model (Parabolic, IdealSolution); "
             "using IdealSolution; did you mean 'Parabolic'?"),
            (example("grand_potential_solidification.toml", 'nucleus_shape = "Disk"', 'nucleus_shape = "disk"'),
             "grand_potential_solidification: 'disk' is not a known nucleus_shape (Square, Disk); using Square; "
             "did you mean 'Disk'?"),
            (example("grand_potential_solidification.toml", 'anisotropy_kind = "Cubic"', 'anisotropy_kind = "Hexagonal"'),
             "grand_potential_solidification: 'Hexagonal' is not a known anisotropy_kind (None, Cubic); using Cubic"),
            (example("grand_potential_ripening.toml", 'particles_mode = "Random"', 'particles_mode = "grid"'),
             "grand_potential_ripening: 'grid' is not a known particles_mode (Grid, Random); using Random; "
             "did you mean 'Grid'?"),
            (example("grand_potential_ripening.toml", 'boundary = "Periodic"', 'boundary = "zero_flux"'),
             "grand_potential_ripening: 'zero_flux' is not a known boundary (Periodic, ZeroFlux); using Periodic; "
             "did you mean 'ZeroFlux'?"),
            (example("grand_potential_grain_ch.toml", 'model = "standard"', 'model = "Guo2023"'),
             "grand_potential_grain_ch: 'Guo2023' is not a known model (standard, guo2023); using standard; "
             "did you mean 'guo2023'?"),
        ]
        for text, line in cases:
            with self.subTest(line):
                self.write("c.toml", text)
                rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 0, err)
                self.assertEqual(err.count("[WARN] " + line + "\n"), 1, err)
        # The file road's texts, in a run as in validate-config.
        self.write("gch.toml", 'noise_type = "GUO"\ngrain_init = "circlar"\nAc = 0.001\n[grid]\nnx = 8\nny = 8\n'
                               '[time]\ndt = 0.001\nnum_steps = 2\n[output]\ndirectory = "gch"\n')
        self.write("c.toml", entry_file("grand_potential_grain_ch", "gch.toml"))
        lines = ["[WARN] grand_potential_grain_ch: 'GUO' is not a known noise_type (none, guo); using none; "
                 "did you mean 'guo'?\n",
                 "[WARN] grand_potential_grain_ch: 'circlar' is not a known grain_init (voronoi, circular); "
                 "using voronoi; did you mean 'circular'?\n"]
        for args in (["validate-config", "--config", "c.toml"], ["--config", "c.toml"]):
            rc, _, err = self.run_bin(*args)
            self.assertEqual(rc, 0, err)
            self.assertEqual([l + "\n" for l in err.splitlines() if "is not a known" in l], lines, args)

    def test_a_config_file_that_cannot_be_found_is_the_only_report(self):
        # Started from another directory, the example's own file name leads nowhere: its keys are not
        # called unknown before the failure to load it.
        rc, _, err = self.run_bin("--config", os.path.join(os.path.abspath(EXAMPLES), "grand_potential_threephase.toml"))
        self.assertEqual(rc, 2, err)
        self.assertIn("Failed to load config file: examples/grand_potential_threephase.toml (", err)
        self.assertNotIn("unknown key", err)

    def test_every_inline_solver_reports_typos_and_refuses_non_finite_numbers(self):
        examples = inline_examples()
        self.assertGreaterEqual(len(examples), 8)
        for path in examples:
            text = open(path, encoding="utf-8").read()
            found = first_float_key(text)
            self.assertIsNotNone(found, path)
            line, key = found
            name = os.path.basename(path)
            with self.subTest(name, case="nan"):
                for bad in ("nan", "inf", "-inf"):
                    self.write("c.toml", text.replace(line, "{} = {}".format(key, bad), 1))
                    rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                    self.assertEqual(rc, 1, err)
                    self.assertIn("Configuration error: {} must be finite\n".format(key), err)
            with self.subTest(name, case="typo"):
                typo = key + key[-1]
                self.write("c.toml", text.replace(line, "{} = 1.0".format(typo), 1))
                rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertIn("unknown key '{}' (did you mean '{}'?)\n".format(typo, key), err)

    def test_file_errors_name_the_path_tried(self):
        absolute = os.path.realpath(self.dir)
        rc, out, err = self.run_bin("--config", "missing.toml")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error: IO error: missing.toml ({}/missing.toml): No such file or directory\n".format(absolute))

        self.write("bad.toml", "kappa = = 1\n")
        cases = [
            ("missing file", entry_file("grand_potential_spinodal", "sub/absent.toml"),
             "Failed to load config file: sub/absent.toml ({}/sub/absent.toml): No such file or directory\n".format(absolute)),
            ("syntax error", entry_file("grand_potential_spinodal", "bad.toml"),
             "Failed to load config file: bad.toml ({}/bad.toml): ".format(absolute)),
            ("absolute path", entry_file("grand_potential_spinodal", absolute + "/none.toml"),
             "Failed to load config file: {}/none.toml: No such file or directory\n".format(absolute)),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.write("c.toml", text)
                rc, _, err = self.run_bin("--config", "c.toml")
                self.assertEqual(rc, 2, err)
                self.assertIn(expected, err)
        # The syntax report still points at the line and column.
        self.write("c.toml", entry_file("grand_potential_spinodal", "bad.toml"))
        self.assertIn("line 1, column", self.run_bin("--config", "c.toml")[2])


if __name__ == "__main__":
    unittest.main()
