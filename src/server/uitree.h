// The UI file tree: the embedded web/ folder, where the large library files are stored only
// gzip-compressed. Open gives a stored file as it is, or the decompressed twin of a stored
// "<path>.gz", decompressed once per process and kept in memory.
#ifndef NORV_SERVER_UITREE_H_
#define NORV_SERVER_UITREE_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filetree.h"
#include "server/http.h"

namespace norv::server {

// The embedded web/ folder.
const base::EmbeddedTree& WebFiles();

class UITree {
 public:
  // The tree must outlive this.
  explicit UITree(const base::FileTree& stored) : stored_(stored) {}

  struct File {
    std::shared_ptr<const std::string> data;
    bool dir = false;
  };
  // path: relative, cleaned. A stored file or folder wins; else the cached twin; else the
  // stored path + ".gz" gunzipped whole (its error given unchanged, nothing cached). Missing in
  // both forms: the stored tree's "does not exist" error.
  base::Result<File> Open(std::string_view path) const;
  // The stored bytes of path + ".gz" when there is such a file.
  base::Result<std::string> ReadStored(std::string_view path) const { return stored_.Read(path); }
  bool IsDir(std::string_view path) const;

 private:
  const base::FileTree& stored_;
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> cache_;
};

// Whole-buffer gzip decompression.
base::Result<std::string> Gunzip(std::string_view gz);

// The static UI route over the tree: precompressed twins for clients that accept gzip, the
// plain (or decompressed) file otherwise, "/" as index.html, single ranges.
void ServeStatic(const UITree& tree, const Request& r, Response& w);

}  // namespace norv::server

#endif  // NORV_SERVER_UITREE_H_
