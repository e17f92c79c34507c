// The JSON Schemas (draft 2020-12) of the formats users write or read in scripts: the
// scenario file, the run result and the test report. They document; nothing is validated
// against them, and where they are looser or stricter the program's own rules decide (a set
// key may hold further dots, "ujo-scenario/1" is accepted, the fingerprint's characters, the
// profile's name and the seed's range are not checked beyond reading them).
//
// The texts are fixed at compile time and never change: two-space indent, one final "\n".
#ifndef NORV_SCENARIO_SCHEMA_H_
#define NORV_SCENARIO_SCHEMA_H_

#include <optional>
#include <string_view>

namespace norv::scenario {

// The schema named exactly "scenario", "result" or "report"; none for any other name.
std::optional<std::string_view> Schema(std::string_view name);

inline constexpr std::string_view kSchemaUsage =
    "usage: norv schema scenario|result|report (prints the JSON Schema)";

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_SCHEMA_H_
