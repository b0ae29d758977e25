#pragma once
// The managed states every signed community command takes.
#include <memory>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"

namespace vq::community {

struct States {
  explicit States(const Call& c)
      : api(c.state<api::ApiClient>("api")), auth(c.state<auth::AuthService>("auth")), account(c.account()) {}
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<auth::AuthService> auth;
  AccountHandle account;
};

}  // namespace vq::community
