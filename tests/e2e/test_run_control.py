"""Every time-stepping solver's example run as a user runs it, watched from outside: SIGINT and SIGTERM
stop it cleanly at a step boundary, the jsonl output mode gives JSON lines only, and a terminal on
standard error gets one self-updating progress line while pipes see plain lines."""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_common import BIN, SOURCE  # noqa: E402

import vtk  # noqa: E402

# Plugin name -> the example files it reads (the framework file first).
SOLVERS = {
    "grain_growth": ["grain_growth.toml"],
    "grain_growth_remapped": ["grain_growth_remapped.toml"],
    "grand_potential_spinodal": ["grand_potential_spinodal.toml"],
    "grand_potential_twophase": ["grand_potential_twophase.toml"],
    "grand_potential_threephase": ["grand_potential_threephase.toml"],
    "grand_potential_grain_ch": ["grand_potential_grain_ch.toml"],
    "grand_potential_grain_spinodal": ["grand_potential_grain_spinodal.toml"],
    "grand_potential_solidification": ["grand_potential_solidification.toml"],
    "grand_potential_ripening": ["grand_potential_ripening.toml"],
    "grand_potential_1d_binary": ["grand_potential_1d_binary.toml"],
    "grand_potential_1d_ternary": ["grand_potential_1d_ternary.toml"],
    "grand_potential_oxidation": ["grand_potential_oxidation.toml", "grand_potential_oxidation.config.toml"],
    "grand_potential_pure_metal": ["grand_potential_pure_metal.toml", "grand_potential_pure_metal.config.toml"],
    "grand_potential_single_oxide": ["grand_potential_single_oxide.toml",
                                     "grand_potential_single_oxide.config.toml"],
}

# Steps of a run long enough to be stopped by a signal. Solidification's step limit falls as its run grows
# (its fronts travel farther and carry the step's lag with them), so its long run is the example's own time
# (t = 100), which its dt holds.
LONG_RUN = {"grand_potential_solidification": 1600}


def long_run(solver):
    return LONG_RUN.get(solver, 10 ** 8)


INTERRUPTED = re.compile(r"^Interrupted by (SIGINT|SIGTERM) at step (\d+); files up to step (\d+) are complete$")


def example(tmp, solver, steps, interval=None):
    """Copies the solver's example files into tmp/examples with `steps` steps (and output and statistics
    intervals of `interval`); returns the framework file's path relative to tmp."""
    os.makedirs(os.path.join(tmp, "examples"), exist_ok=True)
    for name in SOLVERS[solver]:
        with open(os.path.join(SOURCE, "examples", name)) as f:
            text = f.read()
        text = re.sub(r"(?m)^num_steps\s*=\s*\d+", "num_steps = %d" % steps, text)
        if interval is not None:
            text = re.sub(r"(?m)^(output_interval|interval|stats_interval)\s*=\s*\d+", r"\1 = %d" % interval, text)
        with open(os.path.join(tmp, "examples", name), "w") as f:
            f.write(text)
    return os.path.join("examples", SOLVERS[solver][0])


def files_below(tmp):
    found = []
    for root, _dirs, files in os.walk(tmp):
        if os.path.relpath(root, tmp).split(os.sep)[0] == "examples":
            continue
        found += [os.path.join(root, f) for f in files]
    return found


def unreadable(path):
    """Why a written file is not whole, or None."""
    if path.endswith(".vti"):
        reader = vtk.vtkXMLImageDataReader()
        errors = []
        reader.AddObserver("ErrorEvent", lambda *a: errors.append(1))
        reader.GetExecutive().AddObserver("ErrorEvent", lambda *a: errors.append(1))
        reader.SetFileName(path)
        reader.Update()
        if errors or reader.GetErrorCode() != 0 or reader.GetOutput().GetNumberOfPoints() == 0:
            return "VTK reader error"
        return None
    with open(path, "rb") as f:
        text = f.read().decode()
    if path.endswith(".csv"):
        lines = text.splitlines()
        if not text.endswith("\n") or len({line.count(",") for line in lines if line}) > 1:
            return "cut-off row"
    if path.endswith(".json"):
        json.loads(text)
    return None


def start_jsonl(fw, tmp, ignored=None, env=None, stderr=subprocess.PIPE):
    """The program on `fw` in jsonl mode, its standard output on a pipe. SIGINT and SIGTERM take their
    default action in it, except `ignored` (ignored at start): a test runner that started this script in
    the background, where a shell ignores SIGINT, passes that on to every child otherwise."""
    def stop_signals():
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, signal.SIG_IGN if sig == ignored else signal.SIG_DFL)

    return subprocess.Popen([BIN, "-c", fw, "--output-format", "jsonl"], cwd=tmp, env=env, stdout=subprocess.PIPE,
                            stderr=stderr, text=True, preexec_fn=stop_signals)


