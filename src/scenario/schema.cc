/*
 * Holds three JSON Schema documents as raw string constants and hands them out by name through
 * Schema. There is one schema each for the scenario file, the run result and the test report. The
 * result schema mirrors what EncodeResult writes, and the report schema nests a full result
 * through a $ref to the result schema's $id. The scenario schema lists the settings, events and
 * expectations a scenario can hold.
 */
#include "scenario/schema.h"

#include <string_view>

namespace norv::scenario {

namespace {

// The scenario file allows no keys beyond those listed and requires format, name, layout and
// duration. duration lies in (0, 86400], so ScanCount gives at most 86400 * 50 = 4320000 scans.
// seed spans exactly the uint32 range of Result::Seed, and lockAfter may be 0, just as a Runner's
// LockAfter of 0 or less means 30. Keys of set must hold exactly one dot. Each event gives a time
// in seconds and one verb, using target, for, param, value and pos as the verb needs. Each
// expectation compares a dotted result path by an operator, where in takes [min, max].
constexpr std::string_view kScenarioSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "norv-scenario/1",
  "title": "NORV scenario",
  "type": "object",
  "required": ["format", "name", "layout", "duration"],
  "additionalProperties": false,
  "properties": {
    "format": {"const": "norv-scenario/1"},
    "name": {"type": "string", "minLength": 1},
    "description": {"type": "string"},
    "tags": {
      "type": "array",
      "items": {"type": "string"},
      "description": "free labels; the tag \"long\" is skipped by the test command with -short"
    },
    "layout": {
      "description": "a layout file path relative to the scenario file, or an embedded layout object",
      "oneOf": [
        {"type": "string"},
        {"type": "object", "required": ["instances"]}
      ]
    },
    "profile": {"enum": ["default", "1tk11"], "default": "default"},
    "set": {
      "type": "object",
      "description": "parameter overrides as with the run command's -set, for instances and systems such as WCS1",
      "propertyNames": {"pattern": "^[^.]+\\.[^.]+$"},
      "additionalProperties": {"type": ["number", "boolean"]}
    },
    "duration": {
      "type": "number",
      "exclusiveMinimum": 0,
      "maximum": 86400,
      "description": "simulated seconds"
    },
    "seed": {
      "type": "integer",
      "minimum": 0,
      "maximum": 4294967295,
      "description": "seeds every external random generator (sources, readers, WCS); omitted means the layout's own seeds"
    },
    "lockAfter": {
      "type": "number",
      "minimum": 0,
      "default": 30,
      "description": "seconds without any load moving, with loads in the plant, that count as locked"
    },
    "stopOnLock": {"type": "boolean", "default": false},
    "events": {"type": "array", "items": {"$ref": "#/$defs/event"}},
    "expect": {"type": "array", "items": {"$ref": "#/$defs/expect"}},
    "fingerprint": {
      "type": "string",
      "pattern": "^[0-9a-f]+$",
      "description": "the result's fingerprint must equal it"
    }
  },
  "$defs": {
    "event": {
      "type": "object",
      "required": ["at", "do"],
      "additionalProperties": false,
      "properties": {
        "at": {"type": "number", "minimum": 0, "description": "seconds from the start"},
        "do": {
          "enum": ["press", "release", "reset", "block", "unblock", "fault", "setExternal", "place"],
          "description": "press, release: an operator device by designation, for = hold time; reset: the line's reset button for one scan; block, unblock: a photo-eye by designation, for = until unblocked; fault: a photo-eye stuck on, or stuck off with the value false, for the \"for\" seconds; setExternal: an external-logic parameter with target, param and value; place: a hand-placed load on the target instance at pos mm, its centre"
        },
        "target": {"type": "string"},
        "for": {"type": "number", "minimum": 0},
        "param": {"type": "string"},
        "value": {"type": ["number", "boolean"]},
        "pos": {"type": "number"}
      }
    },
    "expect": {
      "type": "object",
      "required": ["field", "op"],
      "additionalProperties": false,
      "properties": {
        "field": {
          "type": "string",
          "description": "a dotted result path, e.g. contacts, kpis.sunk, lockedAt, alarms.count, alarms.0.designation, removed.SNK1, components.SNK1.removed"
        },
        "op": {"enum": ["==", "!=", "<", "<=", ">", ">=", "in", "null", "notNull"]},
        "value": {
          "description": "a number, text, boolean or null; [min, max] for in; none for null and notNull"
        }
      }
    }
  }
}
)json";

