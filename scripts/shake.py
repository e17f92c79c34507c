#!/usr/bin/env python3
"""Runs the whole test suite (the sanitizer build of `make test`) again and again under CPU load,
and lists every test that failed at least once, with its message.

    scripts/shake.py [-rounds N] [-load L] [-jobs J] [-build DIR] [-R REGEX]

Each round starts `stress-ng --cpu L` (default: as many workers as cores), runs
`ctest -j J` (default: as many as cores) in DIR (default build/test, configured and built as
`make test` does), then stops the load. A test that fails in any round is listed with the rounds
it failed in and the lines of its output that say why. Exits 1 when any test failed, 0 when none
did. `make shake` runs it (ROUNDS, LOAD and JOBS pass the options through).

SIGINT, SIGTERM and SIGHUP stop it at any moment: every process it started and every process
those started end with it, wherever they went (a test's leftover, a browser in a session of its
own, an orphan); the round's temporary folder is removed; it exits with status 128 + the signal.
The set-up steps run in the foreground, in this process's group, so that they keep the terminal
(sudo may ask for a password) and Ctrl-C reaches them. The load ends with this process however it
ends, and, as a backstop, after stress-ng's own --timeout.
"""

import argparse
import ctypes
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
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

# The first stop signal that came (0: none yet).
stop_sig = 0
# True while end_all() runs: a stop signal then leaves the ending to it.
ending = False
# The processes start() made that are not reaped yet.
started = []
# This process; a child of start() that has not run its program yet is another.
SHAKE_PID = os.getpid()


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
    """Records the first stop signal, ignores the later ones and ends every process the shake
    started. It never raises, so that no clean-up it comes in is cut short: the main flow raises
    Stopped at its next step (check_stop)."""
    global stop_sig
    if os.getpid() != SHAKE_PID:  # a child of start() before its program runs
        os._exit(128 + sig)
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    stop_sig = sig
    if not ending:
        end_all(reap=False)


def check_stop():
    """Raises Stopped once a stop signal has come."""
    if stop_sig:
        raise Stopped(stop_sig)


def become_subreaper():
    """Makes this process the parent of every orphan of its tree, so that below() finds a process
    whose parent has ended, and one in a session of its own (a browser Playwright started)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"shake: cannot adopt the orphans of its processes: "
                 f"{os.strerror(ctypes.get_errno())}")


def die_with_parent():
    """In a child before it runs: it gets SIGTERM when this process dies, however it dies (a
    SIGKILL included), so that no load outlives the shake."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def start(cmd, session=True, **kw):
    """Starts cmd, in a session of its own (out of reach of the terminal's signals, which come
    here) or, with session=False, in this process's group, in the foreground of the terminal.
    Raises Stopped when a stop signal has come, before cmd starts or while it started (end_all()
    then ends it)."""
    check_stop()
    proc = subprocess.Popen(cmd, start_new_session=session, preexec_fn=die_with_parent, **kw)
    started.append(proc)
    check_stop()
    return proc


def below():
    """The pids of the processes below this one that have not ended."""
    children = {}  # ppid -> [(pid, state)]
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:  # it has ended and been reaped
            continue
        # "pid (name) state ppid ...", where the name may hold spaces and parentheses.
        state, ppid = stat[stat.rindex(")") + 2:].split(maxsplit=2)[:2]
        children.setdefault(int(ppid), []).append((int(name), state))
    found, todo = [], [os.getpid()]
    while todo:
        for pid, state in children.get(todo.pop(), ()):
            todo.append(pid)
            if state not in "ZX":
                found.append(pid)
    return found


def end_all(grace=10, reap=True):
    """Ends every process below the shake (with the shake a subreaper, that is each process it
    started and each one they started): SIGTERM, so that each may end as it should (a browser
    test closes its browser), then SIGKILL for what is left after grace seconds. A process it may
    not signal (a root one under sudo) is left to the signals of its parent. With reap, it reaps
    them too: start()'s through their Popen, then the orphans this process inherited. The signal
    handler does not reap: it may come while a Popen has started its process and not yet waits
    for it, and a Popen whose process another reaped reports status 0."""
    global ending
    ending = True
    try:
        sig, deadline = signal.SIGTERM, time.monotonic() + grace
        sent, beyond, quiet = set(), set(), 0
        # Done when two scans in a row find nothing: a scan may miss a process whose parent is
        # reaped while /proc is read; the next finds it below its new parent, the shake.
        while quiet < 2:
            left = [pid for pid in below() if pid not in beyond]
            quiet = 0 if left else quiet + 1
            if sig == signal.SIGTERM and time.monotonic() >= deadline:
                sig, sent = signal.SIGKILL, set()
            for pid in left:
                if pid in sent:
                    continue
                sent.add(pid)
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
                except PermissionError:
                    beyond.add(pid)
            time.sleep(0.05)
        if reap:
            for proc in started:
                proc.wait()
            started.clear()
            while True:
                try:
                    if os.waitpid(-1, os.WNOHANG)[0] == 0:
                        break
                except ChildProcessError:
                    break
    finally:
        ending = False


def run(cmd, **kw):
    """Runs the set-up step cmd to its end, in the foreground (start(session=False)), then ends
    what it left; raises CalledProcessError when it fails."""
    try:
        proc = start(cmd, session=False, **kw)
        proc.wait()
    finally:
        end_all()
    check_stop()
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
    t0 = time.monotonic()
    try:
        if load > 0:
            # The timeout is only a backstop, for a load this process could not stop.
            start(["stress-ng", "--cpu", str(load), "--timeout", f"{STRESS_TIMEOUT}s",
                   "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctest = start(cmd, cwd=build_dir, env=env, stdout=subprocess.PIPE,
                      stderr=subprocess.STDOUT, text=True, errors="replace")
        out, _ = ctest.communicate()
        check_stop()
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
        end_all()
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
    for sig in STOP_SIGNALS:
        signal.signal(sig, on_signal)
    become_subreaper()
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
        check_stop()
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
