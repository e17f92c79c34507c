#!/usr/bin/env python3
"""Runs the whole test suite (the sanitizer build of `make test`) again and again under CPU load,
and lists every test that failed at least once, with its message.

    scripts/shake.py [-rounds N] [-load L] [-jobs J] [-build DIR] [-R REGEX]

Each round starts `stress-ng --cpu L` (default: as many workers as cores), runs
`ctest -j J` (default: as many as cores) in DIR (default build/test, configured and built as
`make test` does), then stops the load. A test that fails in any round is listed with the rounds
it failed in and the lines of its output that say why. Exits 1 when any test failed, 0 when none
did. `make shake` runs it (ROUNDS, LOAD and JOBS pass the options through).

SIGINT, SIGTERM and SIGHUP stop it: the load, ctest and every test still running end with it
(exit status 128 + the signal). The load ends with this process however it ends, and, as a
backstop, after stress-ng's own --timeout.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# stress-ng's own limit on a round's load, in seconds: far above what a round takes.
STRESS_TIMEOUT = 3 * 3600
# The signals that stop the shake (Ctrl-C, timeout, a CI runner, a closed terminal).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def build(build_dir, jobs):
    """Configures and builds the sanitizer build, as `make test` does."""
    run(["bash", os.path.join(ROOT, "scripts/install-deps.sh"), "shake"])
    run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DNORV_SANITIZE=ON"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(jobs)])


def why(text, limit=12):
    """The lines of a test's output that say why it failed: GoogleTest's failures with the lines
    that follow them, node's assertion errors, sanitizer reports; else its last lines."""
    lines = text.splitlines()
    picked = []
    keys = re.compile(r"Failure$|: error:|Error:|ERROR: |AssertionError|not ok |runtime error|"
                      r"Timeout|timed out|signal|FAILED")
    i = 0
    while i < len(lines) and len(picked) < limit:
        if keys.search(lines[i]):
            picked.extend(lines[i:i + 4])
            i += 4
        else:
            i += 1
    if not picked:
        picked = lines[-limit:]
    return [l.rstrip()[:240] for l in picked[:limit]]


class Stopped(Exception):
    """A signal that ends the shake: SIGINT, SIGTERM or SIGHUP."""

    def __init__(self, sig):
        super().__init__(f"signal {sig}")
        self.sig = sig


def on_signal(sig, _frame):
    # Once: the signals that follow must not cut the clean-up short.
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(sig)


def die_with_parent():
    """In a child before it runs: it gets SIGTERM when this process dies, however it dies (a
    SIGKILL included), so that no load outlives the shake."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def start(cmd, **kw):
    """Starts cmd in a session of its own (out of reach of the terminal's signals, which come
    here), so that stop() ends it with every process it started."""
    return subprocess.Popen(cmd, start_new_session=True, preexec_fn=die_with_parent, **kw)


def signal_group(proc, sig):
    """Sends sig to proc's process group; False when no process is left in it."""
    try:
        os.killpg(proc.pid, sig)
        return True
    except ProcessLookupError:
        return False


def stop(proc, grace=10):
    """Ends proc and every process of its group: SIGTERM, so that each may end as it should (a
    browser test closes its browser), then SIGKILL for what is left after grace seconds; reaps
    proc."""
    signal_group(proc, signal.SIGTERM)
    end = time.monotonic() + grace
    while time.monotonic() < end:
        if proc.poll() is not None and not signal_group(proc, 0):
            break
        time.sleep(0.05)
    signal_group(proc, signal.SIGKILL)
    proc.wait()


def run(cmd, **kw):
    """Runs cmd as start() does, to its end; raises CalledProcessError when it fails."""
    proc = start(cmd, **kw)
    try:
        proc.wait()
    finally:
        stop(proc)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd)


