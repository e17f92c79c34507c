/*
 * Drives one blocking loopback TCP connection through a receive buffer. Fill does one poll-bounded
 * recv and appends to buf_. ReadSome, Read and Closed consume from that buffer, so bytes that
 * arrive past one response stay there for the next read. Read parses the status line and headers,
 * then the body by chunked or Content-Length framing. Do sends a request built by Req on a fresh
 * connection, and ReadUntil gathers stream data in 50 ms slices until a test condition holds or
 * kPatience passes.
 */
#include "server/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace norv::server::testing {

// When connect fails, fd_ is left at -1, so the later Send and Fill calls fail and Read returns
// status 0.
Client::Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  // TCP_NODELAY sends small requests at once instead of holding them back to join later data.
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error here instead of
// raising SIGPIPE.
bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns false on timeout, on a socket error, and when the peer has closed (recv returns 0).
bool Client::Fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Stops as soon as n bytes are buffered or the deadline passes, so it may return fewer bytes or
// none. The bytes it returns are removed from the buffer.
std::string Client::ReadSome(size_t n, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) break;
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool ReadUntil(Client& c, std::string& acc, const std::function<bool(const std::string&)>& done) {
  // The condition is checked before each read, so an accumulator that already satisfies it returns
  // at once. Each read waits at most 50 ms, so the deadline is checked often.
  for (const auto end = std::chrono::steady_clock::now() + kPatience; !done(acc);) {
    if (std::chrono::steady_clock::now() >= end) return false;
    acc += c.ReadSome(1 << 20, 50);
  }
  return true;
}

bool ReadUntil(Client& c, std::string& acc, std::string_view want) {
  return ReadUntil(c, acc, [want](const std::string& a) { return a.find(want) != a.npos; });
}

// Discards incoming data until recv reports a close or an error (true). It returns false when the
// time runs out or nothing more comes within the time left.
bool Client::Closed(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

// Status stays 0 if the blank line ending the headers never arrives.
Reply Client::Read(bool head, int timeout_ms) {
  Reply r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(timeout_ms)) return r;
  }
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status = head_text.substr(0, line_end);
  // In "HTTP/1.1 200", the code starts at offset 9. A status line shorter than 12 characters
  // leaves the status at 0.
  if (status.size() >= 12) r.status = std::atoi(status.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Repeated header names are joined with ", " under one lower-case key.
    if (r.headers.count(name))
      r.headers[name] += ", " + value;
    else
      r.headers[name] = value;
    pos = e + 2;
  }
  // An interim 100 reply is skipped by reading the response that follows it.
  if (r.status == 100) return Read(head, timeout_ms);
  if (head) return r;
  if (r.Header("transfer-encoding") == "chunked") {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(timeout_ms)) return r;
      }
      // The chunk size is hexadecimal, so "1a" means 26 bytes. The loop waits until the size line,
      // the data and the trailing CRLF are all buffered, then moves past them. A size of 0 ends
      // the body.
      size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < e + 2 + n + 2) {
        if (!Fill(timeout_ms)) return r;
      }
      r.body += buf_.substr(e + 2, n);
      buf_.erase(0, e + 2 + n + 2);
      if (n == 0) return r;
    }
  }
  // With no Content-Length, the body is empty. If the peer stops early, the body holds only what
  // arrived.
  size_t n = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
  while (buf_.size() < n) {
    if (!Fill(timeout_ms)) break;
  }
  r.body = buf_.substr(0, n);
  buf_.erase(0, r.body.size());
  return r;
}

Reply Do(uint16_t port, std::string_view request, bool head) {
  Client c(port);
  c.Send(request);
  return c.Read(head);
}

std::string Req(std::string_view method, std::string_view target, uint16_t port,
                std::string_view extra, std::string_view body) {
  std::string s = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                  std::string(extra);
  // A POST always gets Content-Length, even with an empty body, so the server can tell the body is
  // empty.
  if (!body.empty() || method == "POST")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

}  // namespace norv::server::testing
