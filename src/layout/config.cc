/*
 * Builds the configuration view of a built layout, plus a per-type comparison table. Tree walks
 * the catalog's package names and emits a load node for each load package (layout overrides over
 * type defaults), a system node for each system package (each system turned into a bare component)
 * and a type node for each placed package (its components in natural id order, each with its rows
 * and the system that serves it). Rows lists control parameters, then external ones, then every
 * physical parameter those did not already show. CompareType lines up instance rows by index and
 * flags cells that differ from the default or the majority. The JSONFields functions name the
 * serialised members.
 */
#include "layout/config.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "layout/build_internal.h"
#include "norvpkg/manifest.h"

namespace norv::layout {
namespace {

using base::json::Fields;
using base::json::Rule;

// The members of a parameter row, for ConfigRow and every record that extends it.
template <class T>
Fields<T> RowFields(std::string name) {
  // The member pointers are taken on ConfigRow, so the same list also serves CompareRow, which
  // appends "cells" after them.
  return Fields<T>(std::move(name))
      .Field("name", &ConfigRow::Name)
      .Field("field", &ConfigRow::Field, Rule::kWhenSet)
      .Field("unit", &ConfigRow::Unit, Rule::kWhenSet)
      .Field("source", &ConfigRow::Source)
      .Field("value", &ConfigRow::Value)
      .Field("bool", &ConfigRow::Bool, Rule::kWhenSet)
      .Field("default", &ConfigRow::Default, Rule::kWhenPresent)
      .Field("min", &ConfigRow::Min, Rule::kWhenPresent)
      .Field("max", &ConfigRow::Max, Rule::kWhenPresent)
      .Field("label", &ConfigRow::Label, Rule::kWhenSet)
      .Field("readOnly", &ConfigRow::ReadOnly, Rule::kWhenSet)
      .Field("external", &ConfigRow::External, Rule::kWhenSet);
}

}  // namespace

const Fields<ConfigRow>& ConfigRow::JSONFields() {
  // Built on the first call and kept in a function-local static; every later call returns the same
  // object.
  static const auto f = RowFields<ConfigRow>("ConfigRow");
  return f;
}

const Fields<CompareRow>& CompareRow::JSONFields() {
  static const auto f = RowFields<CompareRow>("CompareRow").Field("cells", &CompareRow::Cells);
  return f;
}

const Fields<ConfigInst>& ConfigInst::JSONFields() {
  static const auto f = Fields<ConfigInst>("ConfigInst")
                            .Field("id", &ConfigInst::ID)
                            .Field("path", &ConfigInst::Path)
                            .Field("rows", &ConfigInst::Rows, Rule::kNullIfEmpty)
                            .Field("serves", &ConfigInst::Serves, Rule::kWhenSet)
                            .Field("servedBy", &ConfigInst::ServedBy, Rule::kWhenSet);
  return f;
}

const Fields<ConfigType>& ConfigType::JSONFields() {
  static const auto f = Fields<ConfigType>("ConfigType")
                            .Field("type", &ConfigType::Type)
                            .Field("pkg", &ConfigType::Pkg)
                            .Field("version", &ConfigType::Version)
                            .Field("label", &ConfigType::Label)
                            .Field("kind", &ConfigType::Kind)
                            .Field("prefix", &ConfigType::Prefix, Rule::kWhenSet)
                            .Field("array", &ConfigType::Array)
                            .Field("instances", &ConfigType::Instances, Rule::kNullIfEmpty);
  return f;
}

const Fields<ConfigLoad>& ConfigLoad::JSONFields() {
  static const auto f = Fields<ConfigLoad>("ConfigLoad")
                            .Field("pkg", &ConfigLoad::Pkg)
                            .Field("label", &ConfigLoad::Label)
                            .Field("rows", &ConfigLoad::Rows, Rule::kNullIfEmpty);
  return f;
}

const Fields<Config>& Config::JSONFields() {
  static const auto f = Fields<Config>("Config")
                            .Field("types", &Config::Types, Rule::kNullIfEmpty)
                            .Field("loads", &Config::Loads, Rule::kNullIfEmpty);
  return f;
}

const Fields<Cell>& Cell::JSONFields() {
  static const auto f = Fields<Cell>("Cell")
                            .Field("value", &Cell::Value)
                            .Field("diffDefault", &Cell::DiffDefault, Rule::kWhenSet)
                            .Field("diffOthers", &Cell::DiffOthers, Rule::kWhenSet);
  return f;
}

const Fields<Compare>& Compare::JSONFields() {
  static const auto f = Fields<Compare>("Compare")
                            .Field("type", &Compare::Type)
                            .Field("columns", &Compare::Columns, Rule::kNullIfEmpty)
                            .Field("rows", &Compare::Rows, Rule::kNullIfEmpty);
  return f;
}

namespace {

// Values within this distance count as equal, both when grouping for majority and when comparing a
// cell with its default; 0.1+0.2 and 0.3 differ by about 5.5e-17 and so match.
constexpr double kSame = 1e-9;

bool same(double a, double b) { return std::fabs(a - b) <= kSame; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An id split into the text before its trailing ASCII digits and those digits without
// leading zeros (empty for none or all zeros, which is the number 0).
std::pair<std::string_view, std::string_view> splitNum(std::string_view s) {
  // For example "conv007" gives ("conv", "7"), "a00" gives ("a", "") and "12" gives ("", "12").
  size_t end = s.size();
  while (end > 0 && IsDigit(s[end - 1])) --end;
  std::string_view digits = s.substr(end);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return {s.substr(0, end), digits};
}

// The package's physical parameters, or none.
const std::vector<norvpkg::PhysParam>* PhysParams(const norvpkg::Package& p) {
  // Both the physical section and its parameter list are optional, so either can be absent.
  if (!p.Physical || !p.Physical->Params) return nullptr;
  return &*p.Physical->Params;
}

const norvpkg::PhysParam* FindPhys(const std::vector<norvpkg::PhysParam>* params,
                                   std::string_view name) {
  if (params == nullptr) return nullptr;
  for (const norvpkg::PhysParam& pp : *params) {
    if (pp.Name == name) return &pp;
  }
  return nullptr;
}

// The component's normalised value of a parameter, or fallback.
double Normalised(const Comp& c, const std::string& name, double fallback) {
  // Only the Num member of the stored value is read.
  auto it = c.Inst.Params.find(name);
  return it != c.Inst.Params.end() ? it->second.Num : fallback;
}

// Default, range, unit and label of a row from the physical parameter it shows.
void fillPhys(internal::Formulas& fs, ConfigRow& row, const norvpkg::PhysParam& pp,
              const PhysMap& phys) {
  // Default and Max are always replaced from the physical parameter; unit and label only fill
  // gaps. Min is set only when its formula evaluates, so a failing formula leaves the row's Min as
  // it was.
  row.Default = pp.Default;
  row.Max = pp.Max;
  if (row.Unit.empty()) row.Unit = pp.Unit;
  if (row.Label.empty()) row.Label = pp.Label;
  if (pp.Min) {
    auto v = internal::eval(fs, pp.Min->Text, phys);
    if (v.has_value()) row.Min = *v;
  }
}

// One row per control or external parameter, in declaration order; the field names shown
// are added to shown.
void paramRows(internal::Formulas& fs, const Comp& c, const std::vector<norvpkg::Param>& params,
               const std::vector<ParamValue>& values, bool external,
               const std::vector<norvpkg::PhysParam>* phys, std::set<std::string>& shown,
               std::vector<ConfigRow>& rows) {
  for (size_t i = 0; i < params.size(); ++i) {
    const norvpkg::Param& p = params[i];
    ConfigRow row;
    row.Name = p.Name;
    row.Unit = p.Unit;
    row.Source = p.Source;
    row.Label = p.Label;
    row.Min = p.Min;
    row.Max = p.Max;
    row.External = external;
    // Values are matched to parameters by position; a parameter past the end of values keeps the
    // row's initial Value and Bool.
    if (i < values.size()) {
      row.Value = values[i].Value;
      row.Bool = values[i].IsBool;
    }
    if (p.Default) row.Default = p.Default->Num;
    std::string field;
    // "field:speed" names the field "speed" whatever it is, while "physical:len" counts only if
    // the package declares a physical parameter "len"; any other source leaves the row read-only.
    if (std::string_view src = p.Source; src.starts_with("field:")) {
      field = src.substr(6);
    } else if (src.starts_with("physical:") && FindPhys(phys, src.substr(9)) != nullptr) {
      field = src.substr(9);
    }
    if (field.empty()) {
      row.ReadOnly = true;
    } else {
      // Marking the field as shown keeps Rows from adding a second, purely physical row for it.
      // The instance's normalised value then replaces the positional value when the instance has
      // one.
      shown.insert(field);
      row.Value = Normalised(c, field, row.Value);
      if (const norvpkg::PhysParam* pp = FindPhys(phys, field)) {
        fillPhys(fs, row, *pp, c.Phys);
        // A fixed physical parameter keeps its value, limits and shown mark, but loses its field
        // so it cannot be edited.
        if (pp->Fixed) {
          field.clear();
          row.ReadOnly = true;
        }
      }
      row.Field = std::move(field);
    }
    rows.push_back(std::move(row));
  }
}

// The array name of a package id: its first letter upper-cased ("straight" -> "Straight").
std::string ArrayName(std::string_view id) {
  std::string name(id);
  // Only an ASCII lower-case first letter changes; subtracting 32 maps 'a'..'z' onto 'A'..'Z'. An
  // empty id gives an empty name.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

std::string ElementPath(const std::string& name, size_t i) {
  return name + "[" + std::to_string(i) + "]";
}

ConfigType typeNode(const norvpkg::Compiled& pkg, const Built& b, std::vector<int> comps) {
  const norvpkg::Package& p = *pkg.Pkg;
  // comps are indices into b.Comps; the stable natural sort puts "c2" before "c10", and ids that
  // natLess treats as equal keep their input order.
  std::stable_sort(comps.begin(), comps.end(), [&](int x, int y) {
    return natLess(b.Comps[static_cast<size_t>(x)].Inst.ID,
                   b.Comps[static_cast<size_t>(y)].Inst.ID);
  });
  const std::string name = ArrayName(p.ID);
  ConfigType t;
  t.Type = p.ID;
  t.Pkg = p.Name;
  t.Version = p.Version;
  if (p.Palette) {
    t.Label = p.Palette->Label;
    t.Prefix = p.Palette->Prefix;
  }
  t.Kind = p.Kind;
  // With three components of "conv" this reads "Conv[0..2]"; with none, "Conv[]".
  t.Array = comps.empty() ? name + "[]" : name + "[0.." + std::to_string(comps.size() - 1) + "]";
  for (size_t i = 0; i < comps.size(); ++i) {
    const size_t k = static_cast<size_t>(comps[i]);
    ConfigInst inst;
    inst.ID = b.Comps[k].Inst.ID;
    inst.Path = ElementPath(name, i);
    inst.Rows = Rows(b.Comps[k]);
    // The link may be null and its system index is range-checked, so an unlinked component or one
    // with an out-of-range index has no ServedBy.
    const CommLink* comm = b.CommOf(comps[i]);
    if (comm != nullptr && comm->Sys >= 0 && static_cast<size_t>(comm->Sys) < b.Systems.size()) {
      inst.ServedBy = b.Systems[static_cast<size_t>(comm->Sys)].Inst.ID;
    }
    t.Instances.push_back(std::move(inst));
  }
  return t;
}

ConfigType systemNode(const std::shared_ptr<const norvpkg::Compiled>& pkg, const Built& b) {
  // The header fields come from a type node built with no components; system instances are
  // appended below.
  ConfigType t = typeNode(*pkg, b, {});
  const std::string name = ArrayName(pkg->Pkg->ID);
  for (const System& s : b.Systems) {
    // Matches by pointer identity, so only systems built from this very compiled package object
    // are listed.
    if (s.Pkg != pkg) continue;
    // A component made of the system: its id, type, normalised parameters and external
    // values, nothing physical and no control.
    Comp c;
    c.Inst.ID = s.Inst.ID;
    c.Inst.Type = s.Inst.Type;
    c.Inst.Params = s.Inst.Params;
    c.Pkg = s.Pkg;
    c.XParams = s.XParams;
    ConfigInst inst;
    inst.ID = s.Inst.ID;
    // The path index is the count appended so far, so systems take consecutive paths in b.Systems
    // order, without natural sorting.
    inst.Path = ElementPath(name, t.Instances.size());
    inst.Rows = Rows(c);
    inst.Serves = s.Inst.Serves;
    t.Instances.push_back(std::move(inst));
  }
  return t;
}

ConfigLoad loadNode(const norvpkg::Package& p, const Layout& l) {
  ConfigLoad load;
  load.Pkg = p.Name;
  if (p.Palette) load.Label = p.Palette->Label;
  // Per-load overrides are looked up by package name; a load without physical parameters yields a
  // node with no rows.
  auto over = l.Loads.find(p.Name);
  const std::vector<norvpkg::PhysParam>* params = PhysParams(p);
  if (params == nullptr) return load;
  for (const norvpkg::PhysParam& pp : *params) {
    ConfigRow row;
    row.Name = pp.Name;
    row.Field = pp.Name;
    row.Unit = pp.Unit;
    row.Label = pp.Label;
    row.Value = pp.Default;
    row.Default = pp.Default;
    row.Max = pp.Max;
    row.Source = "type default";
    if (over != l.Loads.end()) {
      auto it = over->second.find(pp.Name);
      if (it != over->second.end()) {
        row.Value = it->second;
        row.Source = "layout override";
      }
    }
    if (pp.Fixed) {
      row.Field.clear();
      row.ReadOnly = true;
    }
    load.Rows.push_back(std::move(row));
  }
  return load;
}

}  // namespace

bool natLess(std::string_view a, std::string_view b) {
  // Text parts compare first; equal texts then compare their stripped digit strings by length and
  // then character by character, which is numeric order at any length. "c9" < "c10" because "9" is
  // shorter than "10"; "c007" and "c7" are neither less than the other.
  auto [ta, na] = splitNum(a);
  auto [tb, nb] = splitNum(b);
  if (ta != tb) return ta < tb;
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

Majority majority(const std::vector<double>& values) {
  struct group {
    double v;
    size_t n;
  };
  std::vector<group> groups;
  // Each value joins the first group whose stored value lies within kSame of it, otherwise starts
  // a new group.
  for (double v : values) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const group& g) { return same(g.v, v); });
    if (it != groups.end()) {
      ++it->n;
    } else {
      groups.push_back({v, 1});
    }
  }
  // Stable sort by descending count, so ties keep first-seen order. For {1,2,2} Top is 2 and
  // UniqueTop true; for {1,2} Top is 1 and UniqueTop false; empty input returns the default
  // Majority.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const group& x, const group& y) { return x.n > y.n; });
  Majority m;
  if (groups.empty()) return m;
  m.Top = groups[0].v;
  if (groups.size() == 1) {
    m.AllEqual = true;
    m.UniqueTop = true;
  } else {
    m.UniqueTop = groups[0].n > groups[1].n;
  }
  return m;
}

std::vector<ConfigRow> Rows(const Comp& c) {
  std::vector<ConfigRow> rows;
  // A component without a compiled package has no rows.
  if (c.Pkg == nullptr || c.Pkg->Pkg == nullptr) return rows;
  const norvpkg::Package& p = *c.Pkg->Pkg;
  const std::vector<norvpkg::PhysParam>* phys = PhysParams(p);
  std::set<std::string> shown;
  // One Formulas object serves every Min evaluation for this component.
  internal::Formulas fs;
  if (p.Control) paramRows(fs, c, p.Control->Params, c.Params, false, phys, shown, rows);
  if (p.External) paramRows(fs, c, p.External->Params, c.XParams, true, phys, shown, rows);
  if (phys == nullptr) return rows;
  for (const norvpkg::PhysParam& pp : *phys) {
    if (shown.contains(pp.Name)) continue;
    ConfigRow row;
    row.Name = pp.Name;
    row.Field = pp.Name;
    row.Source = "physical";
    // A physical parameter the instance does not set shows 0.
    row.Value = Normalised(c, pp.Name, 0);
    fillPhys(fs, row, pp, c.Phys);
    if (pp.Fixed) {
      row.Field.clear();
      row.ReadOnly = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Config Tree(const catalog::Catalog& cat, const Layout& l, const Built& b) {
  // Component indices grouped by instance type, in b.Comps order; typeNode sorts them later.
  // std::less<> allows lookup without building a key string.
  std::map<std::string, std::vector<int>, std::less<>> groups;
  for (size_t i = 0; i < b.Comps.size(); ++i) {
    groups[b.Comps[i].Inst.Type].push_back(static_cast<int>(i));
  }
  Config cfg;
  // Output order follows cat.Names(); packages of any other kind add nothing, and a placed type
  // without components still gets a node.
  for (const std::string& name : cat.Names()) {
    auto pkg = cat.Get(name);
    if (pkg == nullptr || pkg->Pkg == nullptr) continue;
    const norvpkg::Package& p = *pkg->Pkg;
    if (p.Kind == "load") {
      cfg.Loads.push_back(loadNode(p, l));
    } else if (p.Kind == "system") {
      cfg.Types.push_back(systemNode(pkg, b));
    } else if (norvpkg::IsPlaced(p.Kind)) {
      auto it = groups.find(p.ID);
      cfg.Types.push_back(typeNode(*pkg, b, it != groups.end() ? it->second : std::vector<int>{}));
    }
  }
  return cfg;
}

Compare CompareType(const ConfigType& t) {
  Compare cmp;
  cmp.Type = t.Type;
  if (t.Instances.empty()) return cmp;
  for (const ConfigInst& inst : t.Instances) cmp.Columns.push_back(inst.ID);
  // Rows are aligned by position with the first instance: rows past its count are ignored, and an
  // instance with fewer rows contributes 0 for the missing ones.
  const std::vector<ConfigRow>& first = t.Instances[0].Rows;
  std::vector<double> values(t.Instances.size());
  for (size_t r = 0; r < first.size(); ++r) {
    for (size_t i = 0; i < t.Instances.size(); ++i) {
      const auto& rows = t.Instances[i].Rows;
      values[i] = r < rows.size() ? rows[r].Value : 0;
    }
    const Majority m = majority(values);
    CompareRow row;
    // Name, source, limits and other row metadata are copied from the first instance only.
    static_cast<ConfigRow&>(row) = first[r];
    for (double v : values) {
      Cell cell;
      cell.Value = v;
      // Flagged only when the first instance's row has a default to compare with.
      cell.DiffDefault = first[r].Default.has_value() && !same(v, *first[r].Default);
      // With values {5,5,7} only the 7 is flagged; with a tie such as {5,7} every cell is flagged,
      // and when all values match none is.
      cell.DiffOthers = !(m.AllEqual || (m.UniqueTop && same(v, m.Top)));
      row.Cells.push_back(cell);
    }
    cmp.Rows.push_back(std::move(row));
  }
  return cmp;
}

}  // namespace norv::layout
