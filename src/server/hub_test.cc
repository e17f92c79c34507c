/*
 * Exercises the event hub at three levels: a lone Subscriber's mailbox, a Hub's queue, encoding
 * and fan-out, and whole event streams served by an HttpServer. The mailbox tests show
 * newest-per-name replacement and one wake per pending notify. The hub tests show that a full
 * queue refuses at once, that a failed encoding is dropped, and that one text is shared by every
 * subscriber. The stream tests read the raw chunked bytes: preamble, events, keep-alive, the last
 * chunk when the hub closes, unsubscribing when a client leaves, and shutdown not waiting on open
 * or stalled streams.
 */
#include "server/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "base/json_write.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/testclient.h"

namespace norv::server {
namespace {

using Clock = std::chrono::steady_clock;


// Each call drains the mailbox, so a second call right after returns nothing.
std::vector<std::string> Texts(Subscriber& s) {
  std::vector<std::string> out;
  for (const EventText& t : s.Take()) out.push_back(*t);
  return out;
}

// s2 replaces s1 but keeps the place stats took on first arrival, ahead of frame.
TEST(SubscriberTest, KeepsNewestPerNameInFirstArrivalOrder) {
  Subscriber s;
  int wakes = 0;
  s.SetWake([&] { ++wakes; });
  s.Put("stats", std::make_shared<const std::string>("s1"));
  s.Put("frame", std::make_shared<const std::string>("f1"));
  s.Put("stats", std::make_shared<const std::string>("s2"));
  EXPECT_EQ(wakes, 1);  // one pending wake stands for every put
  // Without this the notify flag would stay set and the put at the end would not wake again; with
  // it, wakes reaches 2.
  s.ClearNotify();
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"s2", "f1"}));
  EXPECT_TRUE(Texts(s).empty());
  s.Put("frame", std::make_shared<const std::string>("f2"));
  EXPECT_EQ(wakes, 2);
}

// Broadcast builds "event: name\ndata: json\n\n" once, and every mailbox holds the same pointer
// (compared at the end of the first block).
TEST(HubTest, BroadcastFramesOnceForEverySubscriber) {
  Hub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  EXPECT_EQ(hub.Subscribers(), 2u);
  hub.Broadcast("frame", "{\"t\":1}");
  std::vector<EventText> ta = a->Take(), tb = b->Take();
  ASSERT_EQ(ta.size(), 1u);
  ASSERT_EQ(tb.size(), 1u);
  EXPECT_EQ(*ta[0], "event: frame\ndata: {\"t\":1}\n\n");
  EXPECT_EQ(ta[0].get(), tb[0].get());
  a->Finish();
  EXPECT_EQ(hub.Subscribers(), 1u);
  // Dropping the last reference unregisters as Finish does.
  b.reset();
  EXPECT_EQ(hub.Subscribers(), 0u);
}

// The first message's encode blocks the hub thread, so exactly kQueue (16) more messages fill the
// ring and the 17th is refused without waiting.
TEST(HubTest, FullQueueDropsWithoutWaitingAndBadValuesAreDropped) {
  Hub hub;
  auto sub = hub.Subscribe();
  std::promise<void> entered, release;
  std::shared_future<void> rel = release.get_future().share();
  ASSERT_TRUE(hub.TryPush({"hold", [&entered, rel]() -> base::Result<std::string> {
                             entered.set_value();
                             rel.wait();
                             return std::string("0");
                           }}));
  // Once encode has started, the hub thread has taken "hold" out of the ring, so all 16 slots are
  // free for the pushes below.
  entered.get_future().wait();
  for (size_t i = 0; i < Hub::kQueue; ++i) {
    ASSERT_TRUE(
        hub.TryPush({"stats", [i]() -> base::Result<std::string> { return std::to_string(i); }}));
  }
  EXPECT_FALSE(hub.TryPush({"stats", [] { return base::Result<std::string>("late"); }}));
  release.set_value();
  // Retries TryPush until the hub thread, now released, has drained room in the ring.
  auto push = [&hub](HubMsg m) { return testing::Eventually([&] { return hub.TryPush(m); }); };
  // A value that cannot be encoded never reaches a stream.
  ASSERT_TRUE(push({"frame", []() -> base::Result<std::string> {
                      base::json::Writer w;
                      w.Double(std::nan(""));
                      return std::move(w).Finish();
                    }}));
  // The hub handles messages in order, so once "end" is seen every earlier message, including the
  // failed frame, has been handled.
  ASSERT_TRUE(push({"end", [] { return base::Result<std::string>("1"); }}));
  std::vector<std::string> got;
  // Several Takes may be needed; the stats messages coalesce to the newest and "late" was never
  // queued.
  testing::Eventually([&] {
    for (std::string& t : Texts(*sub)) got.push_back(t);
    return !got.empty() && got.back() == "event: end\ndata: 1\n\n";
  });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "event: end\ndata: 1\n\n");
  for (const std::string& t : got) {
    EXPECT_EQ(t.find("late"), std::string::npos);
    // rfind at position 0 is a prefix test: no text may begin with the frame event.
    EXPECT_NE(t.rfind("event: frame", 0), 0u);
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Like a real event-stream route: HEAD gets only the headers, and a GET subscribes and
    // broadcasts a frame at once so the first event is known.
    router_.Add({"GET", "/api/stream", 0, [this](Request& r, Response& w) {
                   w.Set("Content-Type", "text/event-stream");
                   w.Set("Cache-Control", "no-store");
                   w.Set("X-Accel-Buffering", "no");
                   if (r.method == "HEAD") return;
                   w.stream = hub_.Subscribe();
                   hub_.Broadcast("frame", "{\"f\":0}");
                 }});
    Limits l;
    l.io_threads = 2;
    l.workers = 4;
    l.keepalive = std::chrono::milliseconds(300);
    server_ = std::make_unique<HttpServer>(router_, l);
    // Port 0 lets the system choose a free port, read back through Port().
    ASSERT_TRUE(server_->Listen(0).has_value());
    port_ = server_->Port();
  }
  void TearDown() override { server_->Shutdown(); }
  bool WaitSubscribers(size_t n) {
    return testing::Eventually([&] { return hub_.Subscribers() == n; });
  }

  Hub hub_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
};

