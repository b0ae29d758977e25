/*
 * Drives the realtime hub against a fake back end whose server-sent-event streams are scripted in
 * the tests. Commands start or stop following a project; the hub then works on the app's runtime
 * while the test thread polls what it left behind: status events, forwarded event texts, recorded
 * sleeps and back-end requests. Because the two sides run at once, a test waits for a known point,
 * such as the third connection, before it compares whole lists. The route handlers steer the hub
 * by ending, cutting or holding a stream open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "support/child_process.hpp"
#include "util/log.hpp"
#include "workshare/realtime.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;
using test::StreamWriter;
using test::wait_until;

// The star takes the place of the project id, so one route and one request count cover p1 and p2
// alike.
constexpr const char* kEvents = "/send-mode/projects/*/events";

class RealtimeTest : public test::WorkshareFixture {
 protected:
  // Sleeps are recorded and last a moment, so back-off runs at once.
  std::shared_ptr<std::vector<long>> sleeps = std::make_shared<std::vector<long>>();
  // The hub's back-off appends while the test thread reads, so both sides take this lock.
  std::shared_ptr<std::mutex> sleeps_m = std::make_shared<std::mutex>();
  std::shared_ptr<workshare::RealtimeHub> hub;

  RealtimeTest() {
    auto timing = workshare::RealtimeTiming::real();
    // The closure copies the shared pointers instead of capturing the fixture, so the list and its
    // lock last as long as the hub can still call it. The requested seconds are recorded, but the
    // real pause is 5 ms.
    timing.sleep = [sleeps = sleeps, m = sleeps_m](std::chrono::seconds d) -> awaitable<void> {
      {
        std::lock_guard l(*m);
        sleeps->push_back(static_cast<long>(d.count()));
      }
      co_await sleep_for(5ms);
    };
    hub = std::make_shared<workshare::RealtimeHub>(app.runtime().executor(), timing);
    app.app()->manage(hub);
  }
  // Stopping a project that was never started just returns "null", so both ids can be stopped
  // after any test. A test that follows a third id must add it here.
  ~RealtimeTest() override {
    // Every task ends before the fake back end goes.
    for (auto& id : {"p1", "p2"}) call("workshare_realtime_stop", {{"projectId", id}});
  }

  // Returns a copy made under the lock, so the caller can trim or compare it while retries go on
  // appending.
  std::vector<long> recorded_sleeps() {
    std::lock_guard l(*sleeps_m);
    return *sleeps;
  }
  // "event status" lines of the realtime events so far, e.g. "p1 connecting".
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == "workshare:realtime-status")
        out.push_back(std::string(e.payload.at("projectId").as_string()) + " " +
                      std::string(e.payload.at("status").as_string()));
    return out;
  }
  // Gives the raw text, not the parsed payload, so a test can see changes in spacing or number
  // format.
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == "workshare:event") out.push_back(e.text);
    return out;
  }
  // Counts over the whole history, not the current status. After a second start, pass n = 2, or
  // the first connection's status already satisfies the wait.
  bool saw_status(const std::string& s, std::size_t n = 1) {
    return wait_until(
        [&] {
          auto st = statuses();
          return std::count(st.begin(), st.end(), s) >= static_cast<long>(n);
        },
        10s);
  }
  std::string start(const std::string& id = "p1") { return call("workshare_realtime_start", {{"projectId", id}}); }
};

TEST_F(RealtimeTest, ForwardsEventsExactlyAsTheServerWroteThem) {
  sign_in();
  std::atomic<bool> gone{false};
  backend.route("GET", kEvents, [&](const RecordedRequest&) {
    return FakeResponse::sse([&](StreamWriter& w) {
      // The first event is split between two writes, just before a line end, so the reader has to
      // join chunks before it parses lines.
      w.send(": hello\n\nid: 1\ndata: {\"b\":1.50,");
      w.send("\ndata:  \"a\":[1, 2],\"k\":\"가\"}  \n\ndata: oops\n\n");
      w.send("data: \"x\"\n\n");
      gone = w.wait_until_client_gone(20s);
    });
  });
  EXPECT_EQ(start(), "null");
  ASSERT_TRUE(wait_until([&] { return event_texts().size() == 2; }, 10s));
  // The two data lines are joined by a newline and their outer spaces are gone, while 1.50 and the
  // space in [1, 2] survive because the JSON is not rewritten. "oops" is not JSON and is dropped
  // without ending the stream, since "x" still arrives after it.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{
                               "{\"projectId\":\"p1\",\"event\":{\"b\":1.50,\n\"a\":[1, 2],\"k\":\"가\"}}",
                               "{\"projectId\":\"p1\",\"event\":\"x\"}"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1 connecting", "p1 connected"}));
  auto req = backend.requests("GET", kEvents).at(0);
  EXPECT_EQ(req.path, "/send-mode/projects/p1/events");
  EXPECT_EQ(req.header("authorization"), "Bearer acc-1");
  EXPECT_EQ(req.header("accept"), "text/event-stream");
  EXPECT_FALSE(req.has_header("last-event-id"));

  // Stop: "stopped", the connection closes, and nothing follows.
  EXPECT_EQ(call("workshare_realtime_stop", {{"projectId", "p1"}}), "null");
  ASSERT_TRUE(wait_until([&] { return gone.load(); }, 10s));
  EXPECT_EQ(statuses().back(), "p1 stopped");
  EXPECT_EQ(app.run(hub->followed()), 0u);
  // Still one request: the closed connection was not taken for a lost one and retried.
  EXPECT_EQ(backend.count("GET", kEvents), 1u);
}

