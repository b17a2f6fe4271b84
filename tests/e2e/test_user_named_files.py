"""Files named by the user that are no regular files (a FIFO that nobody writes or reads, a device
that never ends) and files far larger than any configuration: each is refused at once, naming the file,
with the exit code of its road; nothing waits for a writer or a reader, nothing reads without end."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import SOURCE, TempDirCase  # noqa: E402

# A refusal is immediate: a run that waits fails the test here instead of holding CI.
TempDirCase.RUN_TIMEOUT = 30

SPINODAL = """
[[app_plugin]]
name = "grand_potential_spinodal"
source = "builtin"
[app_plugin.config]
output_directory = "out"
output_interval = 2
stats_interval = 2
[app_plugin.config.grid]
nx = 16
ny = 16
Lx = 16.0
[app_plugin.config.time]
dt = 0.01
num_steps = 4
"""


class UserNamedFiles(TempDirCase):
    def fifo(self, name="fifo"):
        path = os.path.join(self.dir, name)
        os.mkfifo(path)
        return path

    def test_configurations_are_read_only_from_regular_files(self):
        self.fifo("fifo.toml")
        big = os.path.join(self.dir, "big.toml")
        with open(big, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: no disk taken
        cases = [
            ("fifo.toml", "fifo.toml (%s): Not a regular file" % os.path.join(self.dir, "fifo.toml")),
            ("/dev/zero", "/dev/zero: Not a regular file"),
            ("big.toml", "File too large: 67108865 bytes (at most 67108864 bytes are read)"),
        ]
        for name, said in cases:
            for command, code in (([], 1), (["validate-config"], 1)):
                with self.subTest(name=name, command=command):
                    got, out, err = self.run_bin(*command, "--config", name)
                    self.assertEqual(got, code, out + err)
                    self.assertIn(said, out + err)

    def test_a_solver_configuration_file_that_is_no_regular_file_is_refused_at_load(self):
        self.fifo()
        self.write("fw.toml", '[[app_plugin]]\nname = "grand_potential_pure_metal"\nsource = "builtin"\n'
                              '[app_plugin.config]\nconfig_file = "fifo"\n')
        code, out, err = self.run_bin("--config", "fw.toml")
        self.assertEqual(code, 2, out + err)
        self.assertIn("Failed to load config file: fifo (%s): Not a regular file" % os.path.join(self.dir, "fifo"),
                      err)

    def test_a_name_holding_a_nul_byte_is_refused_never_cut_short_to_another_file(self):
        # The system reads a name only up to its NUL byte: "sp.toml\0x" would open sp.toml, "x\0y" would
        # write every output file of the run to the one file "x".
        solver_file = ('[grid]\nnx = 16\nny = 16\nLx = 16.0\nLy = 16.0\n[time]\ndt = 0.01\nnum_steps = 4\n'
                       '[output]\ndirectory = "{directory}"\nprefix = "{prefix}"\ninterval = 2\nstats_interval = 2\n')
        entry = ('[[app_plugin]]\nname = "grand_potential_spinodal"\nsource = "builtin"\n'
                 '[app_plugin.config]\nconfig_file = "%s"\n')
        cases = [
            ("solver configuration file", "sp.toml\\u0000x", "out", "spinodal", 2,
             "Failed to load config file: sp.toml\\0x (%s\\0x): a file name cannot hold a NUL character"
             % os.path.join(self.dir, "sp.toml")),
            ("output directory", "sp.toml", "out\\u0000x", "spinodal", 3,
             "I/O error: 'out\\0x': a file name cannot hold a NUL character"),
            ("file prefix", "sp.toml", "out", "x\\u0000y", 3,
             "I/O error: 'out/x\\0y_step_000000.vti': a file name cannot hold a NUL character"),
        ]
        for what, config_file, directory, prefix, code, said in cases:
            with self.subTest(what):
                self.write("sp.toml", solver_file.format(directory=directory, prefix=prefix))
                self.write("fw.toml", entry % config_file)
                got, out, err = self.run_bin("--config", "fw.toml")
                self.assertEqual(got, code, out + err)
                self.assertIn(said, err)
                # Nothing was written under the name's start.
                for cut in ("out/x", "out/spinodal_step_000000.vti"):
                    self.assertFalse(os.path.exists(os.path.join(self.dir, cut)), cut)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["fw.toml", "out", "sp.toml"] if what == "file prefix" else ["fw.toml", "sp.toml"])
                if what == "file prefix":
                    self.assertEqual(os.listdir(os.path.join(self.dir, "out")), [])

    def test_a_log_that_is_no_regular_file_fails_the_analysis(self):
        self.fifo()
        for log in ("fifo", "/dev/zero"):
            with self.subTest(log=log):
                self.write("fw.toml", '[[app_plugin]]\nname = "log_analyzer"\nsource = "builtin"\n'
                                      '[app_plugin.config]\nlog_path = "%s"\n' % log)
                code, out, err = self.run_bin("--config", "fw.toml")
                self.assertEqual(code, 3, out + err)
                self.assertIn("Failed to open log file '%s': Not a regular file" % log, err)

    def test_a_progress_file_that_is_no_regular_file_leaves_the_events_on_standard_output(self):
        fifo = self.fifo()
        self.write("fw.toml", SPINODAL)
        # Nobody reads the FIFO, and then a reader holds it open: neither takes the events.
        reader = None
        for with_reader in (False, True):
            with self.subTest(with_reader=with_reader):
                if with_reader:
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                code, out, err = self.run_bin("--config", "fw.toml", "--output-format", "jsonl",
                                              "--progress-file", "fifo")
                self.assertEqual(code, 0, out + err)
                self.assertIn("[WARN] Could not open progress file 'fifo' (Not a regular file); progress events "
                              "go to standard output only", err)
                self.assertIn('"type":"simulation_completed"', out)
        os.close(reader)


if __name__ == "__main__":
    unittest.main()
