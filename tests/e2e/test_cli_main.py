"""The program as a user runs it: command line, normal run, outcome lines and exit codes."""
import json
import os
import shutil
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase  # noqa: E402

MISSING = ("Configuration file path is required for normal execution mode.\n"
           "Use --config <path> or -c <path>\n"
           "Or use --help to see available commands.")

USAGE = """
Usage: tessalume --config <path>
   or: tessalume -c <path>

Execute plugins directly using a configuration file.

Commands:
  tessalume list all                       List all available resources
  tessalume list solvers                   List available solvers
  tessalume list properties                List available property models
  tessalume list utilities                 List available utilities
  tessalume list plugins                   List available built-in plugins

Developer commands:
  tessalume validate-config --config <FILE> Validate configuration file
  tessalume generate-config [--output <FILE>]
  tessalume check-abi --plugin <FILE>
  tessalume list-abi
  tessalume new-plugin --name <NAME>

Use 'tessalume --help' for more information.
"""

PARSE_FAILED = "\nPlugin execution error: Other error: Failed to parse command-line arguments\n"

GRAIN_GROWTH = """
[[app_plugin]]
name = "grain_growth"
[app_plugin.config]
num_order_params = 2
num_grains = 2
output_directory = "gg_out"
output_interval = 2
[app_plugin.config.grid]
nx = 8
ny = 8
nz = 1
dx = 1.0
[app_plugin.config.time]
dt = 0.01
num_steps = 4
"""

SPINODAL = """
[[app_plugin]]
name = "grand_potential_spinodal"
[app_plugin.config]
output_directory = "sp_out"
output_interval = 2
Ly = 3.0
grid = { nx = 6, ny = 4, Lx = 3.0 }
time = { dt = 0.05, num_steps = 2 }

[[app_plugin]]
name = "help"

[[app_plugin]]
name = "version"
"""