class Signals(unittest.TestCase):
    def interrupt(self, solver, sig, tmp):
        """Starts a long run, sends `sig` once its first output is saved; returns (exit code, stderr)."""
        fw = example(tmp, solver, long_run(solver))
        p = start_jsonl(fw, tmp)
        try:
            for line in p.stdout:
                if json.loads(line)["type"] == "output_saved":
                    p.send_signal(sig)
                    break
            _out, err = p.communicate(timeout=120)
            return p.returncode, err
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    def test_a_signal_stops_every_solver_at_a_step_boundary_with_whole_files(self):
        for i, solver in enumerate(SOLVERS):
            sig = (signal.SIGINT, signal.SIGTERM)[i % 2]
            with self.subTest(solver=solver, sig=sig.name), tempfile.TemporaryDirectory() as tmp:
                code, err = self.interrupt(solver, sig, tmp)
                self.assertEqual(code, 128 + sig, err)
                last = err.splitlines()[-1]
                m = INTERRUPTED.match(last)
                self.assertTrue(m, err)
                self.assertEqual(m.group(1), sig.name)
                self.assertGreaterEqual(int(m.group(2)), int(m.group(3)))
                self.assertNotIn("FAIL", err)
                self.assertNotIn("Framework completed successfully", err)
                written = files_below(tmp)
                names = [os.path.basename(f) for f in written]
                self.assertFalse([n for n in names if n.startswith(".tessalume")], names)
                self.assertTrue([n for n in names if n.endswith((".vti", ".csv"))], names)
                for f in written:
                    self.assertIsNone(unreadable(f), f)

    def test_a_second_signal_stops_at_once_and_leaves_no_lock_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            fw = example(tmp, "grain_growth", 10 ** 8)
            # Long steps, so that the run is inside one when the signals come.
            with open(os.path.join(tmp, fw)) as f:
                text = f.read()
            with open(os.path.join(tmp, fw), "w") as f:
                f.write(re.sub(r"(?m)^(nx|ny)\s*=\s*\d+", r"\1 = 800", text))
            p = start_jsonl(fw, tmp, stderr=subprocess.DEVNULL)
            try:
                for line in p.stdout:
                    if json.loads(line)["type"] == "output_saved":
                        # Both signals reach the run together, while it is paused: however long this
                        # process waits between the two sends, the run reaches no step boundary in between.
                        p.send_signal(signal.SIGSTOP)
                        p.send_signal(signal.SIGINT)
                        p.send_signal(signal.SIGTERM)
                        p.send_signal(signal.SIGCONT)
                        break
                p.stdout.read()
                p.stdout.close()
                # Killed by whichever of the two was handled second, with no clean exit between them.
                self.assertIn(p.wait(timeout=120), (-signal.SIGINT, -signal.SIGTERM))
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertFalse(os.path.exists(os.path.join(tmp, "output", "grain_growth", ".tessalume-lock")))

    def two_signals(self, solver, tmp, attempt, outputs):
        """A run with a snapshot after every step gets SIGINT and SIGTERM at once after `outputs` saved
        outputs (and a pause that grows with `attempt`, with one to four workers); checks that it ends by
        one of them and returns the names of the files it leaves."""
        fw = example(tmp, solver, long_run(solver), interval=1)
        env = dict(os.environ, OMP_NUM_THREADS=str(1 + attempt % 4))
        p = start_jsonl(fw, tmp, env=env, stderr=subprocess.DEVNULL)
        try:
            saved = 0
            for line in p.stdout:
                if json.loads(line)["type"] == "output_saved":
                    saved += 1
                    if saved >= outputs:
                        break
            time.sleep(0.003 * attempt)
            p.send_signal(signal.SIGINT)
            p.send_signal(signal.SIGTERM)
            p.stdout.read()
            p.stdout.close()
            code = p.wait(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        # Killed by the second signal, or stopped cleanly when the first reached a boundary before the
        # second came.
        self.assertIn(code, (-signal.SIGINT, -signal.SIGTERM, 128 + signal.SIGINT, 128 + signal.SIGTERM))
        return [os.path.basename(f) for f in files_below(tmp)]

    def test_a_second_signal_while_files_are_written_leaves_no_temporary_file(self):
        # Most moments of a run fall inside a file being written; the pair of signals comes at a different
        # moment of each run.
        for solver in ("grain_growth", "grand_potential_spinodal", "grand_potential_ripening",
                       "grand_potential_threephase"):
            for attempt in range(6):
                with self.subTest(solver=solver, attempt=attempt), tempfile.TemporaryDirectory() as tmp:
                    names = self.two_signals(solver, tmp, attempt, 1 + attempt % 3)
                    self.assertFalse([n for n in names if n.startswith(".tessalume")], names)

    def test_two_signals_after_a_hundred_files_leave_no_temporary(self):
        # The handler records each file being written in a fixed set of slots that the files give back;
        # a run that has written more files than there are slots still has every file in flight recorded.
        for attempt in range(6):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as tmp:
                names = self.two_signals("grain_growth", tmp, attempt, 60 + attempt)  # two snapshots each
                self.assertGreater(len(names), 100)
                self.assertFalse([n for n in names if n.startswith(".tessalume")], names)

    def test_a_stop_signal_ignored_at_start_stays_ignored(self):
        # A job started in the background by a shell, or under trap "" INT, ignores that signal; the
        # other stop signal still stops the run cleanly.
        for ignored, stopper in ((signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(ignored=ignored.name), tempfile.TemporaryDirectory() as tmp:
                fw = example(tmp, "grain_growth", 10 ** 8)
                p = start_jsonl(fw, tmp, ignored=ignored)
                try:
                    saved = 0
                    for line in p.stdout:
                        if json.loads(line)["type"] == "output_saved":
                            saved += 1
                            if saved == 1:
                                p.send_signal(ignored)
                            if saved == 4:  # three more outputs after the ignored signal
                                p.send_signal(stopper)
                                break
                    _out, err = p.communicate(timeout=120)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 128 + stopper, err)
                m = INTERRUPTED.match(err.splitlines()[-1])
                self.assertTrue(m, err)
                self.assertEqual(m.group(1), stopper.name)


class JsonLines(unittest.TestCase):
    def test_standard_output_and_the_progress_file_hold_json_lines_only(self):
        for solver in list(SOLVERS) + ["cahn_hilliard"]:
            with self.subTest(solver=solver), tempfile.TemporaryDirectory() as tmp:
                if solver == "cahn_hilliard":
                    os.makedirs(os.path.join(tmp, "examples"))
                    shutil.copy(os.path.join(SOURCE, "examples", "cahn_hilliard.toml"), os.path.join(tmp, "examples"))
                    fw = os.path.join("examples", "cahn_hilliard.toml")
                else:
                    fw = example(tmp, solver, 20, interval=10)
                r = subprocess.run([BIN, "-c", fw, "--output-format", "jsonl", "--progress-file", "events.jsonl"],
                                   cwd=tmp, capture_output=True, text=True, timeout=300)
                # Every line is one JSON object (cahn_hilliard's run fails at once and writes none).
                events = [json.loads(line) for line in r.stdout.splitlines()]
                with open(os.path.join(tmp, "events.jsonl")) as f:
                    self.assertEqual(f.read(), r.stdout)
                if solver == "cahn_hilliard":
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                kinds = [e["type"] for e in events]
                self.assertIn("simulation_started", kinds)
                self.assertEqual(kinds[-1], "simulation_completed")
                saved = [e["data"]["step"] for e in events if e["type"] == "output_saved"]
                self.assertEqual(saved[0], 0)
                self.assertGreaterEqual(len(saved), 2)


def run_on_terminal(args, cwd):
    """Runs the program with standard error on a pseudo-terminal (raw, so bytes pass unchanged) and
    standard output on a pipe; returns (exit code, standard error bytes). The bytes are read until the
    terminal reports its other end closed (EIO once all is read): the kernel hands the program's last
    writes on to this end after a delay, which a busy machine draws out past the program's exit."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    p = subprocess.Popen([BIN] + args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    got = b""
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the program closed its end and everything it wrote has been read
            break
        if not chunk:
            break
        got += chunk
    os.close(master)
    return p.wait(timeout=60), got


# One drawing of the progress line, and the clearing of it.
PROGRESS = re.compile(rb"\r(Step \d+/\d+ \(\d+\.\d%\) \| elapsed \d\d:\d\d \| ETA (\d\d:\d\d|--:--))\x1b\[K")
CLEAR = b"\r\x1b[K"
DURATION = re.compile(r"\(\d+\.\d\dms\)")


class TerminalProgress(unittest.TestCase):
    def test_a_terminal_gets_one_progress_line_and_a_pipe_the_same_lines_as_before(self):
        for solver in SOLVERS:
            with self.subTest(solver=solver), tempfile.TemporaryDirectory() as tmp:
                fw = example(tmp, solver, 30, interval=10)
                code, on_terminal = run_on_terminal(["-c", fw], tmp)
                self.assertEqual(code, 0, on_terminal)
                drawn = PROGRESS.findall(on_terminal)
                self.assertTrue(drawn, on_terminal)
                self.assertTrue(all(d[0].startswith(b"Step ") and b"/30 (" in d[0] for d in drawn), drawn)
                # Without the line and its clearing, the terminal saw exactly what a pipe sees.
                plain = PROGRESS.sub(b"", on_terminal).replace(CLEAR, b"")
                self.assertNotIn(b"\r", plain)
                self.assertNotIn(b"\x1b", plain)
                # The same run into emptied directories, so that no warning of rows appended is due.
                for name in os.listdir(tmp):
                    path = os.path.join(tmp, name)
                    if name != "examples":
                        (shutil.rmtree if os.path.isdir(path) else os.remove)(path)
                r = subprocess.run([BIN, "-c", fw], cwd=tmp, capture_output=True, timeout=300)
                self.assertEqual(r.returncode, 0)
                self.assertNotIn(b"\r", r.stderr)
                self.assertNotIn(b"\x1b", r.stderr)
                self.assertEqual(DURATION.sub("", plain.decode()), DURATION.sub("", r.stderr.decode()))
                # Whatever follows a drawing of the line is the next drawing or its clearing.
                for m in PROGRESS.finditer(on_terminal):
                    after = on_terminal[m.end():]
                    self.assertTrue(after.startswith(b"\rStep ") or after.startswith(CLEAR), after[:40])


if __name__ == "__main__":
    unittest.main()
