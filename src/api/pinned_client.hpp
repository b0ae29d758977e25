#pragma once
// A client for one download from vetted addresses only.
#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"

namespace vq::api {

// A client on a transfer thread of its own (so no lookup cached or connection
// opened by another client serves it) that follows no redirect, ignores
// proxies and gives libcurl these resolve entries ("host:port:addr,addr"), so
// the name reaches only those addresses. Throws when the engine cannot start.
std::shared_ptr<HttpClient> make_pinned_client(std::vector<std::string> resolve);

}  // namespace vq::api
