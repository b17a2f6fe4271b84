"""Inputs that must be refused at load with a message naming what to fix, never a crash: keys nested
deeper than any configuration needs, a plugin library cut short, and a misspelt config_file that
leaves an entry without its keys."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import SOURCE, TempDirCase  # noqa: E402

ENTRY = '[[app_plugin]]\nname = "{}"\n[app_plugin.config]\n'


def mapped_shared_library():
    """The path of a real shared library this interpreter has mapped (its C library)."""
    with open("/proc/self/maps", encoding="utf-8") as f:
        for line in f:
            path = line.split()[-1]
            if re.search(r"/libc\.so\.6$|/libc-[0-9.]+\.so$", path) and os.path.isfile(path):
                return path
    raise unittest.SkipTest("no C library mapped")


class LoadGuards(TempDirCase):
    def check_refused(self, config, *messages):
        """A run ends with exit code 2 and validate-config with 1, both saying each of `messages`."""
        for args, code in ((["--config", config], 2), (["validate-config", "--config", config], 1)):
            rc, _, err = self.run_bin(*args)
            self.assertEqual(rc, code, err[-2000:])
            for message in messages:
                self.assertIn(message, err)
            self.assertNotIn("panicked", err)

    def test_keys_nested_past_any_real_use_are_refused_naming_file_and_line(self):
        deep = ".".join(["a"] * 100000)
        too_deep = "keys nested {} levels deep, more than the 512 a configuration may hold\n --> line {}, column 1\n"
        self.write("sp.toml", "kappa = 1.0\n\n" + deep + " = 1\n")
        cases = [
            ("key.toml", ENTRY.format("help") + deep + " = 1\n", "error in 'key.toml'", too_deep.format(100002, 4)),
            ("header.toml", ENTRY.format("help") + "[" + deep + "]\nx = 1\n", "error in 'header.toml'",
             too_deep.format(100000, 4)),
            ("entry.toml", ENTRY.format("grand_potential_spinodal") + 'config_file = "sp.toml"\n',
             "Failed to load config file: sp.toml (", too_deep.format(100000, 3)),
        ]
        for name, text, *messages in cases:
            with self.subTest(name):
                self.write(name, text)
                self.check_refused(name, *messages)

    def test_a_plugin_library_cut_short_is_refused_naming_the_file(self):
        with open(mapped_shared_library(), "rb") as f:
            head = f.read(3000)
        self.write("cut.toml", '[[app_plugin]]\nname = "cut"\nsource = "external"\n')
        os.mkdir(os.path.join(self.dir, "plugins"))
        with open(os.path.join(self.dir, "plugins", "cut.dll"), "wb") as f:
            f.write(head)
        self.check_refused("cut.toml", "Library loading error for plugins/cut.dll: the file is cut short (")

    def test_a_misspelt_config_file_is_named_by_every_solver(self):
        rc, out, err = self.run_bin("list", "solvers")
        self.assertEqual(rc, 0, err)
        solvers = re.findall(r"^  (\w+) - ", out, re.M)
        self.assertGreaterEqual(len(solvers), 15, out)
        for solver in solvers:
            with self.subTest(solver):
                self.write("c.toml", ENTRY.format(solver) + 'config_fle = "examples/x.config.toml"\n')
                rc, _, err = self.run_bin("validate-config", "--config", "c.toml")
                self.assertEqual(rc, 1, err)
                self.assertIn("[WARN] {}: unknown key 'config_fle' (did you mean 'config_file'?)\n".format(solver), err)


if __name__ == "__main__":
    unittest.main()
