/*
 * Import rules over a map from package name to compiled package. Interface families are recognised
 * by name pattern and major number, and an incoming interface can be found superseded by a newer
 * additive major. CheckFamilies mutates the map: for each family it keeps the newest major,
 * rewrites and recompiles the dependents of older majors through Rebind, and erases the older
 * ones. CheckDependents, CheckCycles and CheckGlobalNames only read the map and return the first
 * violation they find.
 */
#include "catalog/rules.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "iec/fold.h"
#include "norvpkg/codec.h"
#include "norvpkg/patterns.h"
#include "norvpkg/semver.h"
#include "st/ast.h"
#include "st/unit.h"

namespace norv::catalog::internal {

using base::Errorf;
using base::Fail;
using base::Join;
using norvpkg::Compiled;
using norvpkg::Package;

// Succeeds only for names matching the interface name pattern; family and major are views into
// name.
bool Family(std::string_view name, std::string_view* family, std::string_view* major) {
  return norvpkg::MatchInterfaceName(name, family, major);
}

// Compares decimal digit strings without parsing them, so majors of any length order correctly:
// "9" < "10" by length, "12" < "13" bytewise.
bool MajorLess(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// True when every field of a exists in b with the same type text; b may add fields. For example,
// V2 {bReady BOOL, nLoadId DINT} against V3 adding bFull BOOL is additive, but nLoadId as INT is
// not. A null type on either side is never additive.
bool Additive(const st::Type* a, const st::Type* b) {
  if (a == nullptr || b == nullptr) return false;
  for (const st::Field& fa : a->Fields) {
    const st::Field* fb = b->FindField(fa.Name);
    if (fb == nullptr || fb->Type->String() != fa.Type->String()) return false;
  }
  return true;
}

namespace {

// ASCII letters, digits and underscore; this defines the word boundaries used by ReplaceWord.
bool WordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsInterfaceMember(const Compiled& c, std::string_view* family, std::string_view* major) {
  return c.Pkg->Kind == "interface" && Family(c.Pkg->Name, family, major);
}

// The installed names, in sorted order, that list a requirement of exactly name.
std::vector<std::string> Dependents(const Catalog::Map& m, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, c] : m) {
    if (!c->Pkg->Requires) continue;
    for (const norvpkg::Requirement& r : *c->Pkg->Requires) {
      if (r.Name == name) out.push_back(n);
    }
  }
  return out;
}

}  // namespace

