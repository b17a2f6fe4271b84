"""A composition the files write outside [0, 1] is named where a user looks, in every solver that writes
one: on the terminal (the first excursion on each side, then at the end the furthest over the steps the
run checked) and in the summary where the solver writes one. One row per case the model writes that way
from a start inside [0, 1], each from an example with a few keys changed."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tempfile  # noqa: E402

from run_common import example, run, sanitized_build  # noqa: E402

# example, its keys changed, the content named, the side ("below 0" or "above 1"), the summary file
# (relative to the example's output directory), if the solver writes one
CASES = [
    ("grand_potential_spinodal", {"c_beta": "0.0008", "num_steps": "600"}, "concentration", "below 0", None),
    ("grand_potential_1d_binary", {"c_initial": "0.00035", "num_steps": "2000"}, "c", "below 0",
     "output_summary.json"),
    ("grand_potential_1d_ternary", {"k_A_beta": "0.01", "dt": "0.0004504", "num_steps": "60000",
                                    "output_interval": "20000", "stats_interval": "200"}, "c_A", "above 1",
     "output_summary.json"),
    ("grand_potential_1d_ternary", {"k_A_beta": "0.01", "dt": "0.0004504", "num_steps": "60000",
                                    "output_interval": "20000", "stats_interval": "200"}, "c_C", "below 0",
     "output_summary.json"),
]


def set_keys(path, keys):
    with open(path) as f:
        text = f.read()
    for key, value in keys.items():
        text, n = re.subn(r"(?m)^%s = \S+" % key, "%s = %s" % (key, value), text)
        assert n == 1, key
    with open(path, "w") as f:
        f.write(text)


@unittest.skipIf(sanitized_build(), "the runs are long for the sanitizer build; the unit tests cover the check")
class ContentsOutsideTheirRange(unittest.TestCase):
    def test_every_solver_names_a_written_content_outside_its_range(self):
        for name, keys, content, side, summary in CASES:
            with self.subTest(example=name, content=content), tempfile.TemporaryDirectory() as tmp:
                config, _ = example(name, tmp)
                set_keys(os.path.join(tmp, config), keys)
                r = run(["--config", config], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                first = re.search(r"\[WARN\] %s = (-?[0-9.e-]+) at cell [0-9, ]+ at step (\d+) is %s: the run writes "
                                  r"a content outside \[0, 1\] and goes on" % (content, side), r.stderr)
                self.assertTrue(first, r.stderr)
                value = float(first.group(1))
                self.assertTrue(value < 0.0 if side == "below 0" else value > 1.0)
                if summary is None:
                    continue
                directory = os.path.join(tmp, "output", name)
                with open(os.path.join(directory, summary)) as f:
                    told = json.load(f)["warnings"]
                furthest = [t for t in told if re.fullmatch(
                    r"Of the \d+ steps checked \(the output steps among 0 to %s\), %s = -?[0-9.e-]+ at cell \d+ at "
                    r"step \d+ was the %s, %s" % (keys["num_steps"], content,
                                                  "lowest" if side == "below 0" else "highest", side), t)]
                self.assertEqual(len(furthest), 1, told)


if __name__ == "__main__":
    unittest.main()
