// Query parameters of a request target, read as a browser's form encoding is meant: pairs
// split at "&", "+" as a space, %XX escapes decoded. A pair with a bad escape or a ";" is
// dropped, as if it had not been sent.
#ifndef NORV_SERVER_QUERY_H_
#define NORV_SERVER_QUERY_H_

#include <string>
#include <string_view>

namespace norv::server {

// The value of the first pair named key in the target's query ("/api/x?type=a&type=b" gives
// "a" for "type"); "" when there is none.
std::string QueryParam(std::string_view target, std::string_view key);

}  // namespace norv::server

#endif  // NORV_SERVER_QUERY_H_