// Its required keys are all written in every case by EncodeResult. scenario, linkErrors and
// components are optional because they are left out when empty, and seed and lockedAt also allow
// null. Within a component, removed and kpis are likewise optional, matching the conditional rules
// in CompStats::JSONFields. Unlike the scenario schema, these objects do not forbid extra keys.
// The $id equals kResultFormat, the value of every result's format key. The kpis description names
// the five figures the runner always fills: spawned, sunk, wip, rejected and throughput.
constexpr std::string_view kResultSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "norv-result/1",
  "title": "NORV run result",
  "type": "object",
  "required": ["format", "norv", "profile", "layoutHash", "seed", "duration", "scans", "kpis", "contacts", "falls", "overruns", "alarms", "lockedAt", "fingerprint", "removed"],
  "properties": {
    "format": {"const": "norv-result/1"},
    "norv": {"type": "string", "description": "the program's version"},
    "scenario": {"type": "string"},
    "profile": {"type": "string", "description": "default, 1tk11, or project (the project's own packages)"},
    "layoutHash": {
      "type": "string",
      "description": "the first 16 hex digits of the SHA-256 of the layout as run, overrides and seed applied"
    },
    "seed": {"type": ["integer", "null"]},
    "duration": {"type": "number", "description": "simulated seconds run, less than asked when stopped on a lock"},
    "scans": {"type": "integer", "description": "20 ms scans run"},
    "wallSeconds": {"type": "number", "description": "wall-clock time, not deterministic"},
    "kpis": {
      "type": "object",
      "additionalProperties": {"type": "number"},
      "description": "spawned, sunk, wip, rejected, throughput (sunk per hour) and the KPIs that the packages declare, such as misreads and orders"
    },
    "contacts": {"type": "integer", "description": "load-to-load contacts (collisions)"},
    "falls": {"type": "integer"},
    "overruns": {"type": "integer", "description": "load-scans driven by one side of a joint only"},
    "alarms": {
      "type": "array",
      "description": "each rising common fault output (bFault of ST_CommonOut_V1) with its alarm code",
      "items": {
        "type": "object",
        "required": ["t", "designation", "code"],
        "properties": {
          "t": {"type": "number"},
          "designation": {"type": "string"},
          "code": {"type": "integer"}
        }
      }
    },
    "lockedAt": {
      "type": ["number", "null"],
      "description": "the time nothing moved any more (lockAfter seconds without movement with loads in the plant), or null"
    },
    "fingerprint": {"type": "string", "description": "hex; equal fingerprints mean identical runs"},
    "removed": {
      "type": "object",
      "additionalProperties": {"type": "integer"},
      "description": "loads removed per sink"
    },
    "linkErrors": {"type": "array", "items": {"type": "string"}},
    "components": {
      "type": "array",
      "description": "per-component statistics, given by the run command with -components and always present in test results",
      "items": {
        "type": "object",
        "required": ["id", "designation", "type", "aboard", "alarms", "fault", "alarmCode"],
        "properties": {
          "id": {"type": "string"},
          "designation": {"type": "string"},
          "type": {"type": "string"},
          "aboard": {"type": "integer", "description": "loads on it at the end"},
          "removed": {"type": "integer"},
          "alarms": {"type": "integer", "description": "alarms raised"},
          "fault": {"type": "boolean", "description": "fault latched at the end"},
          "alarmCode": {"type": "integer"},
          "kpis": {"type": "object", "additionalProperties": {"type": "number"}}
        }
      }
    }
  }
}
)json";

// The report schema has the overall pass, fail, error and skip counts with total seconds, then one
// entry per scenario file with its status and time. An entry may carry failed expectations as
// field, expected and got strings, and an error with file, field, problem and fix. It may also
// carry a result that must satisfy the result schema, reached through $ref to its $id.
constexpr std::string_view kReportSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "norv-test-report/1",
  "title": "NORV test report",
  "type": "object",
  "required": ["format", "norv", "passed", "failed", "errors", "skipped", "seconds", "scenarios"],
  "properties": {
    "format": {"const": "norv-test-report/1"},
    "norv": {"type": "string"},
    "passed": {"type": "integer"},
    "failed": {"type": "integer"},
    "errors": {"type": "integer"},
    "skipped": {"type": "integer"},
    "seconds": {"type": "number"},
    "scenarios": {
      "type": "array",
      "items": {
        "type": "object",
        "required": ["file", "status", "seconds"],
        "properties": {
          "file": {"type": "string"},
          "name": {"type": "string"},
          "status": {"enum": ["pass", "fail", "error", "skip"]},
          "seconds": {"type": "number"},
          "failures": {
            "type": "array",
            "items": {
              "type": "object",
              "properties": {
                "field": {"type": "string"},
                "expected": {"type": "string"},
                "got": {"type": "string"}
              }
            }
          },
          "error": {
            "type": "object",
            "properties": {
              "file": {"type": "string"},
              "field": {"type": "string"},
              "problem": {"type": "string"},
              "fix": {"type": "string"}
            }
          },
          "result": {"$ref": "norv-result/1"}
        }
      }
    }
  }
}
)json";

}  // namespace

// Matches the name exactly and case-sensitively, and gives nullopt for anything else. The returned
// views point into string literals with static storage, so they stay valid for the life of the
// program and need no copy.
std::optional<std::string_view> Schema(std::string_view name) {
  if (name == "scenario") return kScenarioSchema;
  if (name == "result") return kResultSchema;
  if (name == "report") return kReportSchema;
  return std::nullopt;
}

}  // namespace norv::scenario
