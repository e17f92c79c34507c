#!/usr/bin/env python3
"""Writes the regression cells of the embedded scenario suites (suites/baseline, suites/parity).

  gen_suites.py SUITES_DIR                 cells without expectations (to measure them)
  gen_suites.py SUITES_DIR REPORT.json     cells expecting the figures of that report

Every cell runs the reference line suites/layouts/sample.layout.json. The baseline cells use
the default profile, where the sorter's routing parameters live on the WCS1 system that the
layout gets when it is adapted; the parity cells run the same cells on the 1tk11 profile with
the routing parameters on the classic sorter SRT1.

Freezing the figures:
  1. the behaviour scenarios (suites/behaviour) pass;
  2. gen_suites.py /tmp/cells && norv test -json -results -j 8 /tmp/cells > /tmp/cells.json
  3. review the figures: spawned = sunk + wip + rejected + falls, removed.SNK1..3 add up to
     sunk, every lock inside the run;
  4. gen_suites.py suites /tmp/cells.json
The figures are reference values of the shipped line and packages. A cell that fails later
means the behaviour changed: find out why; never regenerate the figures to silence it.
"""
import json
import os
import sys

SHORT = {"sample600", "srt30rej900", "h_2_3_70"}


def cells():
    """(cell, duration, stop on lock, source interval or None, routing overrides)."""
    out = [
        ("sample600", 600, False, None, {}),
        ("sample1800", 1800, False, None, {}),
        ("srt30rej900", 900, False, None, {"errorRate": 30, "rejectDrop": 2}),
        ("srt80_1300", 1300, False, None, {"errorRate": 80}),
        ("srt80_still", 1800, True, None, {"errorRate": 80}),
    ]
    for reject, passes, rate in [(2, 1, 100), (2, 2, 100), (2, 3, 65), (2, 3, 70),
                                 (-1, 3, 100), (-1, 3, 70), (-1, 3, 80)]:
        name = "h_%s_%d_%d" % ("m1" if reject < 0 else str(reject), passes, rate)
        out.append((name, 1800, True, None,
                    {"errorRate": rate, "maxPasses": passes, "rejectDrop": reject}))
    for interval in (6.5, 9):
        for rate in (10, 20, 30, 50, 70, 80, 100):
            name = "t_%s_%d" % (("%g" % interval), rate)
            out.append((name, 1800, True, interval, {"errorRate": rate}))
    return out


FIELDS = ["kpis.sunk", "kpis.spawned", "kpis.wip", "removed.SNK1", "removed.SNK2",
          "removed.SNK3", "contacts", "kpis.rejected", "falls"]


def lookup(result, path):
    v = result
    for piece in path.split("."):
        v = v[piece]
    return v


def number(v):
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def scenario(suite, cell, duration, stop, interval, routing, figures):
    baseline = suite == "baseline"
    owner = "WCS1" if baseline else "SRT1"
    sets = {}
    if interval is not None:
        sets["SRC1.interval"] = interval
    for k, v in sorted(routing.items()):
        sets[owner + "." + k] = v
    tags = [suite] + ([] if cell in SHORT else ["long"])
    doc = {
        "format": "norv-scenario/1",
        "name": "%s %s" % (suite, cell),
        "tags": tags,
        "layout": "../layouts/sample.layout.json",
    }
    if not baseline:
        doc["profile"] = "1tk11"
    if sets:
        doc["set"] = sets
    doc["duration"] = duration
    if stop:
        doc["stopOnLock"] = True
    if figures is not None:
        result = figures["%s/%s.json" % (suite, cell)]
        expect = []
        for f in FIELDS:
            if f == "falls" and not baseline:
                continue
            expect.append({"field": f, "op": "==", "value": number(lookup(result, f))})
        if stop:
            if result["lockedAt"] is None:
                expect.append({"field": "lockedAt", "op": "null"})
            else:
                expect.append({"field": "lockedAt", "op": "==", "value": result["lockedAt"]})
        doc["expect"] = expect
    return doc


def write(path, doc):
    lines = ["{"]
    items = list(doc.items())
    for i, (k, v) in enumerate(items):
        comma = "," if i + 1 < len(items) else ""
        if k == "expect":
            lines.append('  "expect": [')
            for j, e in enumerate(v):
                c = "," if j + 1 < len(v) else ""
                lines.append("    " + json.dumps(e) + c)
            lines.append("  ]" + comma)
        else:
            lines.append("  %s: %s%s" % (json.dumps(k), json.dumps(v), comma))
    lines.append("}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    root = argv[1]
    figures = None
    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as f:
            report = json.load(f)
        figures = {}
        for c in report["scenarios"]:
            if "result" not in c:
                sys.exit("gen_suites: %s has no result (%s)" % (c["file"], c["status"]))
            key = "/".join(c["file"].split("/")[-2:])
            figures[key] = c["result"]
    for suite in ("baseline", "parity"):
        os.makedirs(os.path.join(root, suite), exist_ok=True)
        for cell, duration, stop, interval, routing in cells():
            doc = scenario(suite, cell, duration, stop, interval, routing, figures)
            write(os.path.join(root, suite, cell + ".json"), doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
