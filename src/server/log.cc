/*
 * Stamps each line with the local date and time, adds a missing newline, and writes it to standard
 * error under one lock, so lines from different threads never interleave.
 */
#include "server/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace norv::server {

void Log(std::string_view line) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace norv::server
