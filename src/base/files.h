// Files and slash paths. Error texts follow the platform's wording as Go's os package
// writes it: "open x.json: no such file or directory", "read dir: is a directory",
// "mkdir out: permission denied".
#ifndef NORV_BASE_FILES_H_
#define NORV_BASE_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::base {

// Payload of errors that come from a file that does not exist (ENOENT), so callers can
// try another name: err.As<NotFound>() != nullptr.
struct NotFound {};

// Every read here opens without blocking (a FIFO fails instead of hanging) and reads only a
// regular file: anything else (a FIFO, a device such as /dev/zero, a folder) is refused with
// "open %s: not a regular file".

// Reads a whole file, without a bound: for tests and tools. What the program reads goes
// through ReadFileUpTo or ReadRegularFileUpTo with the limit of its kind.
Result<std::string> ReadFile(const std::string& path);

// Reads a file, following a final symbolic link (a path the user named), but at most
// limit + 1 bytes: a result longer than limit means the file is larger than the limit
// (callers word that error themselves, for example "package larger than %d bytes").
// limit must be >= 0.
Result<std::string> ReadFileUpTo(const std::string& path, int64_t limit);

// ReadFileUpTo for a path named by someone else (a request): a final symbolic link is not
// followed ("open %s: is a symbolic link, not a regular file").
Result<std::string> ReadRegularFileUpTo(const std::string& path, int64_t limit);

// Creates or replaces a file with the bytes in place, permission bits rw-r--r-- (0644,
// before the umask) for a new file. For tests and fixtures: it follows a symbolic link at
// path and leaves a part on failure; the program's outputs go through WriteReplacing.
Status WriteFile(const std::string& path, std::string_view data);

// Writes an output the user named. What path is, after its symbolic links, decides how:
// - a regular file, or a name that does not resolve yet: replaced so that readers see the
//   old or the new file, never a part. Creates "<path>.tmp-<random>" exclusively (a name that
//   exists, a planted symbolic link among them, is never opened) with rw-r--r-- (0644, before
//   the umask), writes, syncs and closes it, renames it over path (a symbolic link at path is
//   replaced, not followed) and syncs the folder. The folder must exist. When anything fails
//   the temporary file is removed and path is left as it was.
// - a regular file that is the very file open on standard output or standard error (same
//   device and inode; /dev/stdout when the output is led into a file, "> out.txt"): written
//   through that descriptor at its offset, after what the program wrote there before, as on
//   a pipe; nothing is created, truncated or renamed, and the descriptor stays open.
// - a character device or a FIFO (/dev/stdout, /dev/null, a named pipe): written through,
//   opened for writing without creating, truncating or renaming anything. A FIFO without a
//   reader holds the open until one comes, as a shell's redirection does.
// - anything else: refused before anything is written, "write %s: is a directory, not a
//   regular file, character device or pipe" (or "a block device", "a socket", "a file of
//   another kind").
// Other errors: "createtemp <path>.tmp-*: %s" (the platform's text), "open %s: %s",
// "writing %s: %v %v" (path, the write or sync error, the close error; "<nil>" for the one
// that did not fail), "rename %s %s: %s".
Status WriteReplacing(const std::string& path, std::string_view data);

// Creates a folder and its missing parents with rwxr-xr-x (0755); an existing folder is
// no error.
Status MkdirAll(const std::string& path);

// Replaces dir/name with the bytes so that readers see the old or the new file, never a
// part: creates dir and its parents (0755), then replaces whatever dir/name is as
// WriteReplacing replaces a regular file, with the temporary file dir/.save-<random> of
// rw------- (0600), which the file keeps. Errors as WriteReplacing's ("createtemp
// dir/.save-*: %s"), and MkdirAll's.
Status WriteAtomic(const std::string& dir, const std::string& name, std::string_view data);

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // a folder (a symbolic link is never one)
};
// The entries of a folder without "." and "..", sorted by name bytes.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Go's path.Clean on slash paths: the shortest equivalent path, with "." and ".." elements
// and repeated slashes resolved lexically; "" gives ".", a rooted path stays rooted and
// "/.." gives "/".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty), as
// Go's path.Join.
std::string JoinPath(std::string_view a, std::string_view b);
// The last element (after the final slash, trailing slashes dropped); "." for "", "/" for
// a path of slashes only, as Go's path.Base.
std::string BaseName(std::string_view path);
// Everything but the last element, cleaned, as Go's path.Dir ("." when there is no slash).
std::string DirName(std::string_view path);
// The extension of the last element: from its last "." on, or "" (Go's path.Ext).
std::string_view ExtName(std::string_view path);

}  // namespace norv::base

#endif  // NORV_BASE_FILES_H_