def round_once(build_dir, jobs, load, regex, n):
    """Runs ctest once under load; returns {test: lines that say why} for the tests that failed,
    and how long the round took in seconds. The load and ctest end on every way out."""
    # Each round has a temporary folder of its own (TMPDIR), so that nothing a test leaves
    # there reaches the next round.
    tmp = tempfile.mkdtemp(prefix="norv-shake-")
    junit = os.path.join(tmp, "junit.xml")
    env = dict(os.environ, TMPDIR=tmp, ASAN_OPTIONS="detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1")
    cmd = ["ctest", "-j", str(jobs), "--output-on-failure", "--output-junit", junit]
    if regex:
        cmd += ["-R", regex]
    stress = ctest = None
    t0 = time.monotonic()
    try:
        if load > 0:
            # The timeout is only a backstop, for a load this process could not stop.
            stress = start(["stress-ng", "--cpu", str(load), "--timeout", f"{STRESS_TIMEOUT}s",
                            "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctest = start(cmd, cwd=build_dir, env=env, stdout=subprocess.PIPE,
                      stderr=subprocess.STDOUT, text=True, errors="replace")
        out, _ = ctest.communicate()
        took = time.monotonic() - t0
        with open(os.path.join(build_dir, f"shake-round-{n}.log"), "w") as f:
            f.write(out)
        failed = {}
        try:
            for case in ET.parse(junit).getroot().iter("testcase"):
                if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
                    failed[case.get("name")] = why(case.findtext("system-out") or "")
        except (ET.ParseError, FileNotFoundError):
            pass
        if ctest.returncode != 0 and not failed:
            failed["(ctest)"] = why(out)
        return failed, took
    finally:
        for proc in (ctest, stress):
            if proc is not None:
                stop(proc)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cores = os.cpu_count() or 2
    p.add_argument("-rounds", type=int, default=3)
    p.add_argument("-load", type=int, default=cores, help="stress-ng --cpu workers (0: none)")
    p.add_argument("-jobs", type=int, default=cores, help="ctest -j")
    p.add_argument("-build", default=os.path.join(ROOT, "build/test"))
    p.add_argument("-R", dest="regex", default="", help="only the tests ctest -R matches")
    p.add_argument("-no-build", action="store_true", help="use the build as it is")
    a = p.parse_args()
    # A signal ends the shake through every finally, so that the load and ctest stop with it.
    for sig in STOP_SIGNALS:
        signal.signal(sig, on_signal)
    try:
        return shake(a)
    except Stopped as e:
        print(f"shake: stopped ({signal.Signals(e.sig).name})", file=sys.stderr)
        return 128 + e.sig
    except subprocess.CalledProcessError as e:
        print(f"shake: {' '.join(e.cmd)} failed with status {e.returncode}", file=sys.stderr)
        return 2


def shake(a):
    if not a.no_build:
        build(a.build, a.jobs)
    if a.load > 0 and shutil.which("stress-ng") is None:
        sys.exit("shake: stress-ng is missing (scripts/install-deps.sh shake installs it)")
    seen = {}  # test -> (rounds, first lines)
    for n in range(1, a.rounds + 1):
        failed, took = round_once(a.build, a.jobs, a.load, a.regex, n)
        names = ", ".join(sorted(failed)) or "none"
        print(f"shake: round {n} of {a.rounds} (ctest -j {a.jobs}, stress-ng --cpu {a.load}): "
              f"{took:.0f} s, failed: {names}", flush=True)
        for name, lines in failed.items():
            rounds, first = seen.get(name, ([], lines))
            seen[name] = (rounds + [n], first)
    if not seen:
        print(f"shake: every test passed in all {a.rounds} rounds")
        return 0
    print(f"shake: {len(seen)} tests failed at least once (logs: {a.build}/shake-round-N.log)")
    for name in sorted(seen):
        rounds, lines = seen[name]
        print(f"\n{name}: failed in round {', '.join(map(str, rounds))}")
        for l in lines:
            print(f"    {l}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
