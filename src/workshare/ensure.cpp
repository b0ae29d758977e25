/*
 * Finds a project by name or creates it, holding a per-name lock across both requests so that the
 * second of two callers lists after the first has created.
 */
#include "workshare/ensure.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "api/send_mode.hpp"
#include "runtime/async.hpp"
#include "workshare/projects.hpp"

namespace vq::workshare {

namespace {

// One lock per name while anyone holds or awaits it.
std::shared_ptr<AsyncMutex> lock_for(std::string_view name, asio::any_io_executor ex) {
  // m guards only the map and is never held across a co_await. Weak pointers let a lock die with
  // its last user; the entry stays and is refilled on the next call.
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> locks;
  std::lock_guard guard(m);
  auto& slot = locks[std::string(name)];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<AsyncMutex>(ex);
    slot = lock;
  }
  return lock;
}

const json::value* find_named(const json::value& answer, std::string_view name) {
  if (auto* list = project_list(answer))
    for (const auto& item : *list)
      if (auto* o = item.if_object(); o && json::get_string(*o, "name") == std::optional<std::string_view>(name))
        return &item;
  return nullptr;
}

}  // namespace

awaitable<json::value> ensure_named_project(const api::ApiClient& api, std::string token, std::string_view name,
                                            std::string_view description) {
  // lock must be declared before held, so that the guard is released before the mutex can be
  // destroyed.
  auto lock = lock_for(name, co_await asio::this_coro::executor);
  auto held = co_await lock->lock();
  auto answer = co_await api::list_send_mode_projects(api, token);
  if (auto* found = find_named(answer, name)) co_return *found;
  json::value body = json::object{{"name", name}, {"description", description}, {"visibility", "private"}};
  co_return co_await api::create_send_mode_project(api, std::move(token), std::move(body));
}

}  // namespace vq::workshare
