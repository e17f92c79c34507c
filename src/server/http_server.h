// The HTTP transport on 127.0.0.1: an io_context on a few threads, one strand per connection,
// the request guard on each header before any body byte, per-route body limits, handlers on a
// bounded worker pool, and a graceful shutdown with a deadline. Only this file's .cc knows the
// HTTP library.
#ifndef NORV_SERVER_HTTP_SERVER_H_
#define NORV_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/http.h"

namespace norv::server {

struct Limits {
  std::chrono::milliseconds header{5000};      // header within this of accept or first byte
  std::chrono::milliseconds request{60000};    // whole request within this of the header's end
  std::chrono::milliseconds response{60000};   // response written within this of the header's end
  std::chrono::milliseconds idle{120000};      // keep-alive wait for a next request
  std::chrono::milliseconds keepalive{15000};  // event stream keep-alive comment period
  // The largest request header; in a chunked body, the largest chunk-size line and trailer.
  size_t header_bytes = 65536;
  int io_threads = 3;
  int workers = 32;
  int max_connections = 1024;
  // A body must arrive at body_rate bytes per second on average, counted from body_grace after
  // the header's end (within the request limit still); one that falls behind is dropped.
  std::chrono::milliseconds body_grace{5000};
  size_t body_rate = kMiB;
  // Bodies announced over large_body bytes, or chunked to a route that takes more, are large
  // uploads; at most max_uploads run at once (0: a quarter of max_connections), the next one
  // is answered 503 before its body is read.
  size_t large_body = kMiB;
  int max_uploads = 0;
};

class HttpServer {
 public:
  // The router must outlive the server. Listening starts at Listen.
  HttpServer(const Router& router, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts serving on the io threads. A port
  // outside 0..65535 or in use fails: "listen tcp 127.0.0.1:%d: %s".
  base::Status Listen(int64_t port);
  // The bound port (after Listen).
  uint16_t Port() const;
  // Stops accepting, closes idle connections, lets busy ones finish with Connection: close;
  // after the deadline closes every socket and fires every request token. Joins all threads.
  // Idempotent.
  void Shutdown(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));
  // Blocks until Shutdown has finished.
  void Wait();
  // Open connections (for tests).
  size_t Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::server

#endif  // NORV_SERVER_HTTP_SERVER_H_