class Cli(TempDirCase):
    def test_no_arguments(self):
        self.assertEqual(len(MISSING), 136)
        rc, out, err = self.run_bin()
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error: " + MISSING + "\n" + USAGE)
        # Options alone do not make a run either.
        for args in (["-v"], ["--output-format", "jsonl"]):
            self.assertEqual(self.run_bin(*args), (1, "", "Error: " + MISSING + "\n" + USAGE))

    def test_version_everywhere(self):
        self.assertEqual(self.run_bin("--version"), (0, "tessalume 0.1.0\n", ""))
        self.assertEqual(self.run_bin("-V"), (0, "tessalume 0.1.0\n", ""))
        for args in (["list", "-V"], ["list", "all", "--version"], ["validate-config", "-V"], ["new-plugin", "--version"]):
            rc, out, err = self.run_bin(*args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertIn("0.1.0", out, args)

    def test_help(self):
        rc, out, err = self.run_bin("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("A plugin-based field simulation framework", out)
        self.assertIn("Human-readable text output (default)", out)
        self.assertTrue(out.endswith("EXECUTION MODES:\n1. Direct plugin execution:\ntessalume --config <file>\n\n"
                                     "2. Developer commands:\ntessalume list all\ntessalume validate-config --config <file>\n\n"
                                     "For more information, use: tessalume --help\n"), out)
        rc, out, err = self.run_bin("help", "list")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("List various types of plugins and resources", out)
        self.assertIn("List all available built-in plugins", out)
        self.assertEqual(self.run_bin("list", "help"), (0, out, ""))
        # `list` alone: its help on standard error and a parse failure.
        rc, out2, err = self.run_bin("list")
        self.assertEqual((rc, out2), (3, ""))
        self.assertEqual(err, out + PARSE_FAILED)

    def test_parse_failures(self):
        for args in (["--output-format", "JSONL", "-c", "x.toml"], ["-c", "a.toml", "-c", "b.toml"], ["x.toml"],
                     ["-c", ""], ["list", "all", "-v"], ["help", "nothing"]):
            rc, out, err = self.run_bin(*args)
            self.assertEqual((rc, out), (3, ""), args)
            self.assertTrue(err.endswith(PARSE_FAILED), (args, err))
            self.assertGreater(len(err), len(PARSE_FAILED), args)

    def test_configuration_errors(self):
        self.write("bad.toml", "[[app_plugin]\nname = 1\n")
        rc, out, err = self.run_bin("-c", "bad.toml")
        self.assertEqual((rc, out), (2, ""))
        self.assertTrue(err.startswith("Configuration parse error in 'bad.toml': Failed to parse TOML: "), err)
        self.assertEqual(self.run_bin("-c", "missing.toml"),
                         (1, "", "Error: IO error: missing.toml ({}/missing.toml): No such file or directory\n".format(
                             os.path.realpath(self.dir))))
        self.write("dup.toml", '[[app_plugin]]\nname = "help"\n[[app_plugin]]\nname = "help"\n')
        self.assertEqual(self.run_bin("-c", "dup.toml"),
                         (2, "", "Configuration validation error in 'config': Duplicate plugin name: help\n"))

    def test_one_ok_one_fail(self):
        self.write("run.toml", '[[app_plugin]]\nname = "version"\n\n[[app_plugin]]\nname = "log_analyzer"\n'
                               '[app_plugin.config]\nlog_path = "absent.log"\n')
        rc, out, err = self.run_bin("-c", "run.toml")
        self.assertEqual(rc, 3)
        self.assertIn("Tessalume Plugin Framework v0.1.0", out)
        self.assertRegex(err, r"\AOK version: Completed successfully \(\d+\.\d\dms\)\n"
                              + re.escape("FAIL log_analyzer: Other error: Log file not found: 'absent.log'\n"
                                          "\n1 plugin(s) failed:\n"
                                          "  - log_analyzer: Other error: Log file not found: 'absent.log'\n"
                                          "\nPlugin execution error: Other error: One or more plugins failed to execute\n")
                              + r"\Z")

    def test_entries_that_fail_to_load_are_reported(self):
        self.write("none.toml", '[[app_plugin]]\nname = "nothing_here"\n\n[[app_plugin]]\nname = "x"\nsource = "external"\n')
        rc, out, err = self.run_bin("-c", "none.toml")
        self.assertEqual((rc, out), (2, ""))
        lines = err.split("\n")
        self.assertTrue(lines[0].startswith("[WARN] Failed to load plugin 'nothing_here': Plugin load error in nothing_here: "
                                            "Built-in plugin 'nothing_here' not found. Available built-in plugins: "), err)
        self.assertEqual(lines[1], "[WARN] Failed to load plugin 'x': Plugin load error in x: Cannot find external plugin "
                                   "library for 'x'. Searched in: x.dll and plugins/x.dll")
        self.assertEqual(lines[2:], ["No plugins loaded.", "", "2 plugin(s) failed to load", ""])

        # A failed load next to a successful run still ends with code 2.
        self.write("some.toml", '[[app_plugin]]\nname = "version"\n\n[[app_plugin]]\nname = "nothing_here"\n')
        rc, out, err = self.run_bin("-c", "some.toml")
        self.assertEqual(rc, 2)
        self.assertTrue(err.endswith("ms)\n\n1 plugin(s) failed to load\n"), err)

    def test_a_file_without_entries_runs_nothing_and_fails(self):
        # An empty file, or entries under a misspelt key: the run and validate-config refuse the file,
        # say that nothing is run and name the key meant, and neither ends in success.
        typo = "unknown key 'app_plugins', line 1 (did you mean 'app_plugin'?)"
        for name, text, tail in [("empty.toml", "", ""),
                                 ("typo.toml", '[[app_plugins]]\nname = "version"\n', "; " + typo)]:
            with self.subTest(name):
                self.write(name, text)
                message = "No [[app_plugin]] entry, so nothing is run" + tail
                self.assertEqual(self.run_bin("-c", name),
                                 (2, "", f"Configuration validation error in '{name}': {message}\n"))
                rc, out, err = self.run_bin("validate-config", "--config", name)
                self.assertEqual((rc, out), (1, f"Validating configuration file: {name}\n\n"))
                self.assertTrue(err.startswith(f"✗ Validation error in '{name}':\n\nDetails:\n  {message}\n\n"), err)
                self.assertNotIn("successfully", err)

    def test_verbose_summary(self):
        self.write("v.toml", '[[app_plugin]]\nname = "help"\ncategory = "solver"\n\n[[app_plugin]]\nname = "grain_growth"\n'
                             'source = "external"\n\n[[app_plugin]]\nname = "mine"\nsource = "external"\n')
        rc, out, err = self.run_bin("--verbose", "-c", "v.toml")
        self.assertEqual(rc, 2)
        self.assertTrue(out.startswith("Loading configuration from: v.toml\nFound 3 app plugin(s) to load\n"
                                       "  - help (category: Utility, source: Builtin)\n"
                                       "  - grain_growth (category: Solver, source: External)\n"
                                       "  - mine (category: Uncategorized, source: External)\n"), out)
        self.assertTrue(err.startswith("Loading plugins...\n[WARN] Failed to load plugin 'grain_growth'"), err)
        self.assertIn("\nStarting framework...\nOK help: Completed successfully (", err)

    def test_jsonl_with_progress_file(self):
        self.write("gg.toml", GRAIN_GROWTH)
        for _ in range(2):  # the progress file is appended to, never truncated
            rc, out, err = self.run_bin("--output-format", "jsonl", "--progress-file", "progress.jsonl", "-c", "gg.toml")
            self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        with open(os.path.join(self.dir, "progress.jsonl"), encoding="utf-8") as f:
            file_lines = f.read().splitlines()
        self.assertEqual(file_lines[len(file_lines) // 2:], lines)
        self.assertEqual(len(file_lines), 2 * len(lines))

        def strict(text):
            def no_constants(c):
                raise ValueError("non-JSON constant " + c)
            return json.loads(text, parse_constant=no_constants)
        events = [strict(line) for line in lines]
        for e in events:
            self.assertEqual(sorted(e.keys()), ["data", "timestamp", "type"])
            self.assertRegex(e["timestamp"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")
        self.assertEqual(events[0]["type"], "simulation_started")
        self.assertEqual(events[-1]["type"], "simulation_completed")
        self.assertTrue(err.endswith("\nFramework completed successfully\n"), err)

        # The text mode writes no events and creates no progress file.
        rc, out, err = self.run_bin("--progress-file", "text.jsonl", "-c", "gg.toml")
        self.assertEqual((rc, out), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "text.jsonl")))

    def test_texts_of_each_output_mode(self):
        self.write("sp.toml", SPINODAL)
        banner = "Grand Potential Spinodal Solver{} \u2014 Grid: 6 x 4 (Lx=3, Ly=3), steps: 2, dt: 0.05\n"
        # Text mode: the banner names no JSONL mode, and a progress file it will not write is said so.
        rc, out, err = self.run_bin("--progress-file", "p.jsonl", "-c", "sp.toml")
        self.assertEqual(rc, 0, err)
        self.assertIn("[INFO] " + banner.format(""), err)
        self.assertIn("[WARN] --progress-file 'p.jsonl' is ignored: progress events are written only with "
                      "--output-format jsonl\n", err)
        self.assertIn("Tessalume Plugin Framework - Help\n", out)
        self.assertIn("Tessalume Plugin Framework v0.1.0\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "p.jsonl")))

        # JSONL mode: standard output holds JSON lines only; the built-ins' texts go to standard error.
        # Into an emptied directory, so that no warning of rows appended to the first run's is due.
        shutil.rmtree(os.path.join(self.dir, "sp_out"))
        rc, out, err = self.run_bin("--output-format", "jsonl", "--progress-file", "p.jsonl", "-c", "sp.toml")
        self.assertEqual(rc, 0, err)
        self.assertIn("[INFO] " + banner.format(" (JSONL mode)"), err)
        self.assertNotIn("[WARN]", err)
        self.assertIn("Tessalume Plugin Framework - Help\n", err)
        self.assertIn("Tessalume Plugin Framework v0.1.0\n", err)
        self.assertTrue(out and all(line.startswith('{"type":') for line in out.splitlines()), out)

    def test_unopenable_progress_file(self):
        self.write("gg.toml", GRAIN_GROWTH)
        rc, out, err = self.run_bin("--output-format", "jsonl", "--progress-file", "no/such/dir/p.jsonl", "-c", "gg.toml")
        self.assertEqual(rc, 0)
        self.assertIn('"type":"simulation_completed"', out)
        self.assertTrue(err.startswith("[WARN] Could not open progress file 'no/such/dir/p.jsonl'"), err)

    def test_list_shows_every_registered_solver(self):
        # Sorted by name, each with the plugin's own description (not the registration text).
        solvers = [
            ("cahn_hilliard", "Simulates spinodal decomposition in binary alloys using the Cahn-Hilliard equation"),
            ("grain_growth", "Simulates grain growth in polycrystalline materials using the Allen-Cahn equation"),
            ("grain_growth_remapped",
             "Grain growth phase-field solver with grain identity remapping for reduced memory usage"),
            ("grand_potential_1d_binary",
             "One-dimensional binary Grand Potential solver (periodic BC, Allen-Cahn + Cahn-Hilliard coupled)"),
            ("grand_potential_1d_ternary", "One-dimensional ternary Grand Potential solver (periodic BC, two chemical "
                                           "potentials, solvent C derived)"),
            ("grand_potential_grain_ch",
             "Grain + Cahn-Hilliard solver (Ramanarayan & Abinandanan 2003) with standard/Guo2023 variants"),
            ("grand_potential_grain_spinodal",
             "Multi-grain + spinodal decomposition grand potential solver (2D, periodic BC, Voronoi init)"),
            ("grand_potential_oxidation",
             "Grand-Potential based alloy oxidation solver (2D, mixed BC: Dirichlet/no-flux/periodic)"),
            ("grand_potential_pure_metal",
             "Grand-Potential Pure Metal Oxidation solver (M-O binary, single mu_O, Wagner kinetics)"),
            ("grand_potential_ripening", "Two-phase (M/P) isotropic Grand Potential solver (2D) for binary alloy Ostwald "
                                         "ripening: many precipitate particles on a matrix, near-equilibrium "
                                         "(mu\u2248mu_eq), driven by Gibbs-Thomson curvature (IdealSolution free energy)."),
            ("grand_potential_single_oxide",
             "Grand-Potential Single-Oxide solver (gamma + A2O3, ln-type O, Wagner validation)"),
            ("grand_potential_solidification", "Two-phase (L/S) Grand Potential solver (2D) for binary alloy isothermal "
                                               "solidification with cubic interface anisotropy (Bragard)."),
            ("grand_potential_spinodal", "Single-phase grand potential spinodal decomposition solver (2D, periodic BC)"),
            ("grand_potential_threephase",
             "Three-phase Grand Potential solver (2D, no-flux BC, grain boundary allotriomorph)"),
            ("grand_potential_twophase",
             "Two-phase Grand Potential solver (3D, periodic BC, Allen-Cahn + Cahn-Hilliard coupled)"),
        ]
        rows = "".join(f"  {n} - {d}\n" for n, d in solvers)
        usage = ('\n  Usage Example:\n    [[app_plugin]]\n    name = "<solver_name>"\n    source = "builtin"\n\n'
                 "    [app_plugin.config]\n    # Solver-specific configuration\n")
        solver_section = "Solver Plugins\n  Core simulation and computation engines\n\n" + rows + usage + "\n"
        self.assertEqual(self.run_bin("list", "solvers"), (0, solver_section, "\nFramework completed successfully\n"))

        utility_rows = ("  help - Displays help information for available commands\n"
                        "  log_analyzer - Analyzes log files and generates statistics\n"
                        "  version - Displays version information\n")
        utility_section = "Utility Plugins\n  Helper tools and utilities\n\n" + utility_rows + "\n"
        self.assertEqual(self.run_bin("list", "utilities")[:2], (0, utility_section))

        property_section = "Property Plugins\n  Compute and return values based on inputs\n\n  No property plugins available.\n\n"
        rc, out, _ = self.run_bin("list", "all")
        self.assertEqual(out, "Available Resources\n\n" + solver_section + "\n" + property_section + "\n" + utility_section
                         + "\nUsage:\n  tessalume --config <config_file>\n\nTo list specific categories:\n"
                           "  tessalume list solvers\n  tessalume list properties\n  tessalume list utilities\n"
                           "  tessalume list plugins\n")

        # The ungrouped listing merges solvers and utilities in byte order.
        merged = sorted(solvers + [("help", "Displays help information for available commands"),
                                   ("log_analyzer", "Analyzes log files and generates statistics"),
                                   ("version", "Displays version information")])
        rc, out, _ = self.run_bin("list", "plugins")
        self.assertEqual(out, "Available Built-in Plugins\n\n  All registered built-in plugins (ungrouped)\n\n"
                         + "".join(f"  {n} - {d}\n" for n, d in merged)
                         + '\nTo use a built-in plugin, add it to your configuration file:\n\n[[app_plugin]]\n'
                           'name = "<plugin_name>"\nsource = "builtin"\n\nTo list all resources by category:\n'
                           "  tessalume list all\n")

    def test_developer_command_success_lines(self):
        rc, out, err = self.run_bin("list", "properties")
        self.assertEqual((rc, err), (0, "\nFramework completed successfully\n"))
        self.assertEqual(out, "Property Plugins\n  Compute and return values based on inputs\n\n"
                              "  No property plugins available.\n\n")
        rc, out, err = self.run_bin("validate-config", "--config", "absent.toml")
        self.assertEqual(rc, 1)
        self.assertNotIn("Framework completed", err)
        # A valid file: the summary and the run line on standard output, the fixed success line last.
        self.write("ok.toml", '[[app_plugin]]\nname = "version"\n')
        rc, out, err = self.run_bin("validate-config", "--config", "ok.toml")
        self.assertEqual((rc, err), (0, "\nFramework completed successfully\n"))
        self.assertTrue(out.endswith("    • version (source: Builtin)\n\nTo run this configuration:\n"
                                     "  tessalume --config ok.toml\n"), out)


if __name__ == "__main__":
    unittest.main()
