"""A plugin author's path: generate a project, build it with the steps new-plugin prints against this
build, check its ABI metadata, load and run it."""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase  # noqa: E402

NEXT_STEPS = ("Creating new plugin: heat_flux\n\n"
              "Plugin project created successfully at: heat_flux\n\n"
              "Next steps:\n"
              "  1. cd heat_flux\n"
              "  2. Edit src/lib.cpp to implement your plugin functionality\n"
              "  3. cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build\n"
              "  4. Add the compiled plugin to your framework configuration\n")


# The build must find tessalume by itself: no package path comes from the environment.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("CMAKE_PREFIX_PATH", "tessalume_DIR", "tessalume_ROOT", "TESSALUME_ROOT")}


class NewPlugin(TempDirCase):
    def run_tool(self, *args, cwd=None):
        p = subprocess.run(list(args), cwd=cwd or self.dir, env=CLEAN_ENV, capture_output=True, text=True,
                           timeout=600)
        self.assertEqual(p.returncode, 0, f"{args}\n{p.stdout}\n{p.stderr}")
        return p.stdout

    def test_printed_steps_build_a_plugin_that_passes_check_abi_and_runs(self):
        rc, out, err = self.run_bin("new-plugin", "--name", "heat_flux")
        self.assertEqual((rc, out, err), (0, NEXT_STEPS, "\nFramework completed successfully\n"))
        project = os.path.join(self.dir, "heat_flux")
        self.assertEqual(sorted(os.listdir(project)), [".gitignore", "CMakeLists.txt", "README.md", "src"])

        # Steps 1 and 3 exactly as printed, against the plain build tree that made the project.
        steps = re.findall(r"^  \d\. (.*)$", out, re.M)
        self.run_tool("sh", "-c", steps[0] + " && " + steps[2])
        build = os.path.join(project, "build")
        self.assertIn("100% tests passed", self.run_tool("ctest", "--test-dir", build, "--output-on-failure"))

        # The build writes the metadata sidecar beside the library, so check-abi passes as it is.
        self.assertEqual(self.run_bin("check-abi", "--plugin", "heat_flux/build/heat_flux.dll"),
                         (0, "Checking ABI compatibility for: heat_flux/build/heat_flux.dll\n\n"
                             "✓ Plugin is compatible with framework 0.1.0\n\n"
                             "Plugin is compatible with this framework version.\n",
                          "\nFramework completed successfully\n"))
        # The sidecar says what the library itself reports.
        lib = ctypes.CDLL(os.path.join(build, "heat_flux.dll"))
        lib.get_plugin_abi_metadata.restype = ctypes.c_char_p
        with open(os.path.join(build, "heat_flux.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), json.loads(lib.get_plugin_abi_metadata().decode("utf-8")))

        # The loader looks in ./plugins; the library exports compatible metadata, so no warning.
        # check-abi there needs the metadata file too, and names it when only the library was copied.
        os.mkdir(os.path.join(self.dir, "plugins"))
        shutil.copy(os.path.join(build, "heat_flux.dll"), os.path.join(self.dir, "plugins", "heat_flux.dll"))
        rc, out, err = self.run_bin("check-abi", "--plugin", "plugins/heat_flux.dll")
        self.assertEqual(rc, 1)
        self.assertIn("✗ Plugin is NOT compatible:\n  - Plugin does not declare an ABI version\n", out)
        self.assertEqual(err, "Metadata file 'plugins/heat_flux.json' not found: the plugin's build writes "
                              "heat_flux.json beside heat_flux.dll; copy both files.\n")
        with open(os.path.join(project, "README.md"), encoding="utf-8") as f:
            copy_line = next(line for line in f if line.startswith("cp build/"))
        self.run_tool("sh", "-c", "cd heat_flux && " + copy_line.replace("<run directory>", ".."))
        self.assertEqual(self.run_bin("check-abi", "--plugin", "plugins/heat_flux.dll")[0], 0)
        with open(os.path.join(self.dir, "run.toml"), "w", encoding="utf-8") as f:
            f.write('[[app_plugin]]\nname = "heat_flux"\nsource = "external"\n\n[app_plugin.config]\nanswer = 42\n')
        rc, out, err = self.run_bin("--config", "run.toml")
        self.assertEqual((rc, out), (0, ""), err)
        self.assertRegex(err, r"\A\[INFO\] Running heat_flux plugin!\nOK heat_flux: Completed successfully "
                              r"\(\d+\.\d\dms\)\n\nFramework completed successfully\n\Z")
        # Its line goes through the program's log: with JSON lines, standard output holds nothing else.
        rc, out, err = self.run_bin("--config", "run.toml", "--output-format", "jsonl")
        self.assertEqual(rc, 0, err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertIn({"type": "log", "level": "info", "target": "heat_flux", "message": "Running heat_flux plugin!"},
                      [{"type": e["type"], **{k: e["data"].get(k) for k in ("level", "target", "message")}}
                       for e in events])

        # A second project of the same name is refused, and the first stays as it was.
        with open(os.path.join(project, "src", "lib.cpp"), encoding="utf-8") as f:
            before = f.read()
        self.assertEqual(self.run_bin("new-plugin", "-n", "heat_flux"),
                         (1, "Creating new plugin: heat_flux\n\n",
                          "Error: Directory 'heat_flux' already exists\nPlease remove it or choose a different location.\n"))
        with open(os.path.join(project, "src", "lib.cpp"), encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

    def test_unicode_name_builds(self):
        # CMake refuses such target names; the project keeps a fixed target and sets the file name.
        rc, out, err = self.run_bin("new-plugin", "--name", "wärme_1", "--output", "w")
        self.assertEqual(rc, 0, err)
        build = os.path.join(self.dir, "w", "build")
        self.run_tool("cmake", "-S", os.path.join(self.dir, "w"), "-B", build, "-G", "Ninja")
        self.run_tool("cmake", "--build", build)
        self.run_tool("ctest", "--test-dir", build)
        self.assertTrue(os.path.isfile(os.path.join(build, "wärme_1.dll")))

    def test_refused_names(self):
        for name in ("heat-flux", "heat flux", ""):
            self.assertEqual(self.run_bin("new-plugin", "--name", name),
                             (1, f"Creating new plugin: {name}\n\n",
                              "Error: Plugin name must contain only alphanumeric characters and underscores\n"), name)
        for name in ("9lives", "_9lives"):
            self.assertEqual(self.run_bin("new-plugin", "--name", name),
                             (1, f"Creating new plugin: {name}\n\n",
                              f"Error: Plugin name '{name}' must begin with a letter (after any leading underscores), "
                              "not '9': the project's C++ type is named after it\n"), name)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
