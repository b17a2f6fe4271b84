"""Intervals of 0 in every solver's example: refused at load naming the key as the entry spells it,
by validate-config and by a run alike (a run never gets as far as dividing by one); where a 0 has a
meaning of its own, or a run of 0 steps counts nothing by it, the configuration validates and runs."""
import glob
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase, example  # noqa: E402

# (example, the key as written in the example's files, the key as the refusal names it, what it counts)
REFUSED = [
    ("grain_growth_remapped", "remapping_interval", "remapping_interval", "remapping"),
    ("grain_growth_remapped", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_spinodal", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_spinodal", "stats_interval", "stats_interval", "statistics row"),
    ("grand_potential_twophase", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_1d_binary", "output_interval", "output_interval", "profile"),
    ("grand_potential_1d_binary", "stats_interval", "stats_interval", "statistics row"),
    ("grand_potential_1d_ternary", "output_interval", "output_interval", "profile"),
    ("grand_potential_1d_ternary", "stats_interval", "stats_interval", "statistics row"),
    ("grand_potential_solidification", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_ripening", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_grain_ch", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_grain_ch", "stats_interval", "stats_interval", "statistics row"),
    ("grand_potential_grain_spinodal", "output_interval", "output_interval", "snapshot"),
    ("grand_potential_grain_spinodal", "stats_interval", "stats_interval", "statistics row"),
    ("grand_potential_threephase", "interval", "output.interval", "snapshot"),
    ("grand_potential_threephase", "stats_interval", "output.stats_interval", "statistics row"),
    ("grand_potential_oxidation", "interval", "output.interval", "snapshot"),
    ("grand_potential_oxidation", "stats_interval", "output.stats_interval", "statistics row"),
    ("grand_potential_pure_metal", "interval", "output.interval", "snapshot"),
    ("grand_potential_pure_metal", "stats_interval", "output.stats_interval", "statistics row"),
    ("grand_potential_single_oxide", "interval", "output.interval", "snapshot"),
    ("grand_potential_single_oxide", "stats_interval", "output.stats_interval", "statistics row"),
]


class Intervals(TempDirCase):
    def copy_with(self, name, changes):
        """The example copied into the test's directory with each (key, value) of `changes` set in
        every file of it; returns the framework file's path."""
        framework, _ = example(name, self.dir)
        for path in glob.glob(os.path.join(self.dir, "examples", "*.toml")):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for key, value in changes:
                text = re.sub(r"^(\s*%s\s*=\s*)[0-9]+" % key, r"\g<1>%d" % value, text, flags=re.M)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return framework

    def test_an_interval_of_zero_is_refused_at_load_naming_its_key(self):
        for name, written, key, between in REFUSED:
            with self.subTest(example=name, key=key):
                fw = self.copy_with(name, [(written, 0)])
                refusal = "%s must be at least 1, got 0: it counts the steps from one %s to the next" % (key, between)
                rc, _, err = self.run_bin("validate-config", "--config", fw)
                self.assertEqual(rc, 1, err)
                self.assertIn(refusal, err)
                rc, _, err = self.run_bin("--config", fw)
                self.assertEqual(rc, 2, err)
                self.assertIn("[WARN] Failed to load plugin '%s': " % name, err)
                self.assertIn(refusal, err)
                self.assertNotIn("panicked", err)

    def test_a_run_of_no_steps_counts_nothing_by_an_interval_of_zero(self):
        # The oxide family's last outputs test the step count against the intervals: 0 is a multiple of both.
        for name in ("grand_potential_spinodal", "grand_potential_pure_metal", "grand_potential_single_oxide",
                     "grand_potential_oxidation", "grand_potential_threephase"):
            with self.subTest(example=name):
                fw = self.copy_with(name, [("num_steps", 0), ("interval", 0), ("stats_interval", 0),
                                           ("output_interval", 0)])
                rc, _, err = self.run_bin("validate-config", "--config", fw)
                self.assertEqual(rc, 0, err)
                rc, _, err = self.run_bin("--config", fw)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("panicked", err)

    def test_zeros_with_a_meaning_of_their_own_validate_and_run(self):
        # grain_growth: no snapshots and no periodic progress; ripening and solidification: statistics
        # at every snapshot.
        cases = [
            ("grain_growth", [("output_interval", 0), ("progress_interval", 0)]),
            ("grand_potential_ripening", [("stats_interval", 0)]),
            ("grand_potential_solidification", [("stats_interval", 0)]),
        ]
        for name, changes in cases:
            with self.subTest(example=name):
                fw = self.copy_with(name, changes + [("num_steps", 4)])
                rc, _, err = self.run_bin("validate-config", "--config", fw)
                self.assertEqual(rc, 0, err)
                rc, _, err = self.run_bin("--config", fw)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("panicked", err)


if __name__ == "__main__":
    unittest.main()