TEST_F(RealtimeTest, ReconnectsWithTheLastEventId) {
  sign_in();
  // Shared with the streams: the last one is still open when the test body ends.
  auto served = std::make_shared<std::atomic<int>>(0);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  backend.route("GET", kEvents, [served, gone](const RecordedRequest&) {
    int n = ++*served;
    return FakeResponse::sse([gone, n](StreamWriter& w) {
      // The first id is trimmed to "42". Id 43 has no blank line after it, so its event is never
      // completed and the second request still sends 42. The bare "id:" then replaces 42 with an
      // empty value.
      if (n == 1) w.send("id:  42 \ndata: 1\n\nid: 43\ndata: 2");  // the unfinished event is lost
      else if (n == 2) w.send("id:\ndata: 3\n\n");
      else *gone = w.wait_until_client_gone(20s);
    });
  });
  start();
  ASSERT_TRUE(backend.wait_for_request("GET", kEvents, 10s, 3));
  // The third stream stays open, so from here the sleeps and statuses no longer change and can be
  // compared whole.
  ASSERT_TRUE(saw_status("p1 connected", 3));
  auto reqs = backend.requests("GET", kEvents);
  EXPECT_EQ(reqs[1].header("last-event-id"), "42");
  EXPECT_EQ(reqs[2].header("last-event-id"), "");
  // Clean ends: a 1 s sleep each time.
  EXPECT_EQ(recorded_sleeps(), (std::vector<long>{1, 1}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1 connecting", "p1 connected", "p1 reconnecting",
                                                  "p1 connecting", "p1 connected", "p1 reconnecting",
                                                  "p1 connecting", "p1 connected"}));

  // A new start begins without the id.
  start();
  // The second start closes the stream that was still open, and the fourth request belongs to the
  // new one.
  ASSERT_TRUE(wait_until([&] { return gone->load(); }, 10s));
  ASSERT_TRUE(backend.wait_for_request("GET", kEvents, 10s, 4));
  EXPECT_FALSE(backend.requests("GET", kEvents)[3].has_header("last-event-id"));
}

TEST_F(RealtimeTest, FailedAttemptsAreLoggedAndRetriedWithBackoff) {
  log::Capture logs;
  sign_in();
  backend.route("GET", kEvents, FakeResponse::text(401, "no"));
  start();
  ASSERT_TRUE(wait_until([&] { return recorded_sleeps().size() >= 7; }, 10s));
  auto s = recorded_sleeps();
  // Retries go on while the test reads, so anything past the first seven sleeps is cut off.
  s.resize(7);
  // The pause doubles from 1 to 16; the next would be 32 but is held at 30, and stays there.
  EXPECT_EQ(s, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(logs.contains("[realtime] p1: HTTP 401"));
  auto st = statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[0], "p1 connecting");
  EXPECT_EQ(st[1], "p1 reconnecting");
  EXPECT_EQ(std::count(st.begin(), st.end(), "p1 connected"), 0);
}

TEST_F(RealtimeTest, AnAbruptCloseIsAStreamError) {
  log::Capture logs;
  sign_in();
  auto served = std::make_shared<std::atomic<int>>(0);  // a reconnection may come after the body ends
  backend.route("GET", kEvents, [served](const RecordedRequest&) {
    int n = ++*served;
    return FakeResponse::sse([n](StreamWriter& w) {
      if (n == 1) {
        w.send("data: 1\n\n");
        w.close_abruptly();
      } else {
        w.wait_until_client_gone(20s);
      }
    });
  });
  start();
  // The second request shows that the hub reconnects after the cut, and by then the error has been
  // logged.
  ASSERT_TRUE(backend.wait_for_request("GET", kEvents, 10s, 2));
  EXPECT_TRUE(logs.contains("[realtime] p1: 스트림 오류: ")) << logs.joined();
  EXPECT_EQ(event_texts().size(), 1u);
}

