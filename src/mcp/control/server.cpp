#include "mcp/control/server.hpp"

#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <mutex>

#include "mcp/control/routes.hpp"
#include "platform/descriptor_reserve.hpp"
#include "runtime/accept_backoff.hpp"
#include "runtime/waiting_pool.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/staged_file.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::mcp_control {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::mutex g_token_mutex;
std::optional<std::string> g_token;

void set_token_once(const std::string& token) {
  std::lock_guard l(g_token_mutex);
  if (!g_token) g_token = token;
}

bool env_switch(const char* name, std::string_view word) {
  auto v = fs::env(name);
  return v && text::is_valid_utf8(*v) && text::iequals_ascii(text::trim(*v), word);
}

ControlAnswer plain(unsigned status, std::string body) {
  return ControlAnswer{status, std::move(body), "text/plain; charset=utf-8"};
}

bool is_json_media_type(std::string_view ct) {
  auto semi = ct.find(';');
  auto media = text::ascii_lower(text::trim(ct.substr(0, semi)));
  if (media == "application/json") return true;
  auto slash = media.find('/');
  return slash != std::string::npos && media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0 &&
         media.find(' ') == std::string::npos;
}

// Decodes the body into the route's record; the refusal answer on failure.
// The text is read once, keeping only the record's own members: with `whole`
// false (no valid token) their objects and arrays arrive empty, so what a
// request without the token costs stays within its bounded body.
std::optional<ControlAnswer> decode_body(const BodyRecord& rec, std::string_view text, bool whole, json::object& out) {
  std::vector<std::string_view> names;
  for (auto& f : rec.fields) names.emplace_back(f.name);
  std::string err;
  auto read = json::read_root_members(text, names, whole, &err);
  if (!read) return plain(400, "Failed to parse the request body as JSON: " + err);
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  if (read->root != boost::json::kind::object)
    return plain(422, prefix + "invalid type: " + std::string(json::kind_name(read->root)) + ", expected " +
                          rec.type_name);
  // Only a member of the record itself counts twice: repeats inside
  // `parameters`, or of members the record ignores, are no error.
  if (read->repeated) return plain(422, prefix + "duplicate field `" + *read->repeated + "`");
  auto& o = read->members;
  for (auto& f : rec.fields) {
    auto* m = json::find(o, f.name);
    bool absent = !m || (m->is_null() && f.kind != BodyField::Any);
    if (absent) {
      if (f.required) return plain(422, prefix + "missing field `" + f.name + "`");
      continue;
    }
    auto wrong = [&](const char* expected) {
      return plain(422, prefix + f.name + ": invalid type: " + std::string(json::kind_name(*m)) + ", expected " +
                            expected);
    };
    switch (f.kind) {
      case BodyField::Text:
        if (!m->is_string()) return wrong("a string");
        break;
      case BodyField::Number:
        if (!m->is_number()) return wrong("f64");
        break;
      case BodyField::U32: {
        bool ok = (m->is_uint64() && m->as_uint64() <= 0xFFFFFFFFull) ||
                  (m->is_int64() && m->as_int64() >= 0 && m->as_int64() <= 0xFFFFFFFFll);
        if (!ok) return wrong("u32");
        break;
      }
      case BodyField::Any:
        break;
    }
  }
  out = std::move(o);
  return std::nullopt;
}

}  // namespace

std::variant<const Route*, ControlAnswer> find_control_route(const RequestHeaders& head) {
  std::string path(head.target().substr(0, head.target().find('?')));
  const Route* route = nullptr;
  bool path_known = false;
  for (auto& r : control_routes()) {
    if (path != r.path) continue;
    path_known = true;
    if (r.method == head.method()) route = &r;
  }
  if (!route) return ControlAnswer{path_known ? 405u : 404u, "", ""};
  if (route->body && !is_json_media_type(head[http::field::content_type]))
    return plain(415, "Expected request with `Content-Type: application/json`");
  return route;
}

