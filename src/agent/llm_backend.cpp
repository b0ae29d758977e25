// The model call's ports in the running application: the sign-in service's
// access token and the back end's chat proxy.
#include "api/chat.hpp"
#include "auth/service.hpp"
#include "agent/llm.hpp"
#include "util/error.hpp"

namespace vq::agent {

ModelCallPorts backend_model_ports(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<api::ApiClient> api) {
  ModelCallPorts ports;
  ports.access_token = [auth]() -> awaitable<std::string> {
    auto token = co_await auth->access_token();
    if (!token.ok()) throw Error(token.error());
    co_return token.value();
  };
  ports.post_chat = [api](const std::string& token, const json::value& body) -> awaitable<json::value> {
    co_return co_await api::post_ai_chat(*api, token, body);
  };
  ports.sleep = [](std::chrono::milliseconds d) -> awaitable<void> { co_await sleep_for(d); };
  return ports;
}

}  // namespace vq::agent
