/*
 * Answers HTTP/1.1 requests on a loopback port through a callback and keeps a copy of each one.
 * One thread runs the io_context, which only accepts; every connection then gets a thread that
 * loops over blocking read, record, handler and write. The mutex guards the request list, but the
 * handler is called without it and so may run on several threads at once.
 */
#include "support/fake_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "util/text.hpp"

namespace vq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl : std::enable_shared_from_this<FakeHttpServer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex m;
  std::vector<FakeHttpRequest> requests;
  std::vector<std::thread> threads;

  // Re-arms itself after each connection; an error ends the chain. Connection threads are
  // detached, so each holds the state through `self` and may outlive the server object.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // One thread per connection keeps slow answers from holding others back.
      std::thread([self = shared_from_this(), sock = std::move(s)]() mutable { self->serve(std::move(sock)); })
          .detach();
      accept();
    });
  }

  void serve(tcp::socket sock) {
    // Lives across the loop because a read may take in bytes of the next request.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      FakeHttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // A repeated header keeps only its last value.
      for (auto& f : req) r.headers[text::ascii_lower(f.name_string())] = std::string(f.value());
      r.body = req.body();
      {
        std::lock_guard l(m);
        requests.push_back(r);
      }
      auto resp = handler(r);
      if (resp.delay.count()) std::this_thread::sleep_for(resp.delay);
      // Raw bytes need not mark where they end, so the connection closes even if the client asked
      // for keep-alive.
      if (resp.raw) {
        asio::write(sock, asio::buffer(*resp.raw), ec);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      http::response<http::string_body> out{static_cast<http::status>(resp.status), 11};
      out.set(http::field::content_type, resp.content_type);
      out.body() = resp.body;
      out.prepare_payload();
      out.keep_alive(req.keep_alive());
      http::write(sock, out, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, as run() returns at once when it has no work.
  impl_->accept();
  impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}

}  // namespace vq::test
