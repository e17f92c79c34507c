// The process logger: each line to standard error, local date and time in front
// ("2026/01/02 15:04:05 ").
#ifndef NORV_SERVER_LOG_H_
#define NORV_SERVER_LOG_H_

#include <string_view>

namespace norv::server {

void Log(std::string_view line);

}  // namespace norv::server

#endif  // NORV_SERVER_LOG_H_
