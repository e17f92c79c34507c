/*
 * Runs the export command. It parses the source options plus -out, -zip and -format, checks the
 * format and that some output is given, loads the line, and takes stexport::Export's file list;
 * for plcopen it swaps that list for plcopenFiles' list. The same list is then written file by
 * file below -out and packed as one zip at -zip, and its size is printed. plcopenFiles builds the
 * XML from the whole list, .st files included, and keeps only the non-.st files beside it.
 */
#include "cmd/export_cmd.h"

#include <ctime>
#include <ostream>

#include "base/files.h"
#include "base/format.h"
#include "base/options.h"
#include "cmd/dispatch.h"
#include "cmd/source.h"
#include "stexport/export.h"
#include "stexport/plcopen.h"
#include "stexport/zip.h"

namespace norv::cmd {

namespace {

// The current time in UTC as year-month-dayThours:minutes:seconds, without a zone.
std::string nowUTC() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  // The stamp is 19 characters, which fits in 32 bytes; n is the length strftime wrote.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(stamp, n);
}

}  // namespace

base::Result<std::vector<stexport::File>> plcopenFiles(std::span<const stexport::File> files,
                                                       std::string_view time) {
  base::Result<std::string> xml = stexport::PLCopen(files, kVersion, time);
  if (!xml) return base::Fail(std::move(xml.error()));
  std::vector<stexport::File> out;
  out.push_back({"norv-plcopen.xml", std::move(*xml)});
  for (const stexport::File& f : files) {
    if (!f.Path.ends_with(".st")) out.push_back(f);
  }
  return out;
}

base::Result<std::vector<stexport::File>> plcopenFiles(std::span<const stexport::File> files) {
  return plcopenFiles(files, nowUTC());
}

base::Status cmdExport(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("export", err);
  source src;
  flags(src, fs);
  std::string out_dir, zip_path, format;
  fs.String(&out_dir, "out", "", "output folder");
  fs.String(&zip_path, "zip", "", "output zip file");
  fs.String(&format, "format", "st",
            "st (one .st file per POU and type) or plcopen (one PLCopen XML file for TwinCAT 3 "
            "/ CODESYS)");
  if (base::Status st = fs.Parse(args); !st) return st;
  // Both checks run before load, so a bad -format or a missing output fails without reading any
  // layout.
  if (format != "st" && format != "plcopen") {
    return base::Fail(base::Errorf("export: unknown -format %q (st or plcopen)", format));
  }
  if (out_dir.empty() && zip_path.empty()) {
    return base::Fail("export: -out or -zip is required");
  }

  base::Result<loaded> line = load(src, err);
  if (!line) return base::Fail(std::move(line.error()));
  base::Result<std::vector<stexport::File>> files = stexport::Export(*line->Catalog, *line->Built);
  if (!files) return base::Fail(std::move(files.error()));
  if (format == "plcopen") {
    files = plcopenFiles(*files);
    if (!files) return base::Fail(std::move(files.error()));
  }

  if (!out_dir.empty()) {
    for (const stexport::File& f : *files) {
      std::string target = base::JoinPath(out_dir, f.Path);
      // Export paths may contain folders such as fb/, so each file's folder is made first. A
      // failure returns at once and keeps the files already written.
      if (base::Status st = base::MkdirAll(base::DirName(target)); !st) return st;
      if (base::Status st = base::WriteReplacing(target, f.Data); !st) return st;
    }
  }
  if (!zip_path.empty()) {
    base::Result<std::string> zip = stexport::Zip(*files);
    if (!zip) return base::Fail(std::move(zip.error()));
    if (base::Status st = base::WriteReplacing(zip_path, *zip); !st) return st;
  }
  // The count is of the final list, so plcopen counts the XML plus the kept files.
  out << base::Sprintf("exported %d files\n", files->size());
  return {};
}

}  // namespace norv::cmd