using testing::ReadUntil;

// The chunk sizes are hexadecimal byte counts: 1a is 26, the length of kStreamPreamble (13 + 12 +
// 1), and e is 14, the length of kKeepAlive.
TEST_F(StreamTest, PreambleEventsKeepAliveAndEnd) {
  testing::Client c(port_);
  c.Send(testing::Req("GET", "/api/stream", port_));
  std::string acc;
  ReadUntil(c, acc, "\r\n\r\n");
  EXPECT_NE(acc.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(acc.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(acc.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(acc.find("Transfer-Encoding: chunked"), std::string::npos);
  ReadUntil(c, acc, "1a\r\n: ujo stream\nretry: 1000\n\n\r\n");
  EXPECT_NE(acc.find("1a\r\n: ujo stream\nretry: 1000\n\n\r\n"), std::string::npos) << acc;
  ReadUntil(c, acc, "event: frame\ndata: {\"f\":0}\n\n");
  EXPECT_NE(acc.find("event: frame\ndata: {\"f\":0}\n\n"), std::string::npos);
  // The "<" arrives as given: the data line carries the JSON text unchanged.
  hub_.Broadcast("stats", "{\"s\":\"<\"}");
  ReadUntil(c, acc, "event: stats");
  EXPECT_NE(acc.find("event: stats\ndata: {\"s\":\"<\"}\n\n"), std::string::npos);
  ReadUntil(c, acc, ": keep-alive\n\n");
  EXPECT_NE(acc.find("e\r\n: keep-alive\n\n\r\n"), std::string::npos);
  EXPECT_EQ(hub_.Subscribers(), 1u);
  // Closing the hub ends the stream with the last chunk.
  hub_.Close();
  ReadUntil(c, acc, "0\r\n\r\n");
  EXPECT_NE(acc.find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(WaitSubscribers(0));
}

// When client a disconnects, its stream finishes and unregisters, while b's stream still gets
// events.
TEST_F(StreamTest, ClientLeavingUnsubscribes) {
  testing::Client a(port_), b(port_);
  a.Send(testing::Req("GET", "/api/stream", port_));
  b.Send(testing::Req("GET", "/api/stream", port_));
  ASSERT_TRUE(WaitSubscribers(2));
  a.Close();
  EXPECT_TRUE(WaitSubscribers(1));
  hub_.Broadcast("stats", "{}");
  std::string acc;
  ReadUntil(b, acc, "event: stats");
  EXPECT_NE(acc.find("event: stats"), std::string::npos);
}

TEST_F(StreamTest, HeadGetsHeadersWithoutSubscribing) {
  testing::Reply r = testing::Do(port_, testing::Req("HEAD", "/api/stream", port_), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_EQ(hub_.Subscribers(), 0u);
}

// An open stream is ended at once, not cut off at the shutdown's deadline (30 s here).
TEST_F(StreamTest, ShutdownEndsOpenStreams) {
  // The server's Shutdown alone, without hub_.Close, ends the open stream long before the 30 s
  // deadline.
  testing::Client a(port_);
  a.Send(testing::Req("GET", "/api/stream", port_));
  ASSERT_TRUE(WaitSubscribers(1));
  auto start = Clock::now();
  server_->Shutdown(std::chrono::seconds(30));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(a.Closed());
  EXPECT_EQ(hub_.Subscribers(), 0u);
}

// A client that stops reading leaves a write blocked; shutdown does not wait its deadline (30 s
// here) for it, but cuts it off a moment after the stream was told to end.
TEST_F(StreamTest, ShutdownCutsOffAStalledStream) {
  testing::Client a(port_);
  a.Send(testing::Req("GET", "/api/stream", port_));
  ASSERT_TRUE(WaitSubscribers(1));
  // Far more than both socket buffers hold, so the writer is stuck on a write.
  const std::string big = "\"" + std::string(kMiB, 'x') + "\"";
  // The mailbox keeps only the newest frame, so the writer always has another megabyte to write;
  // the short sleep lets it take each one and stay blocked on the socket.
  for (int i = 0; i < 64; ++i) {
    hub_.Broadcast("frame", big);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto start = Clock::now();
  // Close tells the stream to end, and Shutdown must then cut off the write that cannot finish.
  hub_.Close();
  server_->Shutdown(std::chrono::seconds(30));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(hub_.Subscribers(), 0u);
}

}  // namespace
}  // namespace norv::server
