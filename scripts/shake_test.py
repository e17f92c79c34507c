#!/usr/bin/env python3
"""A stop signal that comes while shake.py ends a round still ends everything the round started.

The fixture is a CTest project of one test that leaves a process behind in ctest's group: it
ignores SIGTERM (so the round's end waits out its grace before SIGKILL) and writes a file when
SIGTERM comes, which tells that the round's end has begun. SIGTERM to the shake at that moment
must make it exit with 143, kill the process left behind and remove the round's folder.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SHAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shake.py")
# Far above what each wait takes (the round's end: 10 s of grace).
DEADLINE = 120

# Run by the fixture's test: starts the process left behind and returns at once.
LEAVER = r"""
import os, signal, sys, time
folder = sys.argv[1]
if os.fork() == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    signal.signal(signal.SIGTERM, lambda *_: open(os.path.join(folder, "termed"), "w").close())
    with open(os.path.join(folder, "left.pid.tmp"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(folder, "left.pid.tmp"), os.path.join(folder, "left.pid"))
    while True:
        time.sleep(1)
"""


def alive(pid, marker):
    """Whether pid runs (a zombie does not) and is the process left behind."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX" and marker.encode() in cmdline


def wait_for(what, path, shake):
    """Waits until the file path exists; fails when the shake ends first or after DEADLINE."""
    end = time.monotonic() + DEADLINE
    while not os.path.exists(path):
        if shake.poll() is not None:
            sys.exit(f"FAIL: the shake ended with status {shake.returncode} before {what}")
        if time.monotonic() > end:
            sys.exit(f"FAIL: no {what} after {DEADLINE} s")
        time.sleep(0.05)


def main():
    folder = tempfile.mkdtemp(prefix="shake-test-")
    shake = left = None
    try:
        src, build, tmp = (os.path.join(folder, d) for d in ("src", "build", "tmp"))
        os.mkdir(src)
        os.mkdir(tmp)
        with open(os.path.join(src, "leaver.py"), "w") as f:
            f.write(LEAVER)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(fixture NONE)\n"
                    "enable_testing()\n"
                    f'add_test(NAME leaves_one COMMAND "{sys.executable}" '
                    f'"{src}/leaver.py" "{folder}")\n')
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
        shake = subprocess.Popen(
            [sys.executable, SHAKE, "-no-build", "-build", build, "-rounds", "1", "-load", "0",
             "-jobs", "1"], env=dict(os.environ, TMPDIR=tmp), stderr=subprocess.PIPE, text=True)
        wait_for("its test left a process", os.path.join(folder, "left.pid"), shake)
        with open(os.path.join(folder, "left.pid")) as f:
            left = int(f.read())
        wait_for("the round's end sent SIGTERM", os.path.join(folder, "termed"), shake)
        shake.send_signal(signal.SIGTERM)
        try:
            _, err = shake.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            sys.exit(f"FAIL: the shake still runs {DEADLINE} s after SIGTERM")
        failures = []
        if shake.returncode != 128 + signal.SIGTERM or "shake: stopped (SIGTERM)" not in err:
            failures.append(f"status {shake.returncode}, stderr {err!r}")
        if alive(left, folder):
            failures.append(f"the process left behind ({left}) still runs")
        if os.listdir(tmp):
            failures.append(f"the round left {os.listdir(tmp)} in its TMPDIR")
        if failures:
            sys.exit("FAIL: SIGTERM while the round ends: " + "; ".join(failures))
        print("ok: SIGTERM while the round ends: status 143, nothing left")
    finally:
        if shake is not None and shake.poll() is None:
            shake.kill()
            shake.wait()
        if left is not None and alive(left, folder):
            os.kill(left, signal.SIGKILL)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
