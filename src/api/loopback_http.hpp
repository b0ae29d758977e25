#pragma once
// One HTTP/1.1 request to a loopback address, on a connection of its own that
// is closed when the answer is in, run on the awaiting coroutine's executor.
// The stdio server's requests to the desktop's control API go this way: the
// transfer thread of the general client cost two thread hand-offs and most of
// a tool call's time on that side, and a loopback peer needs none of its name
// lookup, proxies, TLS or pooling.
//
// Takes the general client's request and gives its result: method, url,
// headers, bearer, body, content_type, timeout (the whole request, from the
// connect to the end of the body) and max_body are honoured. Redirects are not
// followed. A request with a streamed body or answer, a head hook or keepalive
// probes, a scheme other than http or a host other than 127.0.0.1, [::1] or
// localhost is refused without a connection.
#include "api/http.hpp"

namespace vq::api {

awaitable<HttpResult> send_loopback(HttpRequest req);

}  // namespace vq::api
