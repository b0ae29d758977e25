/*
 * Keeps the signed-in session in memory and, for a remembered one, its refresh token and account
 * in the credential store. A cached access token is given out until shortly before it expires;
 * then try_refresh fetches another, one refresh at a time. A sign-in, a sign-out, an ended session
 * or a change of account raises generation_, and a refresh or user update that began under an
 * earlier number is discarded. Locks are taken in the order refresh_lock_, store_lock_,
 * session_lock_; the reverse order could deadlock.
 */
#include "auth/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/pictures.hpp"

// Asio frees coroutine frames from its recycling allocator (aligned_alloc);
// GCC 12 takes the pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::auth {

namespace {

// Longer lifetimes than this are treated as this (the clock cannot hold more).
constexpr std::uint64_t kMaxLifetimeSeconds = 100ull * 365 * 24 * 3600;

// A blank expectation counts as none, so ensure_same_account does not compare against an empty id
// or address.
std::optional<std::string> trimmed_expectation(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Blocking store calls that never throw (a failing store counts as empty).
std::optional<std::string> read_blocking(platform::CredentialStore& store, const std::string& service) {
  try {
    return store.read(service, std::string(kCredentialUser));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> write_blocking(platform::CredentialStore& store, const std::string& service,
                                          const std::string& secret) {
  try {
    if (auto err = store.write(service, std::string(kCredentialUser), secret)) return "keyring save failed: " + *err;
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void delete_blocking(platform::CredentialStore& store, const std::string& service,
                     std::string_view user = kCredentialUser) {
  try {
    store.remove(service, std::string(user));
  } catch (...) {
  }
}

// The kept account; an entry that is not a user record counts as none.
std::optional<UserDto> read_profile_blocking(platform::CredentialStore& store, const std::string& service) {
  std::optional<std::string> text;
  try {
    text = store.read(service, std::string(kProfileUser));
  } catch (...) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  try {
    return read_user(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A profile that cannot be written goes, so the entry never names another
// account than the token's.
void write_profile_blocking(platform::CredentialStore& store, const std::string& service, const UserDto& user) {
  try {
    // No error text means the profile is written. A reported and a thrown failure both fall
    // through to the deletion.
    if (!store.write(service, std::string(kProfileUser), json::write(user_json(user)))) return;
  } catch (...) {
  }
  delete_blocking(store, service, kProfileUser);
}

// Non-coroutine so no co_return sits in a handler (GCC 12 coroutine bugs).
std::optional<std::string> parse_tokens(std::string_view body, TokensDto& out) {
  try {
    out = read_tokens(body);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(api::kParseFailurePrefix) + e.what();
  }
}

}  // namespace

std::string credential_service_name(std::string_view identifier, std::string_view base_url) {
  auto id = text::trim(identifier);
  auto base = text::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (id == kAppIdentifier && text::iequals_ascii(base, api::kDefaultApiUrl)) return std::string(kAppIdentifier);
  std::string used = id.empty() ? std::string(kAppIdentifier) + ".unknown" : std::string(id);
  return used + ".auth." + crypto::sha256_hex(base).substr(0, 16);
}

// The api parameter has been moved from by the time the name is built, so base_url is read through
// api_, which must be declared before credential_service_. The nudge channel holds one message.
AuthService::AuthService(asio::any_io_executor ex, std::shared_ptr<api::ApiClient> api, std::string identifier,
                         std::shared_ptr<platform::CredentialStore> store)
    : api_(std::move(api)),
      credential_service_(credential_service_name(identifier, api_->base_url)),
      store_(std::move(store)),
      session_lock_(ex),
      refresh_lock_(ex),
      store_lock_(ex),
      nudge_(ex, 1),
      teardown_(ChannelTeardown::of(ex)) {}

// The blocking functions are named locals: GCC 12 destroys lambda
// temporaries of a co_await expression twice.
awaitable<std::optional<std::string>> AuthService::load_stored_refresh_token() {
  // The closure owns a share of the store and a copy of the name, so the blocking work does not
  // touch this object.
  auto fn = [store = store_, service = credential_service_] { return read_blocking(*store, service); };
  co_return co_await run_blocking(fn);
}

awaitable<void> AuthService::delete_stored_refresh_token() {
  auto fn = [store = store_, service = credential_service_] { delete_blocking(*store, service); };
  co_await run_blocking(fn);
}

awaitable<std::optional<UserDto>> AuthService::remembered_user() {
  auto fn = [store = store_, service = credential_service_] { return read_profile_blocking(*store, service); };
  co_return co_await run_blocking(fn);
}

awaitable<void> AuthService::write_profile(UserDto user) {
  auto fn = [store = store_, service = credential_service_, user = std::move(user)] {
    write_profile_blocking(*store, service, user);
  };
  co_await run_blocking(fn);
}

awaitable<void> AuthService::delete_profile() {
  auto fn = [store = store_, service = credential_service_] { delete_blocking(*store, service, kProfileUser); };
  co_await run_blocking(fn);
}

// Fills an empty session with the remembered account and no tokens. Reading the store suspends, so
// the generation and the missing user are checked again under session_lock_; a sign-in that got
// there first wins and the answer is false. The generation stays the same.
awaitable<bool> AuthService::start_offline(std::uint64_t generation) {
  auto store_permit = co_await store_lock_.lock();
  auto user = co_await remembered_user();
  if (!user) co_return false;
  auto p = co_await session_lock_.lock();
  if (generation_ != generation || session_.user) co_return false;
  session_.user = std::move(user);
  session_.remembered = true;
  session_.offline = true;
  publish_account();
  co_return true;
}

// The channel has room for one, so several nudges before the next wait count as one.
void AuthService::nudge_reconnect() {
  // A nudge while nobody waits is kept for the next wait.
  if (!teardown_.down()) nudge_.try_send(boost::system::error_code{});
}

// Returns after d or at the first nudge, without telling which. Errors go into the two codes, so a
// cancelled wait on either side does not throw.
awaitable<void> AuthService::wait_reconnect(Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code timer_ec, nudge_ec;
  co_await (timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)) ||
            nudge_.async_receive(asio::redirect_error(use_awaitable, nudge_ec)));
}

awaitable<std::optional<std::string>> AuthService::cached_access_token() {
  // Every control API call asks: a free lock is taken on the spot, without a
  // trip through the executor.
  auto p = session_lock_.try_lock();
  if (!p) p = co_await session_lock_.lock();
  if (!session_.access_token || !session_.access_expires_at) co_return std::nullopt;
  // A token needs more than 120 seconds left, so that it does not expire on its way: one that
  // expires at 10:00:00 is last given out just before 09:58:00.
  if (now() + std::chrono::seconds(120) < *session_.access_expires_at) co_return session_.access_token;
  co_return std::nullopt;
}

// The inner block releases session_lock_ before the store is read, so a slow store does not hold
// up other users of the session.
awaitable<std::optional<std::string>> AuthService::current_refresh_token() {
  {
    auto p = co_await session_lock_.lock();
    if (session_.refresh_token) co_return session_.refresh_token;
  }
  co_return co_await load_stored_refresh_token();
}

// The caller holds session_lock_. The account is published before the watchers run, so account()
// already gives them the new one. They are called from a copy, outside watchers_m_, so a watcher
// may register another.
void AuthService::advance_generation() {
  const auto now = ++generation_;
  publish_account();
  std::vector<std::function<void(std::uint64_t)>> watchers;
  {
    std::lock_guard l(watchers_m_);
    watchers = watchers_;
  }
  for (auto& w : watchers) w(now);
  nudge_reconnect();
}

// The caller holds session_lock_. Without a user the key is empty. A known account is announced at
// each call, so a watcher can hear of the same account more than once.
void AuthService::publish_account() {
  Account now{generation_, session_.user ? account_key(api_->base_url, session_.user->id) : std::string()};
  {
    std::lock_guard l(account_m_);
    // Both together: an account read as current is never one of a later session.
    generation_seen_.store(now.generation);
    account_ = now;
  }
  if (!now.known()) return;
  std::vector<std::function<void(const Account&)>> watchers;
  {
    std::lock_guard l(watchers_m_);
    watchers = known_watchers_;
  }
  for (auto& w : watchers) w(now);
}

// Reads the published copy under a plain mutex, so code that is no coroutine can ask without
// waiting for session_lock_.
Account AuthService::account() const {
  std::lock_guard l(account_m_);
  return account_;
}

void require_current(const AuthService& auth, const Account& account) {
  if (!auth.is_current(account)) throw Error(std::string(kAccountChanged));
}

// fn is called synchronously while session_lock_ is held, so it must not block or wait for a call
// that takes that lock. Registering does not report the current generation.
void AuthService::on_new_generation(std::function<void(std::uint64_t)> fn) {
  std::lock_guard l(watchers_m_);
  watchers_.push_back(std::move(fn));
}

void AuthService::on_known_account(std::function<void(const Account&)> fn) {
  std::lock_guard l(watchers_m_);
  known_watchers_.push_back(std::move(fn));
}

awaitable<std::string> AuthService::access_token_of(const Account& a) {
  co_return co_await required_access_token(*this, a);
}

// Each side holds the other weakly, since two strong references would form a cycle and keep both
// alive. With the service gone, the pictures see an empty account.
void tie_pictures_to_account(const std::shared_ptr<AuthService>& auth,
                             const std::shared_ptr<pictures::PictureService>& pictures) {
  pictures->follow_account([weak = std::weak_ptr<AuthService>(auth)] {
    auto a = weak.lock();
    return a ? a->account() : Account{};
  });
  auth->on_new_generation([weak = std::weak_ptr<pictures::PictureService>(pictures)](std::uint64_t generation) {
    if (auto p = weak.lock()) p->account_changed(generation);
  });
}

awaitable<std::uint64_t> AuthService::generation() {
  auto p = co_await session_lock_.lock();
  co_return generation_;
}

awaitable<std::optional<UserDto>> AuthService::session_user() {
  auto p = co_await session_lock_.lock();
  co_return session_.user;
}

// Both values are copied under one lock, so they belong to the same session.
awaitable<SessionView> AuthService::session_view() {
  auto p = co_await session_lock_.lock();
  co_return SessionView{session_.user, session_.offline};
}

awaitable<bool> AuthService::set_user_if_generation(UserDto user, std::uint64_t generation) {
  // Held until the profile is written, so the entry cannot end up describing a session that a
  // sign-in or sign-out has replaced meanwhile.
  auto store_permit = co_await store_lock_.lock();
  std::optional<UserDto> keep;
  {
    auto p = co_await session_lock_.lock();
    if (generation_ != generation) co_return false;
    // The token turned out to be another account's than the one held: that
    // is a new account, and nothing given out for the old one stays its.
    const bool other = session_.user && session_.user->id != user.id;
    session_.user = std::move(user);
    if (session_.remembered) keep = session_.user;
    if (other) advance_generation();
    else publish_account();
  }
  // Every start fetches the user; the entry is written only when it changed
  // (a read costs a tenth of a write, and the page waits for this).
  if (keep) {
    auto stored = co_await remembered_user();
    if (stored != keep) co_await write_profile(std::move(*keep));
  }
  co_return true;
}

// Gives false when the session has changed or has no user. Nothing is published, because the
// account key is built from the user's id and not the name.
awaitable<bool> AuthService::rename_user(std::string name, std::uint64_t generation) {
  auto store_permit = co_await store_lock_.lock();
  std::optional<UserDto> keep;
  {
    auto p = co_await session_lock_.lock();
    if (generation_ != generation || !session_.user) co_return false;
    session_.user->name = std::move(name);
    if (session_.remembered) keep = session_.user;
  }
  if (keep) co_await write_profile(std::move(*keep));
  co_return true;
}

// Stores the tokens of a sign-in or a refresh; a refresh is the call that passes a generation. The
// result is the failure text, or nothing. A refresh overtaken by a newer session changes nothing
// and is reported through stale alone, so its caller has to look at both.
awaitable<std::optional<std::string>> AuthService::commit(TokensDto tokens, std::optional<UserDto> user,
                                                          bool remember, std::optional<std::uint64_t> generation,
                                                          bool* stale) {
  auto store_permit = co_await store_lock_.lock();
  // One check is enough although session_lock_ is released after it: generation_ is advanced only
  // with store_lock_ held, and this call keeps that lock to its end.
  if (generation) {
    auto p = co_await session_lock_.lock();
    if (generation_ != *generation) {
      if (stale) *stale = true;
      co_return std::nullopt;
    }
  }
  if (remember) {
    auto fn = [store = store_, service = credential_service_, secret = tokens.refresh_token] {
      return write_blocking(*store, service, secret);
    };
    // The store comes before the session, so a failed write leaves the session in memory as it
    // was.
    if (auto err = co_await run_blocking(fn)) co_return err;
    if (user) co_await write_profile(*user);
  } else {
    co_await delete_stored_refresh_token();
    co_await delete_profile();
  }
  auto p = co_await session_lock_.lock();
  session_.access_token = std::move(tokens.access_token);
  session_.refresh_token = std::move(tokens.refresh_token);
  // The cap is 3,153,600,000 seconds; a huge expires_in would otherwise overflow the time point.
  session_.access_expires_at = now() + std::chrono::seconds(std::min(tokens.expires_in, kMaxLifetimeSeconds));
  session_.remembered = remember;
  const bool came_online = std::exchange(session_.offline, false);
  if (user) session_.user = std::move(user);
  // A sign-in starts a new generation. A refresh continues the same one, so work begun before it
  // stays valid.
  if (!generation) advance_generation();
  else if (user) publish_account();
  if (came_online) nudge_reconnect();
  co_return std::nullopt;
}

awaitable<std::optional<std::string>> AuthService::save_auth_session(TokensDto tokens, std::optional<UserDto> user,
                                                                     bool remember) {
  co_return co_await commit(std::move(tokens), std::move(user), remember, std::nullopt, nullptr);
}

// Forgets the session in memory only; the stored entries stay, unlike in sign_out_locally.
// store_lock_ is taken all the same, because commit relies on the generation standing still while
// it holds that lock.
awaitable<void> AuthService::clear_auth_session() {
  auto store_permit = co_await store_lock_.lock();
  auto p = co_await session_lock_.lock();
  session_ = Session{};
  advance_generation();
}

awaitable<void> AuthService::sign_out_locally() {
  auto store_permit = co_await store_lock_.lock();
  co_await delete_stored_refresh_token();
  co_await delete_profile();
  auto p = co_await session_lock_.lock();
  session_ = Session{};
  advance_generation();
}

awaitable<Result<std::string>> AuthService::access_token() {
  if (auto t = co_await cached_access_token()) co_return *t;
  co_return co_await refresh_access_token();
}

awaitable<std::string> required_access_token(AuthService& auth) {
  auto token = co_await auth.access_token();
  if (!token.ok()) throw Error(token.error());
  co_return std::move(token.value());
}

awaitable<std::string> required_access_token(AuthService& auth, const Account& account) {
  // Checked before as well, so a request for an account that is gone does not start a refresh.
  require_current(auth, account);
  auto token = co_await required_access_token(auth);
  // A token of the session after it would fetch another account's data.
  require_current(auth, account);
  co_return token;
}

// What a refresh that lost the race against a sign-in or logout hands out.
awaitable<Result<std::string>> AuthService::superseded_refresh() {
  if (auto t = co_await cached_access_token()) co_return *t;
  co_return Failure{std::string(kLoginRequired)};
}

// Outcomes are named before they are taken apart: GCC 12 mishandles a
// temporary made of a co_await inside a larger expression.
awaitable<Result<std::string>> AuthService::refresh_access_token() {
  auto outcome = co_await try_refresh();
  co_return std::move(outcome.token);
}

// Callers queue on refresh_lock_, and those behind a successful refresh find its token in the
// cache. The counter is read before queueing, so a changed value means an attempt ended meanwhile:
// offline, a caller that saw 4 and now finds 5 takes over that attempt's failure to connect.
awaitable<Refreshed> AuthService::try_refresh() {
  const auto attempts_before = attempts_.load();
  auto refresh_permit = co_await refresh_lock_.lock();
  if (auto t = co_await cached_access_token()) co_return Refreshed{*t};
  std::uint64_t started_in = 0;
  bool offline = false;
  {
    auto p = co_await session_lock_.lock();
    started_in = generation_;
    offline = session_.offline;
  }
  // Offline, an attempt that just failed to get through answers for those
  // that waited on it: each would otherwise wait out the network in turn.
  if (offline && last_unreachable_ && attempts_.load() != attempts_before)
    co_return Refreshed{Failure{std::string(kNeedsNetwork)}, true};
  auto refresh_token = co_await current_refresh_token();
  if (!refresh_token) co_return Refreshed{Failure{std::string(kLoginRequired)}};
  // A token in the store means the session is remembered, and the new refresh token must replace
  // it there; otherwise commit keeps it in memory only.
  const bool remember = (co_await load_stored_refresh_token()).has_value();
  auto outcome = co_await refresh_with(std::move(*refresh_token), remember, started_in);
  last_unreachable_ = outcome.unreachable;
  ++attempts_;
  if (offline && outcome.unreachable && !outcome.token.ok()) outcome.token = Failure{std::string(kNeedsNetwork)};
  co_return outcome;
}

awaitable<Refreshed> AuthService::refresh_with(std::string refresh_token, bool remember, std::uint64_t started_in) {
  api::HttpRequest req = api::json_request("POST", api_->url("/auth/refresh"),
                                           json::object{{"refreshToken", std::move(refresh_token)}});
  req.timeout = kSignInTimeout;
  // Only a 2xx body is read; a refused status is told by its number.
  std::optional<api::ReadAnswer> answer;
  std::string send_failure;
  try {
    answer = co_await api::read_answer(*api_->http, std::move(req), api::kSendFailurePrefix,
                                       api::ReadBodies{true, false});
  } catch (const Error& e) {
    send_failure = e.what();
  }
  // The second member of Refreshed says that no usable answer came, as opposed to a refusal.
  if (!answer) co_return Refreshed{Failure{std::move(send_failure)}, true};
  const long status = answer->status();
  if (status == 401) {
    {
      auto store_permit = co_await store_lock_.lock();
      // A 401 for a token of an earlier session says nothing about the present one. Only an
      // unchanged generation lets it delete the entries and end the session.
      if (co_await generation() == started_in) {
        co_await delete_stored_refresh_token();
        co_await delete_profile();
        auto p = co_await session_lock_.lock();
        session_ = Session{};
        advance_generation();
        co_return Refreshed{Failure{std::string(kSessionExpired)}};
      }
    }
    auto superseded = co_await superseded_refresh();
    co_return Refreshed{std::move(superseded)};
  }
  // A 4xx is the server's decision on the request. Another refused status, such as 503, counts as
  // unreachable and leaves the session alone.
  const bool verdict = status >= 400 && status < 500;
  if (!answer->success()) co_return Refreshed{Failure{api::status_failure_text("토큰 갱신", status)}, !verdict};
  if (answer->body_failure)
    co_return Refreshed{Failure{std::string(api::kParseFailurePrefix) + *answer->body_failure}, true};
  TokensDto tokens;
  if (auto err = parse_tokens(answer->response.body, tokens)) co_return Refreshed{Failure{*err}, true};
  // Copied before commit takes the tokens over.
  auto access = tokens.access_token;
  bool stale = false;
  if (auto err = co_await commit(std::move(tokens), std::nullopt, remember, started_in, &stale))
    co_return Refreshed{Failure{*err}};
  if (stale) {
    auto superseded = co_await superseded_refresh();
    co_return Refreshed{std::move(superseded)};
  }
  co_return Refreshed{std::move(access)};
}

// Gives nothing when the account fits or nothing is expected. An id is compared exactly and
// decides alone; the address, in either case, counts only without an id. With an expectation and
// no user the account counts as changed.
awaitable<std::optional<std::string>> AuthService::ensure_same_account(std::optional<std::string> expected_user_id,
                                                                       std::optional<std::string> expected_email) {
  auto id = trimmed_expectation(expected_user_id);
  auto email = trimmed_expectation(expected_email);
  if (!id && !email) co_return std::nullopt;
  auto p = co_await session_lock_.lock();
  const auto& user = session_.user;
  bool same = false;
  if (user) {
    if (id) same = *id == user->id;
    else same = email->size() == user->email.size() && text::iequals_ascii(*email, user->email);
  }
  if (same) co_return std::nullopt;
  co_return std::string(kAccountChanged);
}

awaitable<Result<std::string>> AuthService::access_token_for_account(std::optional<std::string> expected_user_id,
                                                                     std::optional<std::string> expected_email) {
  if (auto err = co_await ensure_same_account(expected_user_id, expected_email)) co_return Failure{*err};
  auto token = co_await access_token();
  if (!token.ok()) co_return token;
  // Getting the token may have waited for a refresh, and another user may have signed in
  // meanwhile; the token would then belong to the wrong account.
  if (auto err = co_await ensure_same_account(expected_user_id, expected_email)) co_return Failure{*err};
  co_return token;
}

}  // namespace vq::auth