awaitable<ControlAnswer> run_control_route(const ControlApiState& s, const Route& route, const RequestHeaders& head,
                                           std::string_view body_text) {
  json::object body;
  if (route.body) {
    const bool authorized = !check_control_bearer(head, s.token);
    if (auto refused = decode_body(*route.body, body_text, authorized, body)) co_return std::move(*refused);
  }
  auto op = route.handler(s, head, body);
  co_return co_await std::move(op);
}

namespace {

// Parses what of the body came in with the head, so that a request sent in
// one piece is complete without another read.
boost::system::error_code take_buffered_body(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  boost::system::error_code ec;
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

template <typename Stream>
awaitable<bool> send_answer(Stream& stream, ControlAnswer& a, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  res.keep_alive(keep_alive);
  res.body() = std::move(a.body);  // an answer may be tens of MB
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// One connection; it runs on its own strand, where the pool's drop closes it.
struct ControlConn {
  explicit ControlConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool pushed_out = false;  // on the strand
};

// The pool of one listener, and its one line for the connections it drops.
struct ControlWaiting {
  std::shared_ptr<WaitingPool> pool = WaitingPool::make(kControlWaitingLimit);
  std::shared_ptr<log::Throttled> dropped_line = std::make_shared<log::Throttled>(
      "[mcp-control] too many connections waiting for a request; dropping the oldest");
};

WaitingPool::Member join_waiting(const ControlWaiting& waiting, const std::shared_ptr<ControlConn>& conn) {
  auto drop = drop_on_strand(conn, conn->stream.get_executor(), waiting.dropped_line, [](ControlConn& c) {
    boost::system::error_code ignored;
    c.stream.socket().close(ignored);
  });
  // A request that has arrived is about to be read: pass that connection over.
  return waiting.pool->join(drop, [fd = conn->stream.socket().native_handle()] { return socket_has_bytes(fd); });
}

// While it waits for a request, and while it is answered without the token,
// the connection is a member of the listener's waiting pool; only a request
// that carries the token is served outside it.
awaitable<void> serve_connection(std::shared_ptr<const ControlApiState> state, std::shared_ptr<ControlConn> conn,
                                 ControlWaiting pool, WaitingPool::Member waiting) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  bool member = true;
  for (;;) {
    if (!member) {
      waiting = join_waiting(pool, conn);
      member = true;
    }
    http::request_parser<http::string_body> parser;
    // The limit is applied once the route is known, so that an oversized
    // body gets its own answer instead of a dropped connection.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // The whole request, head and body, must be in within this time.
    stream.expires_after(kControlRequestWait);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec || conn->pushed_out) co_return;
    const auto& head = parser.get().base();
    bool keep_alive = parser.get().keep_alive();
    unsigned version = parser.get().version();

    ControlAnswer answer;
    bool body_read = !parser.get().has_content_length() && !parser.get().chunked();
    auto found = find_control_route(head);
    if (auto* not_routed = std::get_if<ControlAnswer>(&found)) {
      answer = std::move(*not_routed);
    } else {
      const Route& route = *std::get<const Route*>(found);
      std::optional<ControlAnswer> refused;
      auto announced = parser.content_length();
      if (announced && *announced > kBodyLimit) {
        refused = plain(413, "Failed to buffer the request body: length limit exceeded");
      } else if (route.body || !body_read) {
        parser.body_limit(kBodyLimit);
        ec = take_buffered_body(buffer, parser);
        if (!ec && !parser.is_done())
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (conn->pushed_out) co_return;
        if (ec == http::error::body_limit) {
          refused = plain(413, "Failed to buffer the request body: length limit exceeded");
        } else if (ec) {
          refused = plain(400, "Failed to buffer the request body: " + ec.message());
        } else {
          body_read = true;
        }
      }
      if (refused) {
        answer = std::move(*refused);
      } else {
        if (!check_control_bearer(head, state->token)) {
          // Pushed out meanwhile: the drop is closing the socket.
          if (!waiting.leave()) co_return;
          member = false;
          stream.expires_never();
        }
        auto op = run_control_route(*state, route, head, parser.get().body());
        answer = co_await std::move(op);
      }
    }
    // A body left unread would be taken for the next request.
    if (!body_read) keep_alive = false;
    stream.expires_after(std::chrono::seconds(60));
    if (!co_await send_answer(stream, answer, version, keep_alive)) break;
    if (!body_read) {
      // Read what the client still sends before closing, so it gets the
      // answer instead of a reset connection.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(std::chrono::seconds(5));
      std::array<char, 65536> scratch;
      for (std::size_t drained = 0; drained < (64u << 20);) {
        auto n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
      co_return;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// `written`: whether the start's write succeeded. Until one does, the write is
// tried again, sooner than the upkeep's ticks: callers find the API only
// through the file.
awaitable<void> reclaim_mcp_control_descriptor(std::string endpoint, std::string token, DescriptorFailure failed,
                                               bool written) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto delay = kDescriptorRetryFirst; !written; delay = std::min(delay * 2, kDescriptorRetryLast)) {
    timer.expires_after(delay);
    co_await timer.async_wait(use_awaitable);
    if (auto err = write_mcp_control_descriptor(endpoint, token)) {
      if (failed) failed(*err);
      continue;
    }
    log::line("[mcp-control] descriptor written");
    written = true;
  }
  for (;;) {
    timer.expires_after(std::chrono::seconds(15));
    co_await timer.async_wait(use_awaitable);
    auto dir = fs::studio_data_dir();
    if (!dir) continue;
    bool rewrite = false;
    auto text = fs::read_file(*dir / "mcp-control.json");
    std::optional<json::value> v;
    if (text && text::is_valid_utf8(*text)) v = json::try_parse(*text);
    if (!v || !v->is_object()) {
      rewrite = true;
    } else {
      auto& o = v->as_object();
      auto tok = json::get_string(o, "token");
      if (tok && *tok == token) continue;
      auto ep = json::get_string(o, "endpoint");
      if (!ep) {
        rewrite = true;
      } else {
        std::string other(*ep);
        auto probe = [other] { return descriptor_endpoint_alive(other); };
        rewrite = !co_await run_blocking(probe);
      }
    }
    if (rewrite) {
      if (auto err = write_mcp_control_descriptor(endpoint, token)) {
        log::line("[mcp-control] descriptor reclaim failed: " + *err);
        if (failed) failed(*err);
      }
    }
  }
}

awaitable<std::optional<std::string>> start_mcp_control_server(std::string version, ControlServices services,
                                                               std::shared_ptr<McpScriptGate> gate,
                                                               std::shared_ptr<McpLiveClients> live) {
  auto ex = co_await asio::this_coro::executor;
  std::string token;
  try {
    token = crypto::uuid_v4();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return ec.message();
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return ec.message();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(local.port());
  set_token_once(token);
  // A descriptor that cannot be written now (a full disk) is written as soon
  // as it can be; the API is served meanwhile.
  auto failed = services.descriptor_failed;
  bool written = true;
  if (auto err = write_mcp_control_descriptor(endpoint, token)) {
    log::line("[mcp-control] descriptor write failed, retrying: " + *err);
    if (failed) failed(*err);
    written = false;
  }
  spawn(
      ex, [endpoint, token, failed, written]() { return reclaim_mcp_control_descriptor(endpoint, token, failed, written); },
      "[mcp-control]");

  auto state = std::make_shared<ControlApiState>();
  state->token = token;
  state->desktop_version = std::move(version);
  state->services = std::move(services);
  state->limiter = std::make_shared<Semaphore>(ex, kLimiterPermits);
  state->gate = std::move(gate);
  state->live = std::move(live);
  state->mutations_enabled = env_switch("VELQOR_MCP_ALLOW_MUTATIONS", "on");
  std::shared_ptr<const ControlApiState> shared = state;

  log::line("[mcp-control] listening on " + endpoint);
  ControlWaiting waiting;
  AcceptBackoff backoff;
  auto& reserve = platform::DescriptorReserve::process();
  reserve.refill();
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(ex);
    auto socket = co_await acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !accept_error_passes(ec.value())) co_return ec.message();
      // Out of descriptors: the reserve lets the waiting caller in at once.
      if (platform::is_descriptor_exhaustion(ec.value()) && reserve.release_one()) continue;
      // Without one the pending connection stays ready: waiting keeps this from spinning.
      log::line("[mcp-control] accept error: " + ec.message());
      co_await backoff.wait();
      continue;
    }
    backoff.reset();
    reserve.refill();
    auto conn = std::make_shared<ControlConn>(std::move(socket));
    auto member = join_waiting(waiting, conn);
    asio::co_spawn(strand, serve_connection(shared, conn, waiting, std::move(member)), asio::detached);
  }
}

}  // namespace

