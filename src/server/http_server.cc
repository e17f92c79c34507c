#include "server/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/format.h"
#include "server/hub.h"
#include "server/log.h"

namespace norv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long EndStream lets a closing event stream spend writing its last chunk before the socket is
// closed.
constexpr std::chrono::milliseconds kStreamEndGrace{250};

// Sent as Content-Security-Policy on every guarded response and on every event stream.
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";

// Strips only spaces and tabs from both ends, so " application/json " compares equal to
// "application/json".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Replaces the whole response, dropping any headers already set. For example, (400, "400 Bad
// Request") gives a body of "400 Bad Request\n".
void PlainText(Response& w, int code, std::string_view msg) {
  w = Response{};
  w.status = code;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::string(msg) + "\n";
}

// A request body held as a string that grows with the bytes that arrive: the announced length
// is not reserved up front, so a connection that announces 64 MiB and sends one byte holds one
// byte. The parser enforces the route's limit.
struct GrowingBody {
  using value_type = std::string;
  // Beast's body reader interface: init ignores the announced length, and put grows the string by
  // exactly the bytes it is given.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      // Appending at the old size keeps the bytes from earlier put calls, and the return value
      // tells the parser how many bytes were taken.
      size_t at = body_.size();
      size_t n = asio::buffer_size(buffers);
      body_.resize(at + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

class Connection;

// State shared by the acceptor, every Connection and Shutdown; count, conns, finished and
// shutdown_started are guarded by mu.
struct HttpServer::Impl {
  // The acceptor runs on its own strand of ioc, and the pool has limits.workers threads for
  // handlers that are not quick.
  Impl(const Router& r, Limits l)
      : router(r),
        limits(l),
        acceptor(asio::make_strand(ioc)),
        pool(static_cast<size_t>(l.workers)) {}

  // Held by reference, so the Router must outlive the server.
  const Router& router;
  Limits limits;
  // Declared before the io_context: connections still queued in it when it is destroyed
  // unregister themselves here.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Weak pointers, so the list never keeps a connection alive; each Connection erases its own
  // entry through Forget when it is destroyed.
  std::list<std::weak_ptr<Connection>> conns;
  // Entries in conns. Accept compares it with max_connections, and Shutdown waits for it to reach
  // zero.
  size_t count = 0;
  // Shared across strands without mu, so StartUpload uses atomic add and undo.
  std::atomic<int> uploads{0};  // connections reading a large body
  // Set under mu by Shutdown but read without the lock in Accept, WaitNext and Write.
  std::atomic<bool> stopping{false};
  // Set at the end of Shutdown; Wait and a second Shutdown block on cv until it is set.
  bool finished = false;
  bool shutdown_started = false;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while there is no work; Shutdown resets it so the io threads
  // can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  tcp::acceptor acceptor;
  // Accept failures (out of descriptors) wait on this, on the acceptor's strand.
  asio::steady_timer accept_retry{acceptor.get_executor()};
  // The current accept back-off; 0 after each successful accept.
  std::chrono::milliseconds accept_delay{0};
  asio::thread_pool pool;
  std::vector<std::thread> threads;

  void Accept();
  void AcceptLater();
  void Forget(std::list<std::weak_ptr<Connection>>::iterator it);
};

// One accepted socket. Its methods run on the socket's strand, except RunHandler on the pool. It
// stays alive through the shared_from_this copies that its pending operations hold.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Both timers use the socket's strand executor, so their handlers are serialized with the
  // connection's I/O.
  Connection(HttpServer::Impl& s, tcp::socket sock)
      : srv_(s),
        stream_(std::move(sock)),
        deadline_(stream_.get_executor()),
        keepalive_(stream_.get_executor()) {}
  // Runs when the last pending operation lets go of the connection; it frees any upload slot and
  // removes the list entry, which lowers count.
  ~Connection() {
    EndUpload();
    srv_.Forget(self_it_);
  }

  // Called once on the strand, with the iterator of this connection's entry in conns. The first
  // request gets the header time limit.
  void Start(std::list<std::weak_ptr<Connection>>::iterator it) {
    self_it_ = it;
    stream_.expires_after(srv_.limits.header);
    ReadHeader();
  }

  // Called on the strand by Shutdown.
  void Stop(bool hard) {
    // Hard: fires the request's token so a running handler can see it, then closes. Gentle: an
    // idle connection closes at once, a stream is ended so Pump reaches EndStream, and a request
    // in progress is closed after its response is written.
    if (hard) {
      if (token_) token_->Fire();
      Close();
    } else if (!busy_) {
      Close();
    } else if (sub_) {
      sub_->End();
    } else {
      close_after_ = true;
    }
  }
  // The connection's strand; posting here serializes with its other handlers.
  asio::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  // Closing the socket cancels pending reads, writes and waits, whose handlers then let go of the
  // connection. Errors are ignored.
  void Close() {
    beast::error_code ec;
    if (sub_) {
      sub_->Finish();
      keepalive_.cancel();
    }
    deadline_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // After a keep-alive response. Bytes already buffered (a pipelined request) are parsed at once
  // under the header limit. Otherwise the idle limit covers the wait for the first byte, and the
  // header limit starts from there.
  void WaitNext() {
    if (srv_.stopping) return Close();
    if (buf_.size() > 0) {
      stream_.expires_after(srv_.limits.header);
      return ReadHeader();
    }
    stream_.expires_after(srv_.limits.idle);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->stream_.expires_after(self->srv_.limits.header);
                              self->ReadHeader();
                            });
  }