// Replaces whole-word, case-sensitive occurrences of from. When a match touches a word character,
// only one character is skipped, so a later overlapping match is still found: "xST_Belt_V2
// ST_Belt_V2;" keeps the first and rewrites the second. An empty from returns the text unchanged.
std::string ReplaceWord(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    size_t end = at + from.size();
    bool left = at == 0 || !WordChar(text[at - 1]);
    bool right = end == text.size() || !WordChar(text[end]);
    if (left && right) {
      out.append(text.substr(i, at - i));
      out.append(to);
      i = end;
    } else {
      out.append(text.substr(i, at + 1 - i));
      i = at + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Maps each required name to its compiled package in m, or to nullptr if absent, and leaves it to
// Check to report missing requirements.
norvpkg::Requirements RequirementsOf(const Catalog::Map& m, const Package& p) {
  norvpkg::Requirements reqs;
  if (!p.Requires) return reqs;
  for (const norvpkg::Requirement& r : *p.Requires) {
    auto it = m.find(r.Name);
    reqs[r.Name] = it == m.end() ? nullptr : it->second;
  }
  return reqs;
}

// For an interface package, scans same-family entries with a larger major and a compiled interface
// type. p is compiled alone at most once, on the first such entry. The first newer entry that is
// additive over p sets by and clears older. Otherwise older keeps the first newer name seen in map
// order.
Supersede SupersededBy(const Catalog::Map& m, const std::shared_ptr<const Package>& p) {
  Supersede out;
  std::string_view fam, major;
  if (p->Kind != "interface" || !Family(p->Name, &fam, &major)) return out;
  std::shared_ptr<const Compiled> alone;
  bool compiled = false;
  for (const auto& [name, c] : m) {
    std::string_view f2, m2;
    if (!Family(name, &f2, &m2) || f2 != fam || !MajorLess(major, m2) || c->Iface == nullptr) {
      continue;
    }
    if (!compiled) {
      compiled = true;
      auto r = norvpkg::Check(p, {});
      if (r) alone = *r;
    }
    // A package that does not compile alone gets its error from the import's compile step.
    if (alone == nullptr) return out;
    if (Additive(alone->Iface, c->Iface)) {
      out.by = name;
      out.older.clear();
      return out;
    }
    if (out.older.empty()) out.older = name;
  }
  return out;
}

// Copies the dependent's package, rewrites the old interface name as a whole word in every file,
// and retargets requirements to next's name and version. It then bumps MINOR and resets PATCH
// (1.0.0 to 1.1.0), reseals, recompiles against m and replaces the entry; the old package object
// is left unchanged. A dependent not in m is skipped.
base::Status Rebind(Catalog::Map& m, const std::string& dependent, const std::string& old_name,
                    const Package& next) {
  auto it = m.find(dependent);
  if (it == m.end()) return {};
  auto p = std::make_shared<Package>(*it->second->Pkg);
  if (p->Files) {
    for (auto& [file, text] : *p->Files) text = ReplaceWord(text, old_name, next.Name);
  }
  if (p->Requires) {
    for (norvpkg::Requirement& r : *p->Requires) {
      if (r.Name == old_name) r = norvpkg::Requirement{next.Name, next.Version};
    }
  }
  auto v = norvpkg::ParseSemver(p->Version);
  if (!v) return Fail(Errorf("rebinding %s to %s: %w", dependent, next.Name, v.error()));
  // A MINOR of 999999 becomes 1000000, which validation refuses when the result is compiled.
  p->Version = norvpkg::Semver{v->Major, v->Minor + 1, 0}.String();
  p->Checksum.reset();
  auto sum = norvpkg::ComputeChecksum(*p);
  if (!sum) return Fail(std::move(sum).error());
  p->Checksum = norvpkg::Checksum{"sha256", *sum};
  auto c = norvpkg::Check(p, RequirementsOf(m, *p));
  if (!c) return Fail(Errorf("rebinding %s to %s: %w", dependent, next.Name, c.error()));
  m[dependent] = *c;
  return {};
}

// Within each family of two or more interfaces, every older major is rebound into the newest and
// then erased. A non-additive newest major is refused only when the older one still has
// dependents.
base::Status CheckFamilies(Catalog::Map& m) {
  struct Member {
    std::string name;
    std::string major;
  };
  std::map<std::string, std::vector<Member>> families;
  for (const auto& [name, c] : m) {
    std::string_view fam, major;
    if (IsInterfaceMember(*c, &fam, &major)) {
      families[std::string(fam)].push_back(Member{name, std::string(major)});
    }
  }
  for (auto& [fam, members] : families) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return MajorLess(a.major, b.major); });
    const std::string newest = members.back().name;
    std::shared_ptr<const Compiled> n = m.at(newest);
    for (size_t i = 0; i + 1 < members.size(); ++i) {
      const std::string& old_name = members[i].name;
      std::shared_ptr<const Compiled> o = m.at(old_name);
      // Dependents is computed from the current map, which already holds packages rebound for an
      // earlier major.
      std::vector<std::string> deps = Dependents(m, old_name);
      if (!deps.empty() && !Additive(o->Iface, n->Iface)) {
        return Fail(
            Errorf("interface %s is a breaking MAJOR over %s: dependents %s must be updated in the "
                   "same batch",
                   newest, old_name, Join(deps, ", ")));
      }
      for (const std::string& d : deps) {
        if (base::Status st = Rebind(m, d, old_name, *n->Pkg); !st) return st;
      }
      m.erase(old_name);
    }
  }
  return {};
}

