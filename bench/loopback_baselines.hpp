#pragma once
// Raw loopback round trips the bridge and MCP figures are set against: a
// Beast WebSocket echo and a Beast HTTP request, each served by a server on
// its own thread and driven by a blocking client, measured in the same run.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace vq::bench {

// Mean and 99th percentile of a set of round trips, in seconds.
struct RoundTrips {
  double mean = 0;
  double p50 = 0;
  double p99 = 0;

  static RoundTrips of(std::vector<double> s) {
    RoundTrips r;
    if (s.empty()) return r;
    double sum = 0;
    for (double v : s) sum += v;
    r.mean = sum / static_cast<double>(s.size());
    std::sort(s.begin(), s.end());
    r.p50 = s[s.size() / 2];
    r.p99 = s[std::min(s.size() - 1, s.size() * 99 / 100)];
    return r;
  }
};

namespace loopback {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// An io_context on its own thread with an acceptor on a free loopback port;
// every accepted socket goes to `serve`.
class Server {
 public:
  template <typename Serve>
  explicit Server(Serve serve) {
    asio::co_spawn(io_, accept_loop(std::move(serve)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <typename Serve>
  awaitable<void> accept_loop(Serve serve) {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(use_awaitable);
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread_;
};

// `rounds` round trips, each timed (seconds), appended to `each`.
template <typename Once>
void append_timed(Once&& once, int rounds, std::vector<double>& each) {
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    once();
    each.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// `warm` untimed round trips, then `rounds` timed one by one.
template <typename Once>
RoundTrips timed(Once& once, int warm, int rounds) {
  for (int i = 0; i < warm; ++i) once();
  std::vector<double> s;
  s.reserve(rounds);
  append_timed(once, rounds, s);
  return RoundTrips::of(std::move(s));
}

inline awaitable<void> ws_echo(tcp::socket sock) {
  websocket::stream<tcp::socket> ws(std::move(sock));
  co_await ws.async_accept(use_awaitable);
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    co_await ws.async_write(buf.data(), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    buf.consume(buf.size());
  }
}

// Answers every request on the connection with a JSON body of `answer_bytes`.
inline awaitable<void> http_answer(tcp::socket sock, std::size_t answer_bytes) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = "\"" + std::string(answer_bytes > 2 ? answer_bytes - 2 : 0, 'x') + "\"";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// A raw WebSocket echo kept open, so that its round trips can be taken in
// turns with the measured ones (both then see the same load). once() drives
// it from the calling thread, blocking; run() from a coroutine on `on`, a
// running executor (the bridge's runtime, where its callers drive it).
class WsEcho {
 public:
  explicit WsEcho(std::size_t bytes, std::optional<asio::any_io_executor> on = std::nullopt)
      : on_(on.has_value()), ws_(on ? *on : io_.get_executor()), msg_(bytes, 'x') {
    beast::get_lowest_layer(ws_).connect({asio::ip::address_v4::loopback(), server_.port()});
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  ~WsEcho() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void once() {
    ws_.write(asio::buffer(msg_));
    ws_.read(buf_);
    buf_.consume(buf_.size());
  }
  // `rounds` round trips, each timed there and appended to `each` if given.
  // Without `on`, nothing else runs the echo's own context, so this call does.
  void run(int rounds, std::vector<double>* each) {
    auto done = asio::co_spawn(ws_.get_executor(), timed_rounds(rounds, each), asio::use_future);
    if (!on_) {
      io_.restart();
      io_.run();
    }
    done.get();
  }

 private:
  awaitable<void> timed_rounds(int rounds, std::vector<double>* each) {
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      co_await ws_.async_write(asio::buffer(msg_), use_awaitable);
      co_await ws_.async_read(buf_, use_awaitable);
      buf_.consume(buf_.size());
      if (each) each->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  Server server_{ws_echo};
  asio::io_context io_;
  bool on_;  // driven on an executor of the caller's
  websocket::stream<tcp::socket> ws_;
  std::string msg_;
  beast::flat_buffer buf_;
};

// Round trips of a `bytes` text message through a raw WebSocket echo.
inline RoundTrips ws_echo_round_trips(std::size_t bytes, int rounds = 5000) {
  WsEcho echo(bytes);
  auto once = [&] { echo.once(); };
  return timed(once, 500, rounds);
}

// POSTs of `body_bytes` answered with `answer_bytes`, each on a connection of
// its own (connect, request, answer, close) when `fresh`, else all on one
// kept-alive connection; kept open so that its round trips can be taken in
// turns with the measured ones.
class HttpRequester {
 public:
  HttpRequester(std::size_t body_bytes, std::size_t answer_bytes, bool fresh)
      : server_([answer_bytes](tcp::socket s) { return http_answer(std::move(s), answer_bytes); }),
        body_(body_bytes, 'x'),
        fresh_(fresh) {}

  void once() {
    if (!kept_) {
      kept_.emplace(io_);
      kept_->connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_.port()));
      kept_->socket().set_option(tcp::no_delay(true));
    }
    http::request<http::string_body> req{http::verb::post, "/cad/execute-tool", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(!fresh_);
    req.body() = body_;
    req.prepare_payload();
    http::write(*kept_, req);
    http::response<http::string_body> res;
    http::read(*kept_, buf_, res);
    if (fresh_) {
      boost::system::error_code ec;
      kept_->socket().shutdown(tcp::socket::shutdown_both, ec);
      kept_.reset();
      buf_.clear();
    }
  }

 private:
  Server server_;
  asio::io_context io_;
  std::string body_;
  bool fresh_;
  std::optional<beast::tcp_stream> kept_;
  beast::flat_buffer buf_;
};

// Round trips of such POSTs, measured one after another.
inline RoundTrips http_round_trips(std::size_t body_bytes, std::size_t answer_bytes, bool fresh,
                                   int rounds = 2000) {
  HttpRequester requester(body_bytes, answer_bytes, fresh);
  auto once = [&] { requester.once(); };
  return timed(once, 200, rounds);
}

}  // namespace loopback
}  // namespace vq::bench
