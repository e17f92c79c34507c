/*
 * Two file trees read by relative slash paths: one over a table of files held in memory, one over
 * a folder on disk. Every path first goes through InTree, which cleans it and refuses any path
 * that leaves the tree. A missing or escaping path is reported by TreeNotFound with the NotFound
 * payload and the path as given. FileTree::ReadUpTo builds on Read, and Walk on List, which each
 * tree provides.
 */
#include "base/filetree.h"

#include <algorithm>

#include "base/format.h"

namespace norv::base {
namespace {

// The cleaned path inside a tree ("" for the root), or none when it leaves the tree.
std::optional<std::string> InTree(std::string_view path) {
  // CleanPath never returns "", so p[0] is always valid.
  std::string p = CleanPath(path);
  if (p == ".") return std::string();
  // After cleaning, ".." can only lead the path, so checking the start is enough. For example,
  // "a/../../b" cleans to "../b" and is refused, as is any rooted path.
  if (p[0] == '/' || p == ".." || p.starts_with("../")) return std::nullopt;
  return p;
}

}  // namespace

// The wording is the tree's own ("file does not exist") and names the path relative to the tree.
Error TreeNotFound(std::string_view path) {
  return Errorf("open %s: file does not exist", path).WithPayload(NotFound{});
}

Result<std::string> FileTree::ReadUpTo(std::string_view path, int64_t limit) const {
  auto data = Read(path);
  if (!data) return data;
  // The whole file is read, then cut to limit + 1 bytes; a negative limit keeps one byte. Limit 3
  // on "0123456789" gives "0123".
  uint64_t max = limit < 0 ? 1 : static_cast<uint64_t>(limit) + 1;
  if (data->size() > max) data->resize(static_cast<size_t>(max));
  return data;
}

Status FileTree::Walk(std::string_view path,
                      const std::function<Status(const std::string& path, bool is_dir)>& fn) const {
  auto top = InTree(path);
  if (!top) return Fail(TreeNotFound(path));
  // Folders still to list, and entries still to visit, last first.
  std::vector<DirEntry> pending;
  auto push_children = [&](const std::string& dir) -> Status {
    auto entries = List(dir);
    if (!entries) return Fail(entries.error());
    // Children are pushed in reverse so that popping from the back yields them in name order. A
    // folder's children are pushed right after it is visited, so they come before its later
    // siblings. Folder a holding x, then file b, visits a, a/x, b.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      // Paths handed to fn are relative to the tree's root; children of the root get no prefix.
      pending.push_back(DirEntry{dir.empty() ? it->name : dir + "/" + it->name, it->is_dir});
    }
    return {};
  };
  // The starting folder itself is never passed to fn. The first error from List or from fn stops
  // the walk and is returned.
  if (Status st = push_children(*top); !st) return st;
  while (!pending.empty()) {
    DirEntry e = std::move(pending.back());
    pending.pop_back();
    if (Status st = fn(e.name, e.is_dir); !st) return st;
    if (e.is_dir) {
      if (Status st = push_children(e.name); !st) return st;
    }
  }
  return {};
}

// The table is copied and sorted by path when it is not already sorted, so Find and List can
// search it with lower_bound.
EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files)
    : files_(files.begin(), files.end()) {
  auto by_path = [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; };
  if (!std::is_sorted(files_.begin(), files_.end(), by_path)) {
    std::sort(files_.begin(), files_.end(), by_path);
  }
}

std::optional<std::string_view> EmbeddedTree::Find(std::string_view path) const {
  auto p = InTree(path);
  // The root is a folder, never a file.
  if (!p || p->empty()) return std::nullopt;
  auto it =
      std::lower_bound(files_.begin(), files_.end(), *p,
                       [](const EmbeddedFile& f, const std::string& key) { return f.path < key; });
  // lower_bound gives the first path not below the key, so only an exact match counts.
  if (it == files_.end() || it->path != *p) return std::nullopt;
  return it->data;
}

Result<std::string> EmbeddedTree::Read(std::string_view path) const {
  auto data = Find(path);
  if (!data) return Fail(TreeNotFound(path));
  return std::string(*data);
}

Result<std::string> EmbeddedTree::ReadUpTo(std::string_view path, int64_t limit) const {
  auto data = Find(path);
  if (!data) return Fail(TreeNotFound(path));
  uint64_t max = limit < 0 ? 1 : static_cast<uint64_t>(limit) + 1;
  // Applies the same limit + 1 rule as FileTree::ReadUpTo, copying only the kept bytes.
  return std::string(data->substr(0, max < data->size() ? static_cast<size_t>(max) : data->size()));
}

Result<std::vector<DirEntry>> EmbeddedTree::List(std::string_view path) const {
  auto p = InTree(path);
  if (!p) return Fail(TreeNotFound(path));
  // Ending the prefix with "/" keeps "ab/x" out of the listing of "a".
  const std::string prefix = p->empty() ? std::string() : *p + "/";
  // The files below a folder are one run of the sorted table.
  auto it =
      std::lower_bound(files_.begin(), files_.end(), prefix,
                       [](const EmbeddedFile& f, const std::string& key) { return f.path < key; });
  std::vector<DirEntry> out;
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    size_t slash = rest.find('/');
    // The first element after the prefix. A slash after it means the entry is a folder that holds
    // deeper files.
    std::string_view name = rest.substr(0, slash);
    // All paths under one subfolder sit together in the sorted run, so comparing with the last
    // entry collapses them into one.
    if (!out.empty() && out.back().name == name) continue;
    out.push_back(DirEntry{std::string(name), slash != std::string_view::npos});
  }
  // A folder exists only through files below it, so an empty run means "not found". The root alone
  // may list as empty.
  if (out.empty() && !p->empty()) return Fail(TreeNotFound(path));
  // "a.txt" sorts before "a/x" in the table but after the folder "a" by name.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

DirTree::DirTree(std::string root) : root_(std::move(root)) {}

std::optional<std::string> DirTree::Resolve(std::string_view path) const {
  auto p = InTree(path);
  if (!p) return std::nullopt;
  // The root is used as given, without cleaning; the tree path is joined on with a slash.
  return p->empty() ? root_ : root_ + "/" + *p;
}

Result<std::string> DirTree::Read(std::string_view path) const {
  auto full = Resolve(path);
  if (!full) return Fail(TreeNotFound(path));
  auto data = ReadFile(*full);
  // The platform's not-found error is reworded with the tree path. Other errors, such as "not a
  // regular file", pass through and name the full path.
  if (!data && data.error().As<NotFound>() != nullptr) return Fail(TreeNotFound(path));
  return data;
}

Result<std::string> DirTree::ReadUpTo(std::string_view path, int64_t limit) const {
  auto full = Resolve(path);
  if (!full) return Fail(TreeNotFound(path));
  auto data = ReadFileUpTo(*full, limit);
  // As in Read, only not-found is reworded; a too-large result is left for the caller to detect by
  // its length.
  if (!data && data.error().As<NotFound>() != nullptr) return Fail(TreeNotFound(path));
  return data;
}

Result<std::vector<DirEntry>> DirTree::List(std::string_view path) const {
  auto full = Resolve(path);
  if (!full) return Fail(TreeNotFound(path));
  auto entries = ReadDir(*full);
  // Not-found is reworded as in Read; other listing errors pass through with the full path.
  if (!entries && entries.error().As<NotFound>() != nullptr) return Fail(TreeNotFound(path));
  return entries;
}

}  // namespace norv::base
