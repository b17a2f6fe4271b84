"""The built-in help, version and log_analyzer plugins run through a framework file."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase, sanitized_build  # noqa: E402

BIN = os.environ.get("TESSALUME_BIN", "tessalume")
SOURCE = os.environ.get("TESSALUME_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

HELP = (
    "Tessalume Plugin Framework - Help\n"
    "\n"
    "Available built-in plugins:\n"
    "  help         - Display this help message\n"
    "  version      - Show version information\n"
    "  log_analyzer - Analyze log files for ERROR lines\n"
    "\n"
    "Usage:\n"
    "  Plugins are configured in your TOML config file under [plugins]\n"
    "  Built-in plugins can be referenced by name\n"
)
VERSION = (
    "Tessalume Plugin Framework v0.1.0\n"
    "Plugin Schema Version: 1.0\n"
    "Built-in plugins: help, version\n"
)
NO_STATISTICS = (
    "Statistical analysis: disabled\n"
    "Enable with 'enable_statistics: true' in configuration\n"
    "\n"
    "=== Analysis Complete ===\n"
)


class BuiltinPlugins(TempDirCase):
    # Files of bytes: the log analyzer's input need not be text.
    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def run_framework(self, toml):
        self.write("framework.toml", toml.encode())
        p = subprocess.run([BIN, "--config", "framework.toml"], cwd=self.dir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")

    def analyzer(self, log_path, batch_size=1000, statistics=False):
        return self.run_framework(
            "[[app_plugin]]\n"
            'name = "log_analyzer"\n'
            'source = "builtin"\n'
            "[app_plugin.config]\n"
            f'log_path = "{log_path}"\n'
            f"batch_size = {batch_size}\n"
            f"enable_statistics = {'true' if statistics else 'false'}\n")

    def test_help_and_version_texts(self):
        rc, out, err = self.run_framework(
            '[[app_plugin]]\nname = "help"\nsource = "builtin"\n[app_plugin.config]\n\n'
            '[[app_plugin]]\nname = "version"\nsource = "builtin"\n'
            "[app_plugin.config]\nn = 3\nnested = { x = 1.5, list = [1, 2] }\n")
        self.assertEqual(out, HELP + VERSION)
        self.assertEqual(rc, 0, err)
        self.assertIn("OK help: Completed successfully (", err)
        self.assertIn("OK version: Completed successfully (", err)

    def test_small_log_with_crlf_repeated_error_and_partial_batch(self):
        self.write("app.log",
                   b"2026 INFO start\r\n"
                   b"2026 ERROR disk ERROR full\r\n"
                   b"2026 error lower case\n"
                   b"xERRORx\n"
                   b"last line ERROR without newline")
        rc, out, err = self.analyzer("app.log", batch_size=2)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out,
                         "Analyzing log file: app.log\n"
                         "Batch size: 2\n"
                         "\n"
                         "Processed batch 1: 2 lines, 1 errors found\n"
                         "Processed batch 2: 4 lines, 2 errors found\n"
                         "Processed batch 3: 5 lines, 3 errors found\n"
                         "\n"
                         "=== Log Analysis Results ===\n"
                         "\n"
                         "Log file: app.log\n"
                         "Total lines processed: 5\n"
                         "ERROR lines found: 3\n"
                         "Batches processed: 3\n"
                         "\n" + NO_STATISTICS)

    def test_statistics(self):
        self.write("app.log", b"".join(b"ERROR x\n" if i % 4 == 0 else b"INFO y\n" for i in range(1000)))
        rc, out, err = self.analyzer("app.log", statistics=True)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith(
            "=== Statistical Analysis ===\n"
            "\n"
            "Error frequency: 0.2500 (errors per line)\n"
            "Normalized error count: 0.2500 (range [0, 1])\n"
            "Numeric field values (normalized to [0, 1]):\n"
            "  [Number(0.20000000298023224), Number(0.800000011920929), Number(0.0), Number(1.0), "
            "Number(0.4000000059604645), Number(0.10000000149011612), Number(0.6000000238418579), "
            "Number(0.30000001192092896)]\n"
            "Errors per batch: 250.00\n"
            "\n"
            "=== Analysis Complete ===\n"), out)
        self.assertIn("Computing statistical metrics...\n"
                      "  - Normalized 8 numeric field values using prop_normalize\n", out)

    def test_empty_log_with_statistics_fails(self):
        self.write("empty.log", b"")
        rc, out, err = self.analyzer("empty.log", statistics=True)
        self.assertEqual(out,
                         "Analyzing log file: empty.log\n"
                         "Batch size: 1000\n"
                         "\n"
                         "Processed batch 1: 0 lines, 0 errors found\n"
                         "\n"
                         "Computing statistical metrics...\n")
        self.assertIn("FAIL log_analyzer: Other error: max must be greater than min\n", err)
        self.assertEqual(rc, 3)

    def test_files_that_cannot_be_analyzed(self):
        os.mkdir(os.path.join(self.dir, "logs"))
        self.write("bad.log", b"one\ntwo\n\xc3\x28 bad\nfour\n")
        cases = [
            ("missing.log", 1000, "", "Log file not found: 'missing.log'"),
            ("logs", 1000, "", "Failed to open log file 'logs': Is a directory"),
            ("bad.log", 1,
             "Analyzing log file: bad.log\nBatch size: 1\n\n"
             "Processed batch 1: 1 lines, 0 errors found\n"
             "Processed batch 2: 2 lines, 0 errors found\n",
             "Failed to read line: stream did not contain valid UTF-8"),
        ]
        for path, batch, expected_out, message in cases:
            with self.subTest(path=path):
                rc, out, err = self.analyzer(path, batch_size=batch)
                self.assertEqual(out, expected_out)
                self.assertIn(f"FAIL log_analyzer: Other error: {message}\n", err)
                self.assertEqual(rc, 3)

    @unittest.skipIf(sanitized_build(), "the sanitizer reserves address space of its own")
    def test_a_log_of_one_line_longer_than_memory_is_counted(self):
        # 2 GiB of NUL bytes without a newline (a sparse file: no disk space), analysed under an address
        # space limit of 1 GB: the line is scanned a read at a time, never held whole.
        with open(os.path.join(self.dir, "one_line.log"), "wb") as f:
            f.truncate(2 * 1024**3 - 5)
            f.seek(0, os.SEEK_END)
            f.write(b"ERROR")
        self.write("framework.toml", b'[[app_plugin]]\nname = "log_analyzer"\nsource = "builtin"\n'
                                     b'[app_plugin.config]\nlog_path = "one_line.log"\n')
        p = subprocess.run(["/bin/bash", "-c", 'ulimit -v 1000000; exec "$@"', "bash", BIN, "--config", "framework.toml"],
                           cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                           env=dict(os.environ, OMP_NUM_THREADS="1"))
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace"))
        self.assertIn("Total lines processed: 1\nERROR lines found: 1\n", out)

    def test_configuration_errors_prevent_loading(self):
        for config, message in [
            ('batch_size = 10\n', "Missing required configuration field: 'log_path'"),
            ('log_path = "app.log"\nbatch_size = 0\n', "batch_size must be greater than 0"),
        ]:
            with self.subTest(message=message):
                rc, out, err = self.run_framework(
                    '[[app_plugin]]\nname = "log_analyzer"\nsource = "builtin"\n'
                    "[app_plugin.config]\n" + config)
                self.assertEqual(out, "")
                self.assertIn(message, err)
                self.assertNotEqual(rc, 0)

    def test_quick_start(self):
        # The configuration that `make run` starts with, run from the repository root.
        p = subprocess.run([BIN, "--config", os.path.join("examples", "quickstart.toml")], cwd=SOURCE,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(p.stdout.decode("utf-8"), HELP + VERSION + (
            "Analyzing log file: examples/quickstart.log\n"
            "Batch size: 4\n"
            "\n"
            "Processed batch 1: 4 lines, 0 errors found\n"
            "Processed batch 2: 8 lines, 2 errors found\n"
            "Processed batch 3: 10 lines, 2 errors found\n"
            "\n"
            "Computing statistical metrics...\n"
            "  - Normalized 8 numeric field values using prop_normalize\n"
            "\n"
            "=== Log Analysis Results ===\n"
            "\n"
            "Log file: examples/quickstart.log\n"
            "Total lines processed: 10\n"
            "ERROR lines found: 2\n"
            "Batches processed: 3\n"
            "\n"
            "=== Statistical Analysis ===\n"
            "\n"
            "Error frequency: 0.2000 (errors per line)\n"
            "Normalized error count: 0.2000 (range [0, 1])\n"
            "Numeric field values (normalized to [0, 1]):\n"
            "  [Number(0.20000000298023224), Number(0.800000011920929), Number(0.0), Number(1.0), "
            "Number(0.4000000059604645), Number(0.10000000149011612), Number(0.6000000238418579), "
            "Number(0.30000001192092896)]\n"
            "Errors per batch: 0.67\n"
            "\n"
            "=== Analysis Complete ===\n"))
        for name in ("help", "version", "log_analyzer"):
            self.assertIn(f"OK {name}: Completed successfully (", err)


if __name__ == "__main__":
    unittest.main()
