#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/loopback_http.hpp"

namespace vq::api {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A peer that reads one request (head and announced body) and answers with
// fixed bytes; then it closes, or holds the connection open for `hold`.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string answer, std::chrono::milliseconds hold = 0ms)
      : answer_(std::move(answer)), hold_(hold) {
    // Started in the constructor body, once the other members are initialised. The acceptor is
    // listening by then, so a client may connect before the thread gets to accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    {
      // A peer nobody reached still waits in accept: reach it once, and go.
      asio::io_context io;
      // The block closes this socket before the join. Otherwise a peer still in accept would take
      // the connection and then wait in read_some for bytes that do not come, and the join would
      // hang.
      tcp::socket s(io);
      boost::system::error_code ignored;
      s.connect({asio::ip::address_v4::loopback(), port_}, ignored);
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string request() const {
    std::lock_guard l(m_);
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    std::string got;
    char buf[4096];
    // npos means the head is not complete yet; after that, need is the total byte count to wait
    // for. With the blank line found at 50 and a Content-Length of 7, it is 50 + 4 + 7 = 61.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
      auto end = got.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        // The name is matched in this exact spelling and counts only inside the head; 16 is the
        // length of "Content-Length: ". Without it the request ends at the blank line.
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    {
      // Stored before the answer goes out, so a test that has received the answer finds the
      // request here.
      std::lock_guard l(m_);
      request_ = got;
    }
    asio::write(s, asio::buffer(answer_), ec);
    // The socket closes when serve returns, so the hold also delays the end of stream that an
    // answer without a length relies on.
    std::this_thread::sleep_for(hold_);
  }

  asio::io_context io_;
  // Port 0 lets the system pick a free port, which port_ then reads back. The initialisers run in
  // declaration order, so io_, acceptor_ and port_ must stay in this sequence.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::string answer_;
  std::chrono::milliseconds hold_;
  mutable std::mutex m_;
  std::string request_;
  std::thread thread_;
};

class LoopbackHttp : public ::testing::Test {
 protected:
  Runtime rt{2};
  HttpResult send(HttpRequest req) {
    return asio::co_spawn(rt.executor(), send_loopback(std::move(req)), asio::use_future).get();
  }
};

TEST_F(LoopbackHttp, AnswersAsTheyEnd) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t max_body;
    long status;
    std::string body;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1024, 200, "ok", false},
      {"to the close", "HTTP/1.1 500 Oops\r\n\r\nbroken", 1024, 500, "broken", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 1024, 200,
       "abcde", false},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n!", 1024, 201,
       "!", false},
      {"exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4, 200, "abcd", false},
      {"announced over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 4, 0, "", true},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       4, 200, "", true},
  };
  for (auto& c : cases) {
    ScriptedPeer peer(c.answer);
    HttpRequest req;
    req.url = peer.url();
    req.max_body = c.max_body;
    req.timeout = 10s;
    auto r = send(req);
    EXPECT_EQ(r.too_large, c.too_large) << c.name;
    EXPECT_EQ(r.ok(), !c.too_large) << c.name << ": " << r.error;
    // Zero skips the check, as for the announced length of 5 over a limit of 4. Chunks of 3 + 2
    // bytes pass that limit only after the head was read, so there the 200 is still expected.
    if (c.status) {
      EXPECT_EQ(r.response.status, c.status) << c.name;
    }
    if (!c.too_large) {
      EXPECT_EQ(r.response.body, c.body) << c.name;
    }
  }
}

TEST_F(LoopbackHttp, RequestAsSent) {
  ScriptedPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url("/cad/execute-tool?x=1");
  req.bearer = "tok";
  req.headers = {{"X-Velqor-Mcp-Client", "codex"}};
  req.body = "{\"a\":1}";
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.response.status, 204);
  auto sent = peer.request();
  EXPECT_EQ(sent.rfind("POST /cad/execute-tool?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
  // The line break added to each entry makes its value match to the end: a length of 70 would not
  // pass for 7.
  for (auto line : {"Host: 127.0.0.1:" + std::to_string(peer.port()), std::string("Authorization: Bearer tok"),
                    std::string("X-Velqor-Mcp-Client: codex"), std::string("Content-Type: application/json"),
                    std::string("Content-Length: 7"), std::string("Connection: close")})
    EXPECT_NE(sent.find(line + "\r\n"), std::string::npos) << line << " in\n" << sent;
  EXPECT_EQ(sent.substr(sent.size() - 7), "{\"a\":1}");
}

TEST_F(LoopbackHttp, OneDeadlineForTheWholeRequest) {
  // Silent after the request, or silent after the head: both end at the
  // deadline, and only the second had its head.
  struct Case {
    const char* name;
    std::string answer;
    bool got_head;
  };
  for (auto& c : std::vector<Case>{{"no head", "", false},
                                   {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}}) {
    ScriptedPeer peer(c.answer, 2s);
    HttpRequest req;
    req.url = peer.url();
    // Far below the peer's 2 s hold, so a send that waited for the close would break the 1800 ms
    // bound. The time is taken before the peer's destructor runs, because that joins the thread
    // and sits out the hold.
    req.timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = send(req);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timed_out) << c.name << ": " << r.error;
    EXPECT_EQ(r.got_head, c.got_head) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_LT(took, 1800ms) << c.name;  // not held until the peer lets go
  }
}

TEST_F(LoopbackHttp, RefusedWithoutAConnection) {
  unsigned short dead;
  {
    // Creating and destroying a peer yields a port number on which it no longer listens.
    ScriptedPeer gone("");
    dead = gone.port();
  }
  auto with = [](std::string url, Headers headers = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.timeout = 5s;
    return r;
  };
  struct Refusal {
    const char* name;
    std::string url;
    Headers headers;
  };
  const std::vector<Refusal> cases = {
      {"https", "https://127.0.0.1:", {}},
      {"remote host", "http://192.168.0.1:", {}},
      {"user info", "http://u@127.0.0.1:", {}},
      {"line break in a header", "http://127.0.0.1:", {{"X-A", "a\r\nX-B: b"}}},
  };
  // Each names a peer that would answer it; none may reach it.
  for (auto& c : cases) {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto r = send(with(c.url + std::to_string(peer.port()) + "/", c.headers));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.got_head) << c.name;
    // When the refusal works, the peer is still waiting in accept here and has stored nothing; its
    // destructor then releases it.
    EXPECT_EQ(peer.request(), "") << c.name;
  }
  auto r = send(with("http://127.0.0.1:" + std::to_string(dead) + "/"));
  EXPECT_FALSE(r.ok()) << "nobody listening";
  EXPECT_FALSE(r.got_head);
  // A refused connection must be reported as a plain failure, not as a deadline that ran out.
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace vq::api