ControlAnswer json_answer(unsigned status, const json::value& v) { return ControlAnswer{status, json::write(v)}; }

ControlAnswer build_control_error(unsigned status, std::string code) {
  return json_answer(status, json::object{{"error", std::move(code)}});
}

ControlAnswer bad_request_error(std::string message) { return build_control_error(400, std::move(message)); }

void spawn_control_api_server(asio::any_io_executor ex, std::string desktop_version, ControlServices services,
                              std::shared_ptr<McpScriptGate> gate, std::shared_ptr<McpLiveClients> live) {
  if (env_switch("VELQOR_MCP_CONTROL", "off")) {
    log::line("[mcp-control] disabled via VELQOR_MCP_CONTROL=off");
    return;
  }
  auto task = start_mcp_control_server(std::move(desktop_version), std::move(services), std::move(gate),
                                       std::move(live));
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e, std::optional<std::string> err) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        err = current_exception_text();
      }
    }
    if (err) log::line("[mcp-control] server error: " + *err);
  });
}

std::optional<std::string> control_token() {
  std::lock_guard l(g_token_mutex);
  return g_token;
}

std::optional<std::string> write_mcp_control_descriptor(const std::string& endpoint, const std::string& token) {
  auto dir = fs::studio_data_dir();
  if (!dir) {
    log::line("[mcp-control] no bridge dir; skipping descriptor");
    return std::nullopt;
  }
  try {
    fs::ensure_dir(*dir);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  json::object d{{"schemaVersion", 1},
                 {"endpoint", endpoint},
                 {"token", token},
                 {"desktopPid", static_cast<std::int64_t>(::getpid())},
                 {"startedAtMs", now_ms()}};
  std::string text = json::write(d);
  try {
    // 0600 whatever the umask or an older file's mode: the token must stay private.
    fs::atomic_write(*dir / "mcp-control.json", text, 0600);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void remove_control_descriptor_on_exit() {
  auto token = control_token();
  if (!token) return;
  auto dir = fs::studio_data_dir();
  if (!dir) return;
  auto path = *dir / "mcp-control.json";
  auto text = fs::read_file(path);
  // Unreadable as text: not ours to judge, so it stays.
  if (!text || !text::is_valid_utf8(*text)) return;
  auto v = json::try_parse(*text);
  if (v && v->is_object()) {
    auto tok = json::get_string(v->as_object(), "token");
    if (tok && *tok != *token) return;  // another instance's descriptor
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool descriptor_endpoint_alive(const std::string& endpoint) {
  auto u = url::parse(endpoint);
  if (!u || !url::is_loopback_host(u->host) || !u->port) return false;
  std::string host = u->host == "[::1]" ? "::1" : u->host == "localhost" ? "127.0.0.1" : u->host;
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(std::chrono::seconds(2));
  boost::system::error_code result = asio::error::timed_out;
  boost::system::error_code addr_ec;
  auto addr = asio::ip::make_address(host, addr_ec);
  if (addr_ec) return false;
  s.async_connect(tcp::endpoint(addr, *u->port), [&](boost::system::error_code ec) { result = ec; });
  io.run();
  return !result;
}

LeftoverRule control_files_leftover_rule() {
  return {[] { return fs::studio_data_dir(); },
          [](std::string_view name) {
            return fs::is_staged_temp_name_of(name, "mcp-control.json") ||
                   fs::is_staged_temp_name_of(name, "mcp-settings.json");
          },
          LeftoverKind::file, nullptr};
}

}  // namespace vq::mcp_control