  // A fresh parser for each request; its body limit is lifted because it reads only the header,
  // and the route's limit is applied later on bparser_.
  void ReadHeader() {
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(srv_.limits.header_bytes));
    hparser_->body_limit(boost::none);
    bparser_.reset();
    http::async_read_header(
        stream_, buf_, *hparser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    // The rest of the header is unread, so the connection closes after the 431.
    if (ec == http::error::header_limit) {
      close_after_ = true;
      PlainText(res_, 431, "431 Request Header Fields Too Large");
      return Write(false);
    }
    // The client left or timed out: it gets no answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return Close();
    }
    // After any other parse error the stream position is unknown, so the connection closes after
    // the 400.
    if (ec) {
      close_after_ = true;
      PlainText(res_, 400, "400 Bad Request");
      return Write(false);
    }
    // header_end_ starts the response clock. If the response is not fully written by header_end_
    // plus limits.response, deadline_ fires the token and closes.
    header_end_ = Clock::now();
    busy_ = true;
    deadline_.expires_at(header_end_ + srv_.limits.response);
    deadline_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (e) return;
      if (self->token_) self->token_->Fire();
      self->Close();
    });
    const auto& h = hparser_->get();
    // A HEAD response gets the body's length but no body.
    head_ = h.method() == http::verb::head;
    keep_alive_ = h.keep_alive();
    req_ = Request{};
    res_ = Response{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    for (const auto& f : h)
      req_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    // A new token per request, shared with the handler through req_.token and dropped after the
    // write.
    token_ = std::make_shared<CancelToken>();
    req_.token = token_;

    // Early refusals close the connection when a body follows, since an unread body would
    // otherwise be parsed as the next request.
    bool has_body = (h.has_content_length() && hparser_->content_length().value_or(0) > 0) ||
                    hparser_->chunked();
    // HTTP/1.1 needs exactly one Host field, and no version may have more than one. The target
    // must parse as origin form, so an absolute URL or "*" is refused.
    size_t hosts = static_cast<size_t>(std::distance(h.equal_range(http::field::host).first,
                                                     h.equal_range(http::field::host).second));
    auto url = boost::urls::parse_origin_form(h.target());
    // The refusals before routing use Write(false), so they carry no guard headers.
    if ((h.version() >= 11 && hosts != 1) || hosts > 1 || !url) {
      if (has_body) close_after_ = true;
      PlainText(res_, 400, "400 Bad Request");
      return Write(false);
    }
    // The one transfer coding read is a lone "chunked"; with any other the body's end is
    // unknown, so nothing after this header may be read as a request.
    auto te = h.equal_range(http::field::transfer_encoding);
    // "Transfer-Encoding: chunked" passes. "gzip, chunked" (two codings) fails, and so do two
    // Transfer-Encoding fields.
    if (te.first != te.second) {
      http::token_list codings(te.first->value());
      bool lone_chunked = std::next(te.first) == te.second && hparser_->chunked() &&
                          std::next(codings.begin()) == codings.end();
      if (!lone_chunked) {
        close_after_ = true;
        PlainText(res_, 501, "unsupported transfer encoding");
        return Write(false);
      }
    }
    std::string_view host = h[http::field::host];
    // Hosts that LoopbackHost refuses get 403.
    if (!LoopbackHost(host)) {
      if (has_body) close_after_ = true;
      PlainText(res_, 403, "forbidden host");
      return Write(false);
    }
    std::string_view origin = h[http::field::origin];
    if (!origin.empty() && origin != "http://" + std::string(host)) {
      if (has_body) close_after_ = true;
      PlainText(res_, 403, "forbidden origin");
      return Write(false);
    }
    if (req_.method == "POST") {
      std::string_view ct = h[http::field::content_type];
      // Parameters are dropped before the case-sensitive compare, so "application/json;
      // charset=utf-8" passes.
      ct = Trim(ct.substr(0, ct.find(';')));
      if (ct != "application/json") {
        if (has_body) close_after_ = true;
        PlainText(res_, 415, "POST bodies must be application/json");
        return Write(false);
      }
    }
    // Handlers get the decoded path, while routing uses the encoded one.
    req_.path = url->path();
    Match m = srv_.router.Find(req_.method, url->encoded_path());
    if (m.kind == Match::kNotFound) {
      if (has_body) close_after_ = true;
      PlainText(res_, 404, "404 page not found");
      return Write(true);
    }
    if (m.kind == Match::kMethodNotAllowed) {
      if (has_body) close_after_ = true;
      PlainText(res_, 405, "Method Not Allowed");
      res_.Set("Allow", m.allow);
      return Write(true);
    }
    route_ = m.route;
    req_.params = std::move(m.params);
    size_t limit = route_->body_limit;
    // No body, or a route that takes none (limit 0): dispatch without reading. A body sent to a
    // limit-0 route is left unread, so the connection closes afterwards.
    if (!has_body || limit == 0) {
      if (has_body) close_after_ = true;
      return Dispatch();
    }
    // An announced length over the limit is refused before any of the body is read. Chunked bodies
    // are held to the limit by the parser as they arrive.
    if (hparser_->content_length() && *hparser_->content_length() > limit) {
      close_after_ = true;
      WriteErr(res_, ErrBodyTooLarge(limit));
      return Write(true);
    }
    // Large means an announced length above large_body, or, for chunked bodies, a route limit
    // above it. Large bodies need an upload slot.
    bool large = hparser_->content_length() ? *hparser_->content_length() > srv_.limits.large_body
                                            : limit > srv_.limits.large_body;
    if (large && !StartUpload()) {
      close_after_ = true;
      WriteErr(res_, HttpError(503, "too many uploads in progress: try again later"));
      return Write(true);
    }
    // Moves the parsed header into a parser that keeps the body, which is now bounded by the
    // route's limit.
    bparser_.emplace(std::move(*hparser_));
    bparser_->body_limit(limit);
    body_read_ = 0;
    // The go-ahead is sent only after every check has passed, so a refused client never gets it.
    // cont is captured so it lives until its write ends.
    if (beast::iequals(bparser_->get()[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code e, size_t) {
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // The cap is max_uploads, or else max_connections / 4 with a minimum of 1, so 10 connections
  // allow 2 uploads. Only a caller whose add saw a value below cap keeps its slot, so at most cap
  // connections hold one at a time.
  bool StartUpload() {
    int cap = srv_.limits.max_uploads > 0 ? srv_.limits.max_uploads
                                          : std::max(1, srv_.limits.max_connections / 4);
    if (srv_.uploads.fetch_add(1, std::memory_order_acq_rel) >= cap) {
      srv_.uploads.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    in_upload_ = true;
    return true;
  }
  // Idempotent through in_upload_, so the success, refusal, client-gone and destructor paths may
  // all call it.
  void EndUpload() {
    if (in_upload_) srv_.uploads.fetch_sub(1, std::memory_order_acq_rel);
    in_upload_ = false;
  }

  // Reads the body piece by piece; each read must come before the body falls behind the
  // minimum rate (and before the request limit). What arrived is parsed first: a body the
  // parser refuses (a bad chunk size, a chunk without its CRLF, a bad trailer) is answered
  // 400 and the connection closed, as against a client that leaves or stalls, which gets no
  // answer. The parser holds a chunk-size line or the trailer whole until it ends, so neither
  // may grow past the header limit: reads stop one byte beyond it and the request is refused
  // there.
  void ReadBody() {
    const Limits& l = srv_.limits;
    while (buf_.size() > 0) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = bparser_->put(buf_.data(), ec);
      } catch (const std::length_error& e) {  // a field longer than the parser holds
        return RefuseBody(HttpError(400, base::Sprintf("request body: %s", e.what())));
      }
      buf_.consume(used);
      body_read_ += used;
      // The buffered bytes do not complete the next element, so read more.
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) return RefuseBody(ErrBodyTooLarge(route_->body_limit));
      if (ec) return RefuseBody(HttpError(400, "request body: " + ec.message()));
      if (bparser_->is_done()) {
        EndUpload();
        req_.body = std::move(bparser_->get().body());
        return Dispatch();
      }
      // No bytes taken and no error: progress needs more input.
      if (used == 0) break;
    }
    if (buf_.size() > l.header_bytes) {
      return RefuseBody(HttpError(
          400, base::Sprintf("request body: chunk size line or trailer larger than %d bytes",
                             l.header_bytes)));
    }
    // With body_rate 1000 B/s and body_read_ 2500, us = 2·1e6 + 500·1e6/1000 = 2,500,000, so the
    // next byte is due by header_end_ + body_grace + 2.5 s, or earlier if the request limit ends
    // first. Whole seconds and remainder are computed apart, so body_read_ is never multiplied by
    // a million.
    auto due = header_end_ + l.request;
    if (l.body_rate > 0) {
      uint64_t us =
          body_read_ / l.body_rate * 1000000 + body_read_ % l.body_rate * 1000000 / l.body_rate;
      due = std::min(
          due, header_end_ + l.body_grace + std::chrono::microseconds(static_cast<int64_t>(us)));
    }
    stream_.expires_at(due);
    // At most 64 KiB, and never more than header_bytes + 1 buffered in all; with header_bytes 8192
    // and 100 bytes held, room is 8093.
    const size_t room = std::min<size_t>(65536, l.header_bytes + 1 - buf_.size());
    stream_.async_read_some(buf_.prepare(room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              // Committed before ec is checked, so bytes that came with an error
                              // still enter buf_.
                              self->buf_.commit(n);
                              // The client left or stalled: no answer.
                              if (ec) {
                                self->EndUpload();
                                return self->Close();
                              }
                              self->ReadBody();
                            });
  }

  // Answers a body that cannot be read (err through WriteErr) and closes the connection.
  void RefuseBody(const base::Error& err) {
    EndUpload();
    close_after_ = true;
    WriteErr(res_, err);
    Write(true);
  }

  // The stream timeout is lifted and deadline_ bounds the rest. Quick routes run inline on the
  // strand, answering routes go through Answer, and the others run on the pool, with Handled
  // posted back to the strand.
  void Dispatch() {
    stream_.expires_never();
    if (route_->quick) {
      RunHandler();
      return Handled();
    }
    if (route_->answering) return Answer();
    Watch();
    asio::post(srv_.pool, [self = shared_from_this()] {
      self->RunHandler();
      asio::post(self->stream_.get_executor(), [self] { self->Handled(); });
    });
  }

  // The client-gone watch while a handler runs: readable with no data means it left.
  void Watch() {
    // Each arming bumps watch_gen_, and Handled bumps it too, so a wait left from an earlier
    // arming does nothing. A peek of 0 bytes or a real error fires the token; EAGAIN re-arms;
    // pending data ends the watch without firing.
    watching_ = true;
    uint64_t gen = ++watch_gen_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                         gen](beast::error_code ec) {
      if (gen != self->watch_gen_ || !self->watching_) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) self->token_->Fire();
        return;
      }
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        self->token_->Fire();
      } else if (n < 0) {
        self->Watch();
      }
    });
  }

  // An answering handler: started here on the strand, its response handed back to the strand
  // once (a handler that throws before answering answers 500 as RunHandler does).
  void Answer() {
    // once makes only the first of done and the catch path answer. A handler that calls done and
    // then throws keeps the response it passed to done.
    Watch();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    Done done = [self, once](Response w) {
      if (once->exchange(true)) return;
      asio::post(self->stream_.get_executor(), [self, w = std::move(w)]() mutable {
        self->res_ = std::move(w);
        self->Handled();
      });
    };
    std::string failed;
    try {
      route_->answering(req_, done);
      return;
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown exception";
    }
    if (once->exchange(true)) return;
    Fail(failed);
    Handled();
  }

  // Turns any exception into a 500 through Fail. It runs on the strand for quick routes and on the
  // pool otherwise.
  void RunHandler() {
    try {
      route_->handler(req_, res_);
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unknown exception");
    }
  }

  // Logs the method, path, message and a stack trace, then replaces whatever the handler wrote.
  void Fail(std::string_view what) {
    Log(base::Sprintf("norv: internal error in %s %s: %v\n%s", req_.method, req_.path, what,
                      boost::stacktrace::to_string(boost::stacktrace::stacktrace())));
    res_ = Response{};
    WriteErr(res_, HttpError(500, base::Sprintf("internal error: %v (logged)", what)));
  }

  // Back on the strand. A stream answer to anything but HEAD starts the stream; for HEAD the
  // subscriber is finished and only headers are sent. Bumping watch_gen_ and cancelling the
  // socket's wait end the client-gone watch.
  void Handled() {
    if (res_.stream && !head_) return StartStream();
    if (res_.stream) res_.stream->Finish();
    watching_ = false;
    ++watch_gen_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
    Write(true);
  }

  // The event stream: chunked headers, the preamble, then batches as the subscriber wakes
  // us; one write outstanding; the client-gone watch stays armed throughout.
  void StartStream() {
    // deadline_ and the stream timeout are both lifted, since a stream lasts until it is ended.
    // head and sr are captured so they outlive the header write. The wake callback holds only a
    // weak pointer, so a subscriber never keeps the connection alive.
    sub_ = std::move(res_.stream);
    deadline_.cancel();
    stream_.expires_never();
    auto head = std::make_shared<http::response<http::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(res_.status));
    for (const Header& hd : res_.headers) head->insert(hd.name, hd.value);
    head->set("X-Content-Type-Options", "nosniff");
    head->set("Content-Security-Policy", kCSP);
    head->set("X-Frame-Options", "DENY");
    head->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    writing_ = true;
    http::async_write_header(
        stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, size_t) {
          self->writing_ = false;
          if (ec) return self->Close();
          self->batch_.assign(1, std::make_shared<const std::string>(kStreamPreamble));
          self->WriteBatch();
          self->ArmKeepAlive();
          std::weak_ptr<Connection> weak = self;
          auto exec = self->stream_.get_executor();
          self->sub_->SetWake([weak, exec] {
            asio::post(exec, [weak] {
              if (auto c = weak.lock()) c->Pump();
            });
          });
        });
  }

  // Every keepalive period, marks a keep-alive as due and pumps. It stops when Close cancels the
  // timer or sub_ is gone.
  void ArmKeepAlive() {
    keepalive_.expires_after(srv_.limits.keepalive);
    keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->sub_) return;
      self->keepalive_due_ = true;
      self->ArmKeepAlive();
      self->Pump();
    });
  }

  // One write at a time: a call made while writing returns, and WriteBatch's completion pumps
  // again.
  void Pump() {
    if (!sub_ || !stream_.socket().is_open()) return;
    if (sub_->Ended()) return EndStream();
    if (writing_) return;
    batch_.clear();
    if (keepalive_due_) {
      keepalive_due_ = false;
      batch_.push_back(std::make_shared<const std::string>(kKeepAlive));
    }
    sub_->ClearNotify();
    for (EventText& t : sub_->Take()) batch_.push_back(std::move(t));
    if (!batch_.empty()) WriteBatch();
  }

  // The server is closing: the last chunk follows the write in progress, and a client that
  // stopped reading is cut off after kStreamEndGrace rather than holding the shutdown.
  void EndStream() {
    // The first call arms the grace timer. If a write is in progress it returns, and that write's
    // completion calls Pump, which reaches here again and sends the last chunk. The connection
    // closes after the last chunk whether or not it was written.
    if (!ending_) {
      ending_ = true;
      deadline_.expires_after(kStreamEndGrace);
      deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->Close();
      });
    }
    if (writing_) return;
    writing_ = true;
    asio::async_write(stream_, http::make_chunk_last(),
                      [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  // bufs_ points into the strings in batch_, which stay alive until the write completes.
  void WriteBatch() {
    bufs_.clear();
    for (const EventText& t : batch_) bufs_.emplace_back(t->data(), t->size());
    writing_ = true;
    asio::async_write(stream_, http::make_chunk(bufs_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->batch_.clear();
                        if (ec) return self->Close();
                        self->Pump();
                      });
  }

  // guarded adds nosniff (unless the response already has it), the CSP and frame denial. Whether
  // to close is decided here, from close_after_, the client's keep-alive and stopping. The time
  // limit counts from header_end_ when a header was parsed, and from now for 400s and 431s sent
  // before that.
  void Write(bool guarded) {
    busy_ = true;
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(res_.status));
    for (const Header& hd : res_.headers) out_.insert(hd.name, hd.value);
    if (guarded) {
      if (res_.Get("X-Content-Type-Options").empty()) out_.set("X-Content-Type-Options", "nosniff");
      out_.set("Content-Security-Policy", kCSP);
      out_.set("X-Frame-Options", "DENY");
    }
    bool close = close_after_ || !keep_alive_ || srv_.stopping;
    out_.keep_alive(!close);
    if (head_) {
      out_.content_length(res_.body.size());
    } else {
      out_.body() = std::move(res_.body);
      out_.prepare_payload();
    }
    if (header_end_ != Clock::time_point{}) {
      stream_.expires_at(header_end_ + srv_.limits.response);
    } else {
      stream_.expires_after(srv_.limits.response);
    }
    http::async_write(stream_, out_,
                      [self = shared_from_this(), close](beast::error_code ec, size_t) {
                        self->deadline_.cancel();
                        self->busy_ = false;
                        self->header_end_ = {};
                        self->token_.reset();
                        // Per-request state is reset above, so a kept-alive connection starts the
                        // next request clean.
                        if (ec || close || self->close_after_) return self->Close();
                        self->head_ = false;
                        self->WaitNext();
                      });
  }

  HttpServer::Impl& srv_;
  beast::tcp_stream stream_;
  // Bounds the time from header end to the response written; EndStream reuses it for the grace
  // period.
  asio::steady_timer deadline_;
  // Bytes read but not yet parsed; they carry over between requests, which lets pipelined requests
  // through.
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> hparser_;
  std::optional<http::request_parser<GrowingBody>> bparser_;
  http::response<http::string_body> out_;
  Request req_;
  Response res_;
  // Points into the router's table for the current request.
  const Route* route_ = nullptr;
  std::shared_ptr<CancelToken> token_;
  Clock::time_point header_end_{};
  // True from an accepted header until its response is written; Stop uses it to choose how to
  // stop.
  bool busy_ = false;
  bool in_upload_ = false;
  uint64_t body_read_ = 0;  // bytes of the body parsed so far
  // Never cleared: once set, the connection closes after its current response.
  bool close_after_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool watching_ = false;
  uint64_t watch_gen_ = 0;
  std::list<std::weak_ptr<Connection>>::iterator self_it_;
  // Event stream state.
  std::shared_ptr<Subscriber> sub_;
  asio::steady_timer keepalive_;
  std::vector<EventText> batch_;  // alive until its write ends
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;
  bool keepalive_due_ = false;
  bool ending_ = false;
};