TEST_F(RealtimeTest, StartingTwiceLeavesOneConnection) {
  sign_in();
  auto served = std::make_shared<std::atomic<int>>(0);
  auto first_gone = std::make_shared<std::atomic<bool>>(false);
  backend.route("GET", kEvents, [served, first_gone](const RecordedRequest&) {
    int n = ++*served;
    return FakeResponse::sse([first_gone, n](StreamWriter& w) {
      bool gone = w.wait_until_client_gone(20s);
      // Only the first stream sets the flag; the second also ends, at teardown, and must not be
      // mistaken for it.
      if (n == 1) *first_gone = gone;
    });
  });
  start();
  ASSERT_TRUE(saw_status("p1 connected"));
  start();
  ASSERT_TRUE(wait_until([&] { return first_gone->load(); }, 10s));
  ASSERT_TRUE(saw_status("p1 connected", 2));
  EXPECT_EQ(app.run(hub->followed()), 1u);
  auto st = statuses();
  // A restart replaces the stream silently: the page sees no "stopped" between the two
  // connections.
  EXPECT_EQ(std::count(st.begin(), st.end(), "p1 stopped"), 0);
  EXPECT_EQ(st.back(), "p1 connected");
  // Another project is followed beside it.
  start("p2");
  ASSERT_TRUE(saw_status("p2 connected"));
  EXPECT_EQ(app.run(hub->followed()), 2u);
}

TEST_F(RealtimeTest, BadIdsAndUnknownStopsChangeNothing) {
  // No one is signed in here, so the id check has to answer before a session matters.
  for (auto command : {"workshare_realtime_start", "workshare_realtime_stop"})
    for (auto id : {"", "a/b", "../x"})
      EXPECT_EQ(call(command, {{"projectId", id}}), "ERR:invalid project id") << command << " " << id;
  EXPECT_EQ(call("workshare_realtime_stop", {{"projectId", "nobody"}}), "null");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.run(hub->followed()), 0u);
  EXPECT_EQ(backend.count("GET", kEvents), 0u);
}

// A stream is the account's that started it: a sign-out or a switch stops it
// at once ("stopped"), no event of its account reaches the page after, and
// it is never opened again with the next account's token.
TEST_F(RealtimeTest, AStreamEndsWithItsAccount) {
  struct Case {
    const char* what;
    std::function<void()> end_session;
  };
  backend.route("POST", "/auth/logout", FakeResponse::empty(204));
  const Case cases[] = {
      {"sign-out", [&] { EXPECT_EQ(call("auth_logout"), "null"); }},
      {"switch", [&] { sign_in_as("u2", "u2@example.com"); }},
  };
  // Both rounds share one hub and one event history, so requests are cleared and event counts are
  // taken relative to the start of the round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in_as("u1", "u1@example.com");
    backend.clear_requests();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    backend.route("GET", kEvents, [ended, gone](const RecordedRequest&) {
      return FakeResponse::sse([ended, gone](StreamWriter& w) {
        w.send("id: 1\ndata: 1\n\n");
        // Holds the second event back until the test has seen the session end, so that write
        // always comes too late to be forwarded.
        while (!*ended && w.sleep(10ms)) {
        }
        // Written after the session ended: reaches no one.
        w.send("id: 2\ndata: 2\n\n");
        *gone = w.wait_until_client_gone(20s);
      });
    });
    const auto before = event_texts().size();
    start();
    ASSERT_TRUE(wait_until([&] { return event_texts().size() == before + 1; }, 10s));
    c.end_session();
    *ended = true;
    // Read without waiting: the status must already be there when the sign-out or switch returns.
    EXPECT_EQ(statuses().back(), "p1 stopped") << "stopped before the session's end returned";
    ASSERT_TRUE(wait_until([&] { return gone->load(); }, 10s));
    EXPECT_EQ(app.run(hub->followed()), 0u);
    // Checked only after the stream has closed, so a late event would have had its chance to show
    // up.
    EXPECT_EQ(event_texts().size(), before + 1);
    auto requests = backend.requests("GET", kEvents);
    // In the switch case u2 is signed in by now, so a second request would mean the stream was
    // reopened under the new account.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer acc-u1");
  }
}

}  // namespace
}  // namespace vq
