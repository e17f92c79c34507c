#!/usr/bin/env python3
"""Checks norv's JSON Schemas and documents against them.

  check_schemas.py SCHEMA_DIR [KIND=FILE ...]

SCHEMA_DIR holds scenario.json, result.json and report.json as `norv schema` prints them.
Each schema is checked against the draft 2020-12 meta-schema; then every FILE is validated
against the schema KIND (scenario, result or report). The report schema's reference to
"norv-result/1" is resolved to the result schema under both its own id and the id relative
to the report's. Exit status 0 when everything is valid, 1 otherwise, 77 when the Python
jsonschema module is missing.
"""
import json
import sys

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit(77)


def main(argv):
    d = argv[1]
    schemas = {}
    for kind in ("scenario", "result", "report"):
        with open(f"{d}/{kind}.json", encoding="utf-8") as f:
            schemas[kind] = json.load(f)
        Draft202012Validator.check_schema(schemas[kind])
    try:
        from referencing import Registry, Resource
        res = Resource.from_contents(schemas["result"])
        registry = Registry().with_resources(
            [("norv-result/1", res), ("norv-test-report/norv-result/1", res)])
        make = lambda s: Draft202012Validator(s, registry=registry)
    except ImportError:
        store = {"norv-result/1": schemas["result"],
                 "norv-test-report/norv-result/1": schemas["result"]}
        make = lambda s: Draft202012Validator(
            s, resolver=jsonschema.RefResolver.from_schema(s, store=store))
    bad = 0
    for arg in argv[2:]:
        kind, path = arg.split("=", 1)
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for err in make(schemas[kind]).iter_errors(doc):
            print(f"{path}: {err.json_path}: {err.message}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