// Each socket gets a new strand. A closed acceptor ends the loop, an aborted connection is retried
// at once, and other errors back off. Over max_connections the socket is closed unanswered. The
// entry is added before Start, so Shutdown sees the connection.
void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (!acceptor.is_open()) return;
      if (ec == asio::error::connection_aborted) return Accept();
      return AcceptLater();
    }
    accept_delay = std::chrono::milliseconds(0);
    std::shared_ptr<Connection> c;
    std::list<std::weak_ptr<Connection>>::iterator it;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (count >= static_cast<size_t>(limits.max_connections)) {
        beast::error_code e;
        sock.close(e);
        return Accept();
      }
      beast::error_code e;
      sock.set_option(tcp::no_delay(true), e);
      c = std::make_shared<Connection>(*this, std::move(sock));
      it = conns.insert(conns.end(), c);
      ++count;
    }
    asio::dispatch(c->Executor(), [c, it] { c->Start(it); });
    Accept();
  });
}

// Out of descriptors (or another failure that an immediate retry would only repeat): the
// pending connection stays queued and the open ones are served meanwhile; the wait doubles from
// 5 ms to 500 ms and starts again after the next accepted connection.
void HttpServer::Impl::AcceptLater() {
  // The wait starts from 0 and is clamped: 5, 10, 20, … 320, then 500, since 640 is clamped.
  accept_delay =
      std::clamp(accept_delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  accept_retry.expires_after(accept_delay);
  accept_retry.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor.is_open()) return;
    Accept();
  });
}

