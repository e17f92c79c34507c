// A raw-socket HTTP client for the server's tests: loopback only, every read bounded in time.
// The default bounds are for a reply or a close that must come: they are far above what a busy
// machine takes and only say how long a test that fails waits. A test that expects nothing to
// come passes its own, shorter window.
#ifndef NORV_SERVER_TESTCLIENT_H_
#define NORV_SERVER_TESTCLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace norv::server::testing {

struct Reply {
  int status = 0;                              // 0: connection closed before a status line
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How long a test waits for what must come (a reply, an event, a scan): far more than a busy
// machine takes.
inline constexpr std::chrono::seconds kPatience{30};
inline constexpr int kReplyMS = 30000;  // kPatience, for a reply
inline constexpr int kCloseMS = 10000;

class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view bytes);
  // Reads one response (Content-Length or chunked framing; none for HEAD); status 0 when the
  // peer closed or nothing came within the timeout.
  Reply Read(bool head = false, int timeout_ms = kReplyMS);
  // Reads up to n bytes that are available within the timeout (for streams).
  std::string ReadSome(size_t n, int timeout_ms);
  // True when the peer closed the connection within the timeout.
  bool Closed(int timeout_ms = kCloseMS);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  std::string buf_;
};

// Asks done() every 10 ms until it holds (true) or kPatience has passed (false).
template <class F>
bool Eventually(F done) {
  for (const auto end = std::chrono::steady_clock::now() + kPatience;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads stream data from c onto acc until done(acc) holds (true) or kPatience has passed
// (false); the second form until acc holds want.
bool ReadUntil(Client& c, std::string& acc, const std::function<bool(const std::string&)>& done);
bool ReadUntil(Client& c, std::string& acc, std::string_view want);

// One request on a fresh connection.
Reply Do(uint16_t port, std::string_view request, bool head = false);
// A request text: "METHOD target" with Host 127.0.0.1:port, the extra header lines and body.
std::string Req(std::string_view method, std::string_view target, uint16_t port,
                std::string_view extra = "", std::string_view body = "");

}  // namespace norv::server::testing

#endif  // NORV_SERVER_TESTCLIENT_H_
