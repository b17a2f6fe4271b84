"""What the 1-D grand-potential solvers write is whole, never written through a link, and one run at a
time per directory: links planted at every output name, a directory whose lock another process holds,
and runs killed while they write large profiles."""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import BIN, dir_bytes, read_bytes, run, write  # noqa: E402

SOLVERS = [("grand_potential_1d_binary", 4), ("grand_potential_1d_ternary", 7)]  # columns of a profile row


def framework(solver, nx=32, steps=4, interval=2):
    return ('[[app_plugin]]\nname = "%s"\n[app_plugin.config]\ninit_type = "single_interface"\n'
            'output_directory = "out"\noutput_interval = %d\nstats_interval = 1\n'
            'grid = { nx = %d, Lx = %r }\ntime = { dt = 0.01, num_steps = %d }\n'
            % (solver, interval, nx, nx / 2.0, steps))


def run_alone(solver):
    """The files of a run into a directory of its own."""
    with tempfile.TemporaryDirectory() as tmp:
        write(os.path.join(tmp, "fw.toml"), framework(solver))
        r = run(["-c", "fw.toml"], tmp)
        assert r.returncode == 0, r.stderr
        return dir_bytes(os.path.join(tmp, "out"))


class Files(unittest.TestCase):
    def test_links_at_the_output_names_are_replaced_never_followed(self):
        for solver, _ in SOLVERS:
            with self.subTest(solver=solver), tempfile.TemporaryDirectory() as tmp:
                alone = run_alone(solver)
                out = os.path.join(tmp, "out")
                os.makedirs(out)
                precious = os.path.join(tmp, "precious.txt")
                write(precious, "keep me\n")
                for name in alone:
                    os.symlink(precious, os.path.join(out, name))
                write(os.path.join(tmp, "fw.toml"), framework(solver))
                r = run(["-c", "fw.toml"], tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read_bytes(precious), b"keep me\n")
                self.assertEqual(dir_bytes(out), alone)
                self.assertFalse([n for n in os.listdir(out) if os.path.islink(os.path.join(out, n))])

    def test_a_directory_in_use_is_refused_and_left_alone(self):
        for solver, _ in SOLVERS:
            with self.subTest(solver=solver), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "out")
                os.makedirs(out)
                write(os.path.join(out, "output_statistics.csv"), "rows of the run in progress\n")
                write(os.path.join(tmp, "fw.toml"), framework(solver))
                with open(os.path.join(out, ".tessalume-lock"), "w") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    before = dir_bytes(out)
                    r = run(["-c", "fw.toml"], tmp)
                    self.assertEqual(dir_bytes(out), before)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("FAIL %s: " % solver, r.stderr)
                self.assertIn("Output directory 'out' is in use by another run", r.stderr)
                # Once the directory is free, the run goes ahead.
                self.assertEqual(run(["-c", "fw.toml"], tmp).returncode, 0)

    def test_killed_runs_leave_whole_files_and_the_next_run_clears_temporaries(self):
        nx = 200000
        for solver, columns in SOLVERS:
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "out")
                write(os.path.join(tmp, "fw.toml"), framework(solver, nx=nx, steps=100000, interval=1))
                for delay in (0.05, 0.2, 0.45, 0.8):
                    with self.subTest(solver=solver, delay=delay):
                        p = subprocess.Popen([BIN, "-c", "fw.toml"], cwd=tmp, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                        time.sleep(delay)
                        p.send_signal(signal.SIGKILL)
                        p.wait()
                        for name in os.listdir(out) if os.path.isdir(out) else []:
                            if name.startswith(".tessalume"):
                                continue
                            with open(os.path.join(out, name)) as f:
                                text = f.read()
                            self.assertTrue(text.endswith("\n"), name)
                            lines = text.splitlines()
                            if name.endswith("_statistics.csv"):
                                self.assertTrue(all(l.count(",") == lines[0].count(",") for l in lines), name)
                            else:
                                self.assertEqual(len(lines), nx + 1, name)
                                self.assertTrue(all(l.count(",") == columns - 1 for l in lines[1:]), name)
                write(os.path.join(tmp, "fw.toml"), framework(solver, nx=nx, steps=0))
                self.assertEqual(run(["-c", "fw.toml"], tmp).returncode, 0)
                self.assertFalse([n for n in os.listdir(out) if n.startswith(".tessalume")])


if __name__ == "__main__":
    unittest.main()