// Called from a Connection's destructor. The notify wakes Shutdown's wait for count to reach zero.
void HttpServer::Impl::Forget(std::list<std::weak_ptr<Connection>>::iterator it) {
  std::lock_guard lock(mu);
  conns.erase(it);
  --count;
  cv.notify_all();
}

HttpServer::HttpServer(const Router& router, Limits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

// A zero deadline: the gentle stop is asked for and the hard stop follows at once.
HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

base::Status HttpServer::Listen(int64_t port) {
  auto fail = [port](std::string_view why) {
    return base::Fail(base::Errorf("listen tcp 127.0.0.1:%d: %s", port, why));
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  Impl& s = *impl_;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return fail(ec.message());
  }
  // Accepting starts on the acceptor's strand, where every later use of the acceptor runs.
  asio::dispatch(s.acceptor.get_executor(), [&s] { s.Accept(); });
  for (int i = 0; i < s.limits.io_threads; ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          Log(base::Sprintf("norv: internal error in server: %v", e.what()));
        } catch (...) {
          Log("norv: internal error in server: unknown exception");
        }
      }
    });
  }
  return {};
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

// Runs once; any other caller waits for finished. The acceptor is closed on its strand. Live
// connections are gathered under mu and sent Stop outside it, gently and then, after the deadline
// or when count reaches zero, hard. The pool is joined before the work guard is dropped, so the io
// threads can still deliver replies before run() returns.
void HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.shutdown_started) {
      s.cv.wait(lock, [&s] { return s.finished; });
      return;
    }
    s.shutdown_started = true;
    s.stopping = true;
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  auto each = [&s](bool hard) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(s.mu);
      for (auto& w : s.conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) asio::post(c->Executor(), [c, hard] { c->Stop(hard); });
  };
  each(false);
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, Clock::now() + deadline, [&s] { return s.count == 0; });
  }
  each(true);
  // Handlers (their tokens fired) finish first, so their replies reach the strands while
  // the io threads still run.
  s.pool.join();
  s.work.reset();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
  }
  s.cv.notify_all();
}

// Blocks until a Shutdown call has completed.
void HttpServer::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->finished; });
}

}  // namespace norv::server
