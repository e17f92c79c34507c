#!/usr/bin/env python3
"""Checks norv's JSON Schemas and documents against them.

  check_schemas.py SCHEMA_DIR [KIND=FILE ...]

SCHEMA_DIR holds scenario.json, result.json and report.json as `norv schema` prints them.
Each schema is checked against the draft 2020-12 meta-schema; then every FILE is validated
against the schema KIND (scenario, result or report). The report schema's reference to
"norv-result/1" is resolved to the result schema under both its own id and the id relative
to the report's. Works with the jsonschema of Debian 12 (4.10, resolving through RefResolver) and
with newer ones (the referencing registry). Exit status 0 when everything is valid, 1 otherwise
(a schema that is not the one its file names included), 2 for a wrong command line, 77 when the
Python jsonschema module is missing.
"""
import json
import sys

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit(77)


# Each schema's kind and the "$id" it must have.
IDS = {"scenario": "norv-scenario/1", "result": "norv-result/1", "report": "norv-test-report/1"}


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    d = argv[1]
    schemas = {}
    for kind, want in IDS.items():
        path = f"{d}/{kind}.json"
        with open(path, encoding="utf-8") as f:
            schemas[kind] = json.load(f)
        # A document in the schema's place would be taken for a schema that accepts anything.
        got = schemas[kind].get("$id") if isinstance(schemas[kind], dict) else None
        if got != want:
            print(f"{path}: not the {kind} schema: its $id is {json.dumps(got)}, not \"{want}\"")
            return 1
        Draft202012Validator.check_schema(schemas[kind])
    try:
        from referencing import Registry, Resource
        res = Resource.from_contents(schemas["result"])
        registry = Registry().with_resources(
            [("norv-result/1", res), ("norv-test-report/norv-result/1", res)])
        make = lambda s: Draft202012Validator(s, registry=registry)
    except ImportError:
        store = {s["$id"]: s for s in schemas.values()}
        store["norv-test-report/norv-result/1"] = schemas["result"]
        # Older jsonschema (Debian's python3-jsonschema): the resolver starts from an empty
        # base, as the validator itself enters the schema's relative "$id" scope.
        make = lambda s: Draft202012Validator(
            s, resolver=jsonschema.RefResolver("", s, store=store))
    bad = 0
    for arg in argv[2:]:
        kind, _, path = arg.partition("=")
        if kind not in schemas:
            print(f"{arg}: want KIND=FILE, KIND one of {', '.join(IDS)}", file=sys.stderr)
            return 2
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for err in make(schemas[kind]).iter_errors(doc):
            print(f"{path}: {err.json_path}: {err.message}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
