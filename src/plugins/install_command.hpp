#pragma once
// plugin_install: detects the platform's installed versions, fetches the one
// package serving them and hands it to the host's installer.
#include <memory>
#include <string>

#include "api/client.hpp"
#include "auth/service.hpp"
#include "util/json.hpp"

namespace vq::plugins {

awaitable<json::value> plugin_install(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                      std::string platform);

}  // namespace vq::plugins
