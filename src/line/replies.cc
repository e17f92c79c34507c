/*
 * Gives each reply record its JSON key table, built once in a function-local static on first use,
 * plus two encoders written by hand. The rule on a field decides omission: kWhenSet drops an empty
 * string or list, kWhenPresent drops an absent optional, and a field with no rule is always
 * written, so empty lists come out as []. FrameMsg::Text splices the framer's already-encoded
 * frame text in place rather than re-encoding it, and CatalogJSON gives an empty list its own
 * text.
 */
#include "line/replies.h"

#include "base/floatfmt.h"
#include "base/json_write.h"

namespace norv::line {

using base::json::Rule;

const base::json::Fields<StatusMsg>& StatusMsg::JSONFields() {
  // C++ runs this initializer once, even with concurrent first calls, so replies may be encoded on
  // any thread.
  static const auto f = base::json::Fields<StatusMsg>("status")
                            .Field("running", &StatusMsg::Running)
                            .Field("speed", &StatusMsg::Speed)
                            .Field("scan", &StatusMsg::Scan)
                            .Field("rev", &StatusMsg::Rev)
                            .Field("fault", &StatusMsg::Fault, Rule::kWhenSet);
  return f;
}

const base::json::Fields<WatchVals>& WatchVals::JSONFields() {
  static const auto f = base::json::Fields<WatchVals>("watchVals")
                            .Field("instance", &WatchVals::Instance)
                            .Field("values", &WatchVals::Values);
  return f;
}

const base::json::Fields<SlowMsg>& SlowMsg::JSONFields() {
  static const auto f = base::json::Fields<SlowMsg>("slowMsg")
                            .Field("rev", &SlowMsg::Rev)
                            .Field("running", &SlowMsg::Running)
                            .Field("speed", &SlowMsg::Speed)
                            .Field("rate", &SlowMsg::Rate)
                            .Field("stats", &SlowMsg::Stats)
                            .Field("thrAvg", &SlowMsg::ThrAvg)
                            .Field("thr60", &SlowMsg::Thr60)
                            .Field("table", &SlowMsg::Table)
                            .Field("events", &SlowMsg::Events)
                            .Field("eventCount", &SlowMsg::EventCount)
                            .Field("watch", &SlowMsg::Watch, Rule::kWhenPresent)
                            .Field("error", &SlowMsg::Error, Rule::kWhenSet)
                            .Field("replay", &SlowMsg::Replay);
  return f;
}

std::string FrameMsg::Text() const {
  // Built by hand because Frame is already JSON text and is appended as is, so the frame is not
  // encoded a second time.
  std::string out = "{\"rev\":" + std::to_string(Rev) +
                    (Running ? ",\"running\":true,\"speed\":" : ",\"running\":false,\"speed\":");
  base::AppendJSONNumber(out, Speed);
  out += ",\"frame\":";
  // Room for the frame, or for the 4 bytes of null when there is none, plus 1 for the closing
  // brace.
  out.reserve(out.size() + (Frame ? Frame->size() : 4) + 1);
  // A null Frame pointer is written as JSON null.
  out += Frame ? std::string_view(*Frame) : std::string_view("null");
  out += '}';
  return out;
}

const base::json::Fields<WatchResp>& WatchResp::JSONFields() {
  static const auto f = base::json::Fields<WatchResp>("watchResp")
                            .Field("instance", &WatchResp::Instance)
                            .Field("fb", &WatchResp::FB)
                            .Field("pkg", &WatchResp::Pkg)
                            .Field("rows", &WatchResp::Rows);
  return f;
}

const base::json::Fields<EditResp>& EditResp::JSONFields() {
  static const auto f = base::json::Fields<EditResp>("editResp")
                            .Field("result", &EditResp::Result)
                            .Field("rev", &EditResp::Rev)
                            .Field("errors", &EditResp::Errors);
  return f;
}

const base::json::Fields<ProjectMsg>& ProjectMsg::JSONFields() {
  static const auto f = base::json::Fields<ProjectMsg>("projectMsg")
                            .Field("name", &ProjectMsg::Name)
                            .Field("rev", &ProjectMsg::Rev)
                            .Field("layout", &ProjectMsg::Layout)
                            .Field("errors", &ProjectMsg::Errors)
                            .Field("seed", &ProjectMsg::Seed)
                            .Field("speed", &ProjectMsg::Speed)
                            .Field("upgraded", &ProjectMsg::Upgraded, Rule::kWhenSet);
  return f;
}

const base::json::Fields<CatEntry>& CatEntry::JSONFields() {
  static const auto f = base::json::Fields<CatEntry>("catEntry")
                            .Field("name", &CatEntry::Name)
                            .Field("id", &CatEntry::ID)
                            .Field("version", &CatEntry::Version)
                            .Field("kind", &CatEntry::Kind)
                            .Field("description", &CatEntry::Description)
                            .Field("label", &CatEntry::Label, Rule::kWhenSet)
                            .Field("prefix", &CatEntry::Prefix, Rule::kWhenSet)
                            .Field("category", &CatEntry::Category, Rule::kWhenSet)
                            .Field("color", &CatEntry::Color, Rule::kWhenSet)
                            .Field("requires", &CatEntry::Requires)
                            .Field("usedBy", &CatEntry::UsedBy)
                            .Field("inLayout", &CatEntry::InLayout)
                            .Field("fb", &CatEntry::FB, Rule::kWhenSet)
                            .Field("xfb", &CatEntry::XFB, Rule::kWhenSet)
                            .Field("plc", &CatEntry::PLC)
                            .Field("files", &CatEntry::Files);
  return f;
}

base::Result<std::string> CatalogJSON(const std::vector<CatEntry>& entries) {
  // An empty list gives null rather than [], with the same trailing newline kCompactLine puts
  // after the entries.
  if (entries.empty()) return std::string("null\n");
  return base::json::Encode(entries, base::json::kCompactLine);
}

const base::json::Fields<ImportResp>& ImportResp::JSONFields() {
  static const auto f = base::json::Fields<ImportResp>("importResp")
                            .Field("ok", &ImportResp::OK)
                            .Field("error", &ImportResp::Error, Rule::kWhenSet)
                            .Field("report", &ImportResp::Report, Rule::kWhenPresent)
                            .Field("applied", &ImportResp::Applied)
                            .Field("rev", &ImportResp::Rev);
  return f;
}

}  // namespace norv::line
