/*
 * Implements the project command: it parses the shared source flags with -out and -name, loads the
 * line, replaces the project's name when -name is given, encodes the project and replaces the
 * output file with it. -out is checked right after parsing, so a missing name fails before any
 * layout or project is read.
 */
#include "cmd/project_cmd.h"

#include <ostream>

#include "base/files.h"
#include "base/format.h"
#include "base/options.h"
#include "cmd/source.h"
#include "project/project.h"

namespace norv::cmd {

base::Status cmdProject(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("project", err);
  source src;
  flags(src, fs);
  std::string out_path, name;
  fs.String(&out_path, "out", "", "project file to write");
  fs.String(&name, "name", "", "project name");
  if (base::Status st = fs.Parse(args); !st) return st;
  if (out_path.empty()) return base::Fail("project: -out is required");

  base::Result<loaded> line = load(src, err);
  if (!line) return base::Fail(std::move(line.error()));
  project::Project& p = line->Project;
  if (!name.empty()) p.Name = name;
  base::Result<std::string> text = project::Encode(p);
  if (!text) return base::Fail(std::move(text.error()));
  if (base::Status st = base::WriteReplacing(out_path, *text); !st) return st;
  // The instance count comes from the loaded project's layout, not from the encoded text.
  out << base::Sprintf("wrote %s (%d packages, %d instances)\n", out_path, p.Packages.size(),
                       p.Layout->Insts().size());
  return {};
}

}  // namespace norv::cmd
