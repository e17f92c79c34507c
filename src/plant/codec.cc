// JSON descriptions of the plant records that travel inside state dumps.
#include <cstdint>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "plant/plant.h"

namespace norv::plant {

namespace json = base::json;

namespace {

// Builds a wrong-kind read error naming the kind found in v and the kind wanted, such as a number
// found where "[]bool" was wanted.
base::Error WrongKind(const json::Value& v, const char* want) {
  json::ReadError e;
  e.kind = json::ErrorKind::kWrongKind;
  e.found = std::string(json::KindName(v.kind()));
  e.want = want;
  return json::MakeError(std::move(e));
}

}  // namespace

// Reads a bool row: null gives an empty row, each true item becomes 1, and each false or null item
// becomes 0; an item of any other kind fails the read.
template <>
base::Status Row<uint8_t>::FromJSON(const json::Value& v) {
  // Cleared first, so no earlier contents survive, even when v is null.
  clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return base::Fail(WrongKind(v, "[]bool"));
  // One slot per item is reserved up front, so the pushes below never regrow the storage.
  reserve(v.Items().size());
  for (const json::Value& item : v.Items()) {
    if (item.IsNull()) {
      push_back(0);
    } else if (item.IsBool()) {
      push_back(item.AsBool() ? 1 : 0);
    } else {
      return base::Fail(WrongKind(item, "bool"));
    }
  }
  return {};
}

// Writes the inverse of FromJSON: an empty row becomes null, and otherwise each byte is written as
// true when nonzero, so a stored 2 reads back as 1.
template <>
void Row<uint8_t>::ToJSON(json::Writer& w) const {
  if (empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (uint8_t b : *this) w.Bool(b != 0);
  w.EndArray();
}

// Decodes as a plain vector of integers, leaving the element rules to the library decoder.
template <>
base::Status Row<int64_t>::FromJSON(const json::Value& v) {
  return json::DecodeValue(v, static_cast<std::vector<int64_t>&>(*this));
}

// An empty row is written as null, as the bool row is.
template <>
void Row<int64_t>::ToJSON(json::Writer& w) const {
  if (empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int64_t x : *this) w.Int(x);
  w.EndArray();
}

const json::Fields<Load>& Load::JSONFields() {
  // Built once on first call as a function-local static, and shared by every encode and decode of
  // Load.
  static const auto f = json::Fields<Load>("Load")
                            .Field("id", &Load::ID)
                            .Field("type", &Load::Type)
                            .Field("len", &Load::Len)
                            .Field("wid", &Load::Wid)
                            .Field("comp", &Load::Comp)
                            .Field("lane", &Load::Lane)
                            .Field("s", &Load::S)
                            .Field("v", &Load::V);
  return f;
}

const json::Fields<Event>& Event::JSONFields() {
  static const auto f = json::Fields<Event>("Event")
                            .Field("kind", &Event::Kind)
                            .Field("load", &Event::Load)
                            .Field("other", &Event::Other)
                            .Field("comp", &Event::Comp);
  return f;
}

const json::Fields<State>& State::JSONFields() {
  using json::Rule;
  // The JSON names differ from the members: "contactTotal" is the overall Contact counter, while
  // "contacts" is the per-component Contacts row.
  static const auto f = json::Fields<State>("State")
                            .Field("loads", &State::Loads, Rule::kNullIfEmpty)
                            .Field("nextId", &State::NextID)
                            .Field("act", &State::Act)
                            .Field("sen", &State::Sen)
                            .Field("passed", &State::Passed, Rule::kNullIfEmpty)
                            .Field("removed", &State::Removed, Rule::kNullIfEmpty)
                            .Field("contacts", &State::Contacts, Rule::kNullIfEmpty)
                            .Field("spawned", &State::Spawned)
                            .Field("sunk", &State::Sunk)
                            .Field("contactTotal", &State::Contact)
                            .Field("overlaps", &State::Overlaps)
                            .Field("falls", &State::Falls, Rule::kWhenSet)
                            .Field("overruns", &State::Overruns, Rule::kWhenSet)
                            .Field("events", &State::Events, Rule::kWhenSet);
  return f;
}

}  // namespace norv::plant
