"""Byte-for-byte check of everything the solvers write: every configuration in examples/ here (frozen
copies of the shipped examples, whose outputs do not depend on a random seed) is run with 1, 2 and 8
workers, and the SHA-256 of every file written must equal the recorded one in hashes.txt.

    python3 check_golden.py            check (the test)
    python3 check_golden.py --record   write hashes.txt anew (only when a change of output is intended)
"""
import concurrent.futures
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TESSALUME_BIN", "tessalume")
HASHES = os.path.join(HERE, "hashes.txt")


def cases():
    names = sorted(f for f in os.listdir(os.path.join(HERE, "examples"))
                   if f.endswith(".toml") and not f.endswith(".config.toml"))
    return names


def run_case(name, workers):
    """Runs one configuration in a directory of its own; returns {relative path: sha256} and the log."""
    work = tempfile.mkdtemp(prefix="golden-")
    os.symlink(os.path.join(HERE, "examples"), os.path.join(work, "examples"))
    env = dict(os.environ, OMP_NUM_THREADS=str(workers))
    proc = subprocess.run([BIN, "--config", "examples/" + name], cwd=work, env=env,
                          capture_output=True, text=True, timeout=900)
    hashes = {}
    for root, dirs, files in os.walk(work):
        dirs[:] = [d for d in dirs if d != "examples"]
        for f in files:
            p = os.path.join(root, f)
            if os.path.islink(p):
                continue
            with open(p, "rb") as fh:
                hashes[name + ":" + os.path.relpath(p, work)] = hashlib.sha256(fh.read()).hexdigest()
    subprocess.run(["rm", "-rf", work])
    return proc.returncode, proc.stdout + proc.stderr, hashes


def run_all(workers):
    out = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for name, (rc, log, hashes) in zip(cases(), pool.map(lambda n: run_case(n, workers), cases())):
            if rc != 0:
                print(f"{name} with {workers} worker(s) exited with {rc}:\n{log}")
                sys.exit(1)
            out.update(hashes)
    return out


def main():
    if "--record" in sys.argv:
        got = run_all(1)
        with open(HASHES, "w") as f:
            for k in sorted(got):
                f.write(f"{got[k]}  {k}\n")
        print(f"recorded {len(got)} files")
        return
    want = {}
    with open(HASHES) as f:
        for line in f:
            h, k = line.rstrip("\n").split("  ", 1)
            want[k] = h
    failed = False
    for workers in (1, 2, 8):
        got = run_all(workers)
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        differ = sorted(k for k in set(want) & set(got) if want[k] != got[k])
        for label, items in (("missing", missing), ("unexpected", extra), ("different", differ)):
            for k in items[:20]:
                print(f"{workers} worker(s): {label} file {k}")
            if items:
                failed = True
        print(f"{workers} worker(s): {len(got)} files checked")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
