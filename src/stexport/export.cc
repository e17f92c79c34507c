/*
 * Builds the files of a PLC export from a built layout: Export takes the packages that the
 * layout's PLC components come from, walks the catalog closure of them and places each compiled
 * source under types/, fb/ or lib/, keeping one copy of equal files. It then checks, through
 * CheckNames and DeclaredNames, every name the generated line program declares: instances, line
 * names and signals, bindings and comm variables, rejecting any that is not an identifier or
 * clashes with another ignoring case. Only then are PRG_Line.st and io-list.csv added, and the
 * files come out sorted by path.
 */
#include "stexport/export.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "stexport/iolist.h"
#include "stexport/program.h"

namespace norv::stexport {
namespace {

// One name PRG_Line declares and where it comes from.
struct Declared {
  std::string name;
  std::string origin;  // "instance ST1", "binding bInEye of ST1", ...
  // Set for instance names, so a clash of two instances can be reported by their IDs alone.
  bool instance = false;
};

// Upper-cases ASCII letters only, e.g. "bInEye" becomes "BINEYE"; other bytes are kept.
std::string FoldKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Checks that the name is not empty and that its first byte is an ASCII letter or underscore.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The order matters: CheckNames reports the first-listed of two clashing names first, so instances
// come first, then the line's own names and signals (only when the line has them), then bindings
// and comm variables.
std::vector<Declared> DeclaredNames(const layout::Built& b) {
  std::vector<Declared> out;
  std::vector<int> plc = PLCComps(b);
  for (int i : plc) {
    const layout::Comp& c = b.Comps[i];
    out.push_back({FBName(c), "instance " + c.Inst.ID, true});
  }
  std::set<std::string, std::less<>> io;
  if (LineCommon(b)) {
    for (std::string_view n : {"nScan", "stCommonL1", "bLineFault"}) {
      out.push_back({std::string(n), "the line program's " + std::string(n), false});
    }
    for (const LineIO& l : LineIOs()) {
      out.push_back({std::string(l.name), "the line signal " + std::string(l.name), false});
      io.emplace(l.name);
    }
  }
  for (int i : plc) {
    const layout::Comp& c = b.Comps[i];
    for (const IOVar& v : IOVars(c)) {
      // A binding whose name is already a line signal or an earlier binding is declared only once,
      // so shared signals do not count as clashes.
      if (io.insert(v.name).second) {
        out.push_back({v.name, "binding " + v.path + " of " + c.Inst.ID, false});
      }
    }
  }
  for (const layout::CommLink& l : b.Comm) {
    const std::string& id = b.Comps[l.Comp].Inst.ID;
    out.push_back({CommVar(b, l, "Req"), "the comm request of " + id, false});
    out.push_back({CommVar(b, l, "Order"), "the comm order of " + id, false});
  }
  return out;
}

}  // namespace

base::Status CheckNames(const layout::Built& b) {
  std::vector<Declared> names = DeclaredNames(b);
  std::map<std::string, size_t> seen;
  for (size_t k = 0; k < names.size(); k++) {
    const Declared& d = names[k];
    if (!IsIdentifier(d.name)) {
      return base::Fail(base::Errorf("export: %s gives the PLC name %q, which is not an identifier",
                                     d.origin, d.name));
    }
    // Keeps the index of the first name under each folded key; a later name with the same key is a
    // clash.
    auto [it, fresh] = seen.emplace(FoldKey(d.name), k);
    if (fresh) continue;
    const Declared& first = names[it->second];
    // substr(9) drops the 9 bytes of "instance ", e.g. "instance ST1" becomes "ST1", giving
    // "instances ST1 and ST2".
    std::string who = first.instance && d.instance
                          ? "instances " + first.origin.substr(9) + " and " + d.origin.substr(9)
                          : first.origin + " and " + d.origin;
    if (first.name == d.name) {
      return base::Fail(base::Errorf("export: %s both give the PLC name %s", who, d.name));
    }
    return base::Fail(base::Errorf("export: %s give the PLC names %s and %s, equal ignoring case",
                                   who, first.name, d.name));
  }
  return {};
}

base::Result<std::vector<File>> Export(const catalog::Catalog& cat, const layout::Built& b) {
  std::vector<std::string> names;
  // Package names are sorted and deduplicated, so each package is named to Closure once, however
  // many components use it.
  for (int i : PLCComps(b)) names.push_back(b.Comps[i].Pkg->Pkg->Name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto closure = cat.Closure(names);
  if (!closure) return base::Fail(std::move(closure.error()));

  std::map<std::string, std::string> files;
  std::set<std::string, std::less<>> contents;  // the bytes of every file entered
  for (const auto& pkg : *closure) {
    if (pkg == nullptr || pkg->Unit == nullptr || pkg->Pkg == nullptr) continue;
    const norvpkg::Package& p = *pkg->Pkg;
    for (const auto& file : pkg->Unit->Files) {
      std::string_view name = file->Name;
      std::string prefix = p.Name + "/";
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      // A file declaring no POU goes under types/; one of a component package under fb/, else
      // lib/; e.g. "conv/FB_X.st" of component package conv becomes "fb/FB_X.st".
      std::string path = file->POUs.empty() ? "types/" : p.Kind == "component" ? "fb/" : "lib/";
      path += name;
      std::string data;
      if (p.Files) {
        auto it = p.Files->find(std::string(name));
        if (it != p.Files->end()) data = it->second;
      }
      // The same path from two packages is kept once when the bytes are equal and is an error when
      // they differ.
      auto at = files.find(path);
      if (at != files.end()) {
        if (at->second != data) {
          return base::Fail(base::Errorf(
              "export: %s is shipped with different contents by two packages (%s)", path, p.Name));
        }
        continue;
      }
      // The same bytes under another name would declare their names twice.
      if (!contents.insert(data).second) continue;
      files.emplace(std::move(path), std::move(data));
    }
  }
  // Names are checked only after every package file is gathered and before the line program is
  // generated from them.
  if (auto ok = CheckNames(b); !ok) return base::Fail(std::move(ok.error()));
  files["PRG_Line.st"] = Program(b);
  files["io-list.csv"] = IOList(b);

  std::vector<File> out;
  out.reserve(files.size());
  // Map order puts the files in byte order of their paths.
  for (auto& [path, data] : files) out.push_back({path, std::move(data)});
  return out;
}

}  // namespace norv::stexport
