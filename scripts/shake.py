#!/usr/bin/env python3
"""Runs the whole test suite (the sanitizer build of `make test`) again and again under CPU load,
and lists every test that failed at least once, with its message.

    scripts/shake.py [-rounds N] [-load L] [-jobs J] [-build DIR] [-R REGEX]

Each round starts `stress-ng --cpu L` (default: as many workers as cores), runs
`ctest -j J` (default: as many as cores) in DIR (default build/test, configured and built as
`make test` does), then stops the load. A test that fails in any round is listed with the rounds
it failed in and the lines of its output that say why. Exits 1 when any test failed, 0 when none
did. `make shake` runs it (ROUNDS, LOAD and JOBS pass the options through).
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


def build(build_dir, jobs):
    """Configures and builds the sanitizer build, as `make test` does."""
    subprocess.run(["bash", os.path.join(ROOT, "scripts/install-deps.sh"), "shake"], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Debug", "-DNORV_SANITIZE=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)], check=True)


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


def round_once(build_dir, jobs, load, regex, n):
    """Runs ctest once under load; returns {test: lines that say why} for the tests that failed,
    and how long the round took in seconds."""
    stress = None
    if load > 0:
        stress = subprocess.Popen(["stress-ng", "--cpu", str(load), "--quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
    # Each round has a temporary folder of its own (TMPDIR), so that nothing a test leaves
    # there reaches the next round.
    tmp = tempfile.mkdtemp(prefix="norv-shake-")
    junit = os.path.join(tmp, "junit.xml")
    env = dict(os.environ, TMPDIR=tmp, ASAN_OPTIONS="detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1")
    cmd = ["ctest", "-j", str(jobs), "--output-on-failure", "--output-junit", junit]
    if regex:
        cmd += ["-R", regex]
    t0 = time.monotonic()
    try:
        log = subprocess.run(cmd, cwd=build_dir, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
    finally:
        if stress is not None:
            os.killpg(stress.pid, signal.SIGTERM)
            stress.wait()
    took = time.monotonic() - t0
    with open(os.path.join(build_dir, f"shake-round-{n}.log"), "w") as f:
        f.write(log.stdout)
    failed = {}
    try:
        for case in ET.parse(junit).getroot().iter("testcase"):
            if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
                out = case.findtext("system-out") or ""
                failed[case.get("name")] = why(out)
    except (ET.ParseError, FileNotFoundError):
        pass
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if log.returncode != 0 and not failed:
        failed["(ctest)"] = why(log.stdout)
    return failed, took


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
