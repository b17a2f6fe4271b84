"""Every number of the two grain solvers' configuration files, set to nan and to -1: refused at load naming
the key and the value, warned naming the key where the model has a fallback for it, or accepted where
any sign has a meaning; validate-config and a run say the same."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import TempDirCase, file_entry, write_files  # noqa: E402

FILE = "%s\ngrid = { nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }\ntime = { dt = 0.002, num_steps = 2 }\n" \
       "output = { directory = \"out\" }\n"

M_C = "m(c) = m0 + m1*c^2 + m2*c^2(1-c)^2 + m3*c^4 must be non-negative for c in [0, 1], got -1 at c = 0"

# solver: {key: what -1 gives}: a refusal ("refused", text), a warning ("warned", text) or None (loads).
# nan is refused as "{key} must be finite, got NaN" for every key.
KEYS = {
    "grand_potential_grain_ch": {
        "Ac": ("refused", "Ac must be positive, got -1"),
        "kappa_c": ("refused", "kappa values must be positive"),
        "M0": ("refused", "M0 must be non-negative, got -1"),
        "m0": ("refused", M_C),
        "m1": None, "m2": None, "m3": None,  # m(c) as a whole holds the wells
        "kappa_g": ("refused", "kappa values must be positive"),
        "L_ac": ("refused", "L_ac must be positive"),
        "eps": ("refused", "eps must be positive, got -1"),
        "interface_width": ("refused", "interface_width must be positive, got -1"),
        "M_bulk": ("refused", "M_bulk must be non-negative, got -1"),
        "M_gb": ("refused", "M_gb must be non-negative, got -1"),
        "M_b": None, "M_t": None,  # the Guo2023 law's, not the Standard one's
        "noise_alpha": None,  # the noise is symmetric about 0
        "grain_cx": None,
        "grain_cy": None,  # below 0: the middle of the domain
        "grain_r": ("refused", "grain_r must be positive, got -1"),
        "c0": ("warned", "c0 = -1 lies outside [0, 1]: the composition starts at 0"),
        "noise": ("warned", "noise = -1 is negative: the composition starts without noise"),
    },
    "grand_potential_grain_spinodal": {
        "kappa_grain": ("refused", "kappa values must be positive"),
        "kappa_spinodal": ("refused", "kappa values must be positive"),
        "m": ("refused", "m must be positive, got -1"),
        "Va": ("refused", "Va must be positive, got -1"),
        "gamma": ("refused", "gamma must be positive, got -1"),
        "L_ac": ("refused", "L_ac must be positive"),
        "interface_width": ("refused", "interface_width must be positive, got -1"),
        "eps": ("refused", "epsilon must be positive"),
        "mobility": ("refused", "mobility must be non-negative, got -1"),
        "diffusivity": ("refused", "diffusivity must be non-negative, got -1"),
        "c_alpha": ("refused", "c_alpha must lie in [0, 1], got -1"),
        "c_beta": ("refused", "c_beta must lie in [0, 1], got -1"),
        "noise_factor": None,  # the noise is symmetric about 0
    },
}


class ValueDomains(TempDirCase):
    def outcome(self, solver, keys):
        write_files(self.dir, file_entry(solver, FILE % keys, "case.toml"))
        checked = self.run_bin("validate-config", "--config", "fw.toml")
        # Each case starts in an empty output directory: a rerun's rows would draw their own warning.
        shutil.rmtree(os.path.join(self.dir, "out"), ignore_errors=True)
        ran = self.run_bin("--config", "fw.toml")
        return checked, ran

    def check(self, solver, keys, expected):
        (vrc, _, verr), (rc, _, err) = self.outcome(solver, keys)
        kind, text = expected or ("loads", None)
        if kind == "refused":
            self.assertEqual((vrc, rc), (1, 2), err)
            self.assertIn("Failed to load config file: ", err)
            for stream in (verr, err):
                self.assertIn(text, stream)
        else:
            self.assertEqual((vrc, rc), (0, 0), err)
            warnings = [l for l in err.splitlines() if "[WARN]" in l]
            self.assertEqual(warnings, [l for l in verr.splitlines() if "[WARN]" in l])
            if kind == "warned":
                self.assertEqual(len(warnings), 1, err)
                self.assertIn(text, warnings[0])
            else:
                self.assertEqual(warnings, [], err)

    def test_nan_and_minus_one(self):
        for solver, keys in KEYS.items():
            for key, minus_one in keys.items():
                with self.subTest(solver=solver, key=key, value="nan"):
                    self.check(solver, "%s = nan" % key, ("refused", "%s must be finite, got NaN" % key))
                with self.subTest(solver=solver, key=key, value=-1):
                    self.check(solver, "%s = -1.0" % key, minus_one)


if __name__ == "__main__":
    unittest.main()
