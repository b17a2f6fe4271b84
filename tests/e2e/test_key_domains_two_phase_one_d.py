"""Every float key of the solidification, ripening and 1-D grand-potential examples, set to nan and to -1,
as validate-config meets it: refused naming the key (as the example writes it) and the value, or
accepted with a warning line that names it, or (at -1) accepted where the key's sign has a meaning: a
chemical potential, an anisotropy strength."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import SOURCE, run, write  # noqa: E402

EXAMPLES = ["grand_potential_solidification", "grand_potential_ripening", "grand_potential_1d_binary",
            "grand_potential_1d_ternary"]

# Keys whose sign has a meaning: -1 is a valid value.
SIGNED = {"mu_eq", "mu_initial", "sigma_param", "mu_param"}

# The words a refusal of a grid or time key starts with, where its rule keeps its own words.
WORDS = {"Lx": ("Lx",), "dt": ("dt", "Time step")}

FLOAT_LINE = re.compile(r"^(\w+)(\s*=\s*)(-?[0-9]+\.[0-9]*(?:e-?[0-9]+)?)(.*)$")


def float_keys(text):
    return [m.group(1) for m in map(FLOAT_LINE.match, text.splitlines()) if m]


def with_value(text, key, value):
    lines = []
    for line in text.splitlines():
        m = FLOAT_LINE.match(line)
        lines.append(m.group(1) + m.group(2) + value + m.group(4) if m and m.group(1) == key else line)
    return "\n".join(lines) + "\n"


class KeyDomains(unittest.TestCase):
    def test_every_float_key_at_nan_and_minus_one(self):
        for name in EXAMPLES:
            with open(os.path.join(SOURCE, "examples", name + ".toml"), encoding="utf-8") as f:
                text = f.read()
            keys = float_keys(text)
            self.assertGreater(len(keys), 5, name)
            for key in keys:
                for value in ("nan", "-1.0"):
                    with self.subTest(example=name, key=key, value=value), tempfile.TemporaryDirectory() as tmp:
                        write(os.path.join(tmp, "fw.toml"), with_value(text, key, value))
                        r = run(["validate-config", "--config", "fw.toml"], tmp)
                        lines = [l for l in r.stderr.splitlines() if l.startswith("[WARN]")]
                        named = [l for l in lines if any(w in l for w in WORDS.get(key, (key,)))]
                        if value == "-1.0" and key in SIGNED:
                            # In the key's domain: it loads, or only the time step must shrink for it
                            # (a strong anisotropy makes solidification's fronts carry their full lag).
                            step_only = [l for l in lines if "Failed to load plugin" in l and "Time step dt = " in l]
                            self.assertTrue(r.returncode == 0 or (r.returncode == 1 and step_only), r.stderr)
                        elif r.returncode == 0:
                            self.assertTrue(named, r.stderr)
                        else:
                            self.assertEqual(r.returncode, 1, r.stderr)
                            failed = [l for l in lines if "Failed to load plugin" in l]
                            self.assertEqual(len(failed), 1, r.stderr)
                            self.assertTrue(any(w in failed[0] for w in WORDS.get(key, (key,))), failed[0])
                            # The entry's own keys meet "must be finite" as they are read.
                            self.assertIn("must be finite" if value == "nan" else "got -1", failed[0])


if __name__ == "__main__":
    unittest.main()