// Each requirement must name a package in m whose version Satisfies the required version; the
// first failing pair in name order is reported.
base::Status CheckDependents(const Catalog::Map& m) {
  for (const auto& [name, c] : m) {
    if (!c->Pkg->Requires) continue;
    for (const norvpkg::Requirement& r : *c->Pkg->Requires) {
      auto it = m.find(r.Name);
      if (it == m.end() || !norvpkg::Satisfies(it->second->Pkg->Version, r.Version)) {
        return Fail(Errorf("package %s requires %s %s, which the batch would leave unsatisfied",
                           name, r.Name, r.Version));
      }
    }
  }
  return {};
}

// Requirements naming packages outside m are skipped. Example: lib-a requires lib-b, which
// requires lib-a; the walk starts at lib-a, pushes lib-b, and meets lib-a still in progress,
// giving "lib-a -> lib-b -> lib-a".
base::Status CheckCycles(const Catalog::Map& m) {
  // A depth-first walk with an explicit stack: the stack is the path.
  enum Mark : uint8_t { kUnvisited, kInProgress, kDone };
  // The views point into m's keys, which stay valid because m is not modified here.
  std::map<std::string_view, Mark> marks;
  struct Frame {
    std::string_view name;
    const std::vector<norvpkg::Requirement>* reqs;
    size_t next;
  };
  for (const auto& [root, rc] : m) {
    if (marks[root] == kDone) continue;
    std::vector<Frame> stack;
    auto push = [&](std::string_view name, const Compiled& c) {
      marks[name] = kInProgress;
      stack.push_back(Frame{name, c.Pkg->Requires ? &*c.Pkg->Requires : nullptr, 0});
    };
    push(root, *rc);
    while (!stack.empty()) {
      // f is not used after push, which can reallocate the stack.
      Frame& f = stack.back();
      if (f.reqs == nullptr || f.next >= f.reqs->size()) {
        marks[f.name] = kDone;
        stack.pop_back();
        continue;
      }
      const std::string& r = (*f.reqs)[f.next++].Name;
      auto it = m.find(r);
      if (it == m.end()) continue;
      Mark mk = marks[it->first];
      if (mk == kInProgress) {
        std::vector<std::string> path;
        for (const Frame& s : stack) path.emplace_back(s.name);
        return Fail(Errorf("dependency cycle: %s -> %s", Join(path, " -> "), r));
      }
      if (mk == kUnvisited) push(it->first, *it->second);
    }
  }
  return {};
}

// Records, per uppercased declared name, the declaring package and the full text of its file. A
// later declaration from a file with different text is refused; identical files from several
// packages pass. Unit file names carry a package-name prefix that is stripped to find the text in
// Pkg->Files.
base::Status CheckGlobalNames(const Catalog::Map& m) {
  struct Decl {
    std::string package;
    std::string_view text;
  };
  std::map<std::string, Decl> table;
  for (const auto& [name, c] : m) {
    if (c->Unit == nullptr) continue;
    const std::string prefix = name + "/";
    for (const auto& file : c->Unit->Files) {
      std::string_view fname = file->Name;
      if (fname.starts_with(prefix)) fname.remove_prefix(prefix.size());
      std::string_view text;
      if (c->Pkg->Files) {
        auto it = c->Pkg->Files->find(std::string(fname));
        if (it != c->Pkg->Files->end()) text = it->second;
      }
      for (const std::string& decl : file->DeclNames()) {
        std::string key = iec::UpperASCII(decl);
        auto it = table.find(key);
        if (it != table.end() && it->second.text != text) {
          return Fail(Errorf("global name %s is declared differently by %s and %s", decl,
                             it->second.package, name));
        }
        // The last declaration seen replaces the entry, so later declarations are compared against
        // it.
        table[key] = Decl{name, text};
      }
    }
  }
  return {};
}

}  // namespace norv::catalog::internal
