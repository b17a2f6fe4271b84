"""A plugin author's path: generate a project, build it with CMake against this build, load and run it,
and check its ABI metadata."""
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

BUILD_DIR = os.environ.get("TESSALUME_BUILD_DIR", "")

NEXT_STEPS = ("Creating new plugin: heat_flux\n\n"
              "Plugin project created successfully at: heat_flux\n\n"
              "Next steps:\n"
              "  1. cd heat_flux\n"
              "  2. Edit src/lib.cpp to implement your plugin functionality\n"
              "  3. cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build\n"
              "  4. Add the compiled plugin to your framework configuration\n")


class NewPlugin(TempDirCase):
    def run_tool(self, *args):
        p = subprocess.run(list(args), cwd=self.dir, capture_output=True, text=True, timeout=600)
        self.assertEqual(p.returncode, 0, f"{args}\n{p.stdout}\n{p.stderr}")
        return p.stdout

    def test_generate_build_load_run_and_check(self):
        self.assertEqual(self.run_bin("new-plugin", "--name", "heat_flux"),
                         (0, NEXT_STEPS, "\nFramework completed successfully\n"))
        project = os.path.join(self.dir, "heat_flux")
        self.assertEqual(sorted(os.listdir(project)), [".gitignore", "CMakeLists.txt", "README.md", "src"])

        # Configure, build and test the project as its README says, against this build tree.
        build = os.path.join(project, "build")
        self.run_tool("cmake", "-S", project, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      f"-DCMAKE_PREFIX_PATH={BUILD_DIR}")
        self.run_tool("cmake", "--build", build)
        self.assertIn("100% tests passed", self.run_tool("ctest", "--test-dir", build, "--output-on-failure"))
        library = os.path.join(build, "heat_flux.dll")
        self.assertTrue(os.path.isfile(library))

        # The loader looks in ./plugins; the library exports compatible metadata, so no warning.
        os.mkdir(os.path.join(self.dir, "plugins"))
        shutil.copy(library, os.path.join(self.dir, "plugins", "heat_flux.dll"))
        with open(os.path.join(self.dir, "run.toml"), "w", encoding="utf-8") as f:
            f.write('[[app_plugin]]\nname = "heat_flux"\nsource = "external"\n\n[app_plugin.config]\nanswer = 42\n')
        rc, out, err = self.run_bin("--config", "run.toml")
        self.assertEqual((rc, out), (0, "Running heat_flux plugin!\n"), err)
        self.assertRegex(err, r"\AOK heat_flux: Completed successfully \(\d+\.\d\dms\)\n\nFramework completed successfully\n\Z")

        # check-abi reads the sidecar: give it exactly what the library itself reports.
        lib = ctypes.CDLL(os.path.join(self.dir, "plugins", "heat_flux.dll"))
        lib.get_plugin_abi_metadata.restype = ctypes.c_char_p
        metadata = json.loads(lib.get_plugin_abi_metadata().decode("utf-8"))
        self.assertEqual(metadata, {"version": "0.1.0", "framework_requirement": "^0.1.0",
                                    "abi_version": "1", "rust_version": "1.92.0"})
        with open(os.path.join(self.dir, "plugins", "heat_flux.json"), "w", encoding="utf-8") as f:
            json.dump(metadata, f)
        self.assertEqual(self.run_bin("check-abi", "--plugin", "plugins/heat_flux.dll"),
                         (0, "Checking ABI compatibility for: plugins/heat_flux.dll\n\n"
                             "✓ Plugin is compatible with framework 0.1.0\n\n"
                             "Plugin is compatible with this framework version.\n",
                          "\nFramework completed successfully\n"))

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
        self.run_tool("cmake", "-S", os.path.join(self.dir, "w"), "-B", build, "-G", "Ninja",
                      f"-DCMAKE_PREFIX_PATH={BUILD_DIR}")
        self.run_tool("cmake", "--build", build)
        self.run_tool("ctest", "--test-dir", build)
        self.assertTrue(os.path.isfile(os.path.join(build, "wärme_1.dll")))

    def test_refused_names(self):
        for name in ("heat-flux", "heat flux", ""):
            self.assertEqual(self.run_bin("new-plugin", "--name", name),
                             (1, f"Creating new plugin: {name}\n\n",
                              "Error: Plugin name must contain only alphanumeric characters and underscores\n"), name)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
