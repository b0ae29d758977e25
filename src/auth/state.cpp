#include "auth/state.hpp"

#include "app/adoption.hpp"
#include "util/log.hpp"

namespace vq::auth {

namespace {
Result<UserDto> user_or_failure(std::string_view body) {
  try {
    return read_user(body);
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}
}  // namespace

awaitable<Result<UserDto>> fetch_current_user(AuthService& auth, std::string access_token) {
  api::HttpRequest req;
  req.url = auth.api().url("/auth/me");
  req.bearer = std::move(access_token);
  req.timeout = kSignInTimeout;
  auto r = co_await auth.api().http->send(std::move(req));
  if (!r.ok()) co_return Failure{r.error};
  co_return user_or_failure(r.response.body);
}

awaitable<json::value> session_auth_state(AuthService& auth) {
  auto view = co_await auth.session_view();
  co_return auth_state_json(view.user, view.offline);
}

awaitable<json::value> load_auth_state(AuthService& auth) {
  if (co_await auth.session_user()) co_return co_await session_auth_state(auth);
  if (!co_await auth.load_stored_refresh_token()) co_return co_await session_auth_state(auth);
  const auto generation = co_await auth.generation();
  auto token = co_await auth.access_token();
  if (token.ok()) {
    auto user = co_await fetch_current_user(auth, token.value());
    if (user.ok()) co_await auth.set_user_if_generation(std::move(user.value()), generation);
  }
  co_return co_await session_auth_state(auth);
}

awaitable<void> add_account_notice(App& app, const Account& account, json::value& state, bool take) {
  auto adoption = app.try_state<AccountAdoption>();
  if (!adoption || !state.is_object()) co_return;
  auto notice = co_await adoption->notice(account, take);
  if (notice) state.as_object()["notice"] = *notice;
}

awaitable<void> tell_arrival(App& app, json::value& state) {
  const auto account = AccountHandle::taken_in(app);
  if (auto arrival = app.try_state<AccountArrival>()) co_await arrival->arrive(account);
  // Taken only for the account the state is still about.
  if (account.current()) co_await add_account_notice(app, account.account(), state, true);
}

namespace {

// The user of the token now held, then the state to the page.
awaitable<void> complete_session(AuthService& auth, App& app, std::string access_token, std::uint64_t generation) {
  auto user = co_await fetch_current_user(auth, std::move(access_token));
  // A logout or another sign-in meanwhile wins over this late answer.
  if (user.ok()) co_await auth.set_user_if_generation(std::move(user.value()), generation);
  app.emit(kStateChangedEvent, co_await session_auth_state(auth));
  log::line("[auth] session restored");
}

}  // namespace

awaitable<void> reconnect_offline_session(std::shared_ptr<AuthService> auth, AppPtr app, std::uint64_t generation) {
  auto delay = auth->reconnect_delays().first;
  for (;;) {
    co_await auth->wait_reconnect(delay);
    if (co_await auth->generation() != generation) break;
    // Another caller's refresh may have got through meanwhile.
    const auto view = co_await auth->session_view();
    if (view.offline) {
      auto refreshed = co_await auth->try_refresh();
      if (!refreshed.token.ok()) {
        if (co_await auth->generation() != generation) {
          log::f("[auth] session restore failed: {}", refreshed.token.error());
          break;
        }
        delay = std::min(delay * 2, auth->reconnect_delays().most);
        continue;
      }
    }
    auto token = co_await auth->access_token();
    if (token.ok()) {
      co_await complete_session(*auth, *app, std::move(token.value()), generation);
      co_return;
    }
    if (co_await auth->generation() != generation) break;
    delay = std::min(delay * 2, auth->reconnect_delays().most);
  }
  // Refused (or signed out) while the page showed the account: it shows the
  // sign-in again. A sign-in meanwhile has told the page itself.
  auto view = co_await auth->session_view();
  if (!view.user) app->emit(kStateChangedEvent, co_await session_auth_state(*auth));
}

awaitable<void> restore_auth_session(std::shared_ptr<AuthService> auth, AppPtr app) {
  if (!co_await auth->load_stored_refresh_token()) co_return;
  const auto generation = co_await auth->generation();
  auto refreshed = co_await auth->try_refresh();
  if (!refreshed.token.ok()) {
    log::f("[auth] session restore failed: {}", refreshed.token.error());
    // The back end out of reach is no verdict on the account: it is this
    // machine's last one, offline, until a refresh gets through.
    if (refreshed.unreachable && co_await auth->start_offline(generation)) {
      app->emit(kStateChangedEvent, co_await session_auth_state(*auth));
      log::line("[auth] offline: the last account, until the back end answers");
      spawn(app->executor(), [auth, app, generation] { return reconnect_offline_session(auth, app, generation); },
            "[auth]");
    }
    co_return;
  }
  co_await complete_session(*auth, *app, std::move(refreshed.token.value()), generation);
}

}  // namespace vq::auth
