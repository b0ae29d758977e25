#pragma once
// The sign-in service (managed state `auth`): the session with its tokens,
// valid access tokens for every authenticated back-end call, single-flight
// token refresh, and the refresh token kept in the credential store.
//
// Every change of who is signed in (sign-in, logout, a refresh refused with
// 401) starts a new session generation.
//
// Beside a kept refresh token the store keeps the profile of the account it
// belongs to. A start that cannot reach the back end is that account,
// offline: the session holds the user and no token, so what this machine
// keeps of the account is there, and the session turns into the normal one
// of the same account (same generation) once a refresh gets through. A refresh or a user fetch that began
// in an earlier generation commits nothing, so a late answer can never put
// stale tokens or a stale user back after a logout or another sign-in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "app/account.hpp"
#include "app/app.hpp"
#include "auth/dto.hpp"
#include "platform/credential_store.hpp"
#include "runtime/async.hpp"

namespace vq::pictures {
class PictureService;
}

namespace vq::auth {

inline constexpr std::string_view kAppIdentifier = "com.velqor.studio";
inline constexpr std::string_view kCredentialUser = "refresh-token";
// The entry beside it: the kept token's account (id and profile, as JSON).
inline constexpr std::string_view kProfileUser = "last-account";
inline constexpr std::string_view kLoginRequired = kLoginRequiredText;
inline constexpr std::string_view kSessionExpired = "세션이 만료되었습니다. 다시 로그인해 주세요.";
inline constexpr std::string_view kAccountChanged = kAccountChangedText;
// What back-end work answers while the account is known offline.
inline constexpr std::string_view kNeedsNetwork = "오프라인 상태입니다. 네트워크에 연결된 뒤 다시 시도해 주세요.";
// The sign-in calls get a finite time-out so a stalled back end cannot hold
// the refresh lock (and with it every authenticated call) forever.
inline constexpr std::chrono::seconds kSignInTimeout{30};

// The credential-store service name for an application identifier and a
// back-end base address.
std::string credential_service_name(std::string_view identifier, std::string_view base_url);

// A failure text or a value.
struct Failure {
  std::string text;
};
template <typename T>
class Result {
 public:
  Result() : v_(Failure{}) {}
  Result(T v) : v_(std::move(v)) {}
  Result(Failure f) : v_(std::move(f)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

// A refresh's outcome, with whether the back end was reached at all.
struct Refreshed {
  Result<std::string> token;
  // No answer, a server failure (5xx) or a success that is not a token
  // record (a portal between us and the back end): nothing was said about
  // the token. A 4xx is the back end's verdict.
  bool unreachable = false;
};

// The session's user, and whether it is the account known offline.
struct SessionView {
  std::optional<UserDto> user;
  bool offline = false;
};

class AuthService : public Accounts {
 public:
  using Clock = std::chrono::steady_clock;
  // The app finds it as the account source of every command too.
  using offers = Accounts;

  AuthService(asio::any_io_executor ex, std::shared_ptr<api::ApiClient> api, std::string identifier,
              std::shared_ptr<platform::CredentialStore> store);

  const api::ApiClient& api() const { return *api_; }
  const std::shared_ptr<api::ApiClient>& api_ptr() const { return api_; }
  const std::string& credential_service() const { return credential_service_; }

  awaitable<Result<std::string>> access_token();
  awaitable<Result<std::string>> access_token_for_account(std::optional<std::string> expected_user_id,
                                                          std::optional<std::string> expected_email);
  // Nothing when the signed-in user is the expected one, else the guard's text.
  awaitable<std::optional<std::string>> ensure_same_account(std::optional<std::string> expected_user_id,
                                                            std::optional<std::string> expected_email);
  awaitable<std::optional<std::string>> cached_access_token();
  awaitable<Result<std::string>> refresh_access_token();
  // The same refresh, telling an unreachable back end from a refusal. While
  // offline, a failure to reach it answers kNeedsNetwork, and callers that
  // waited behind such a failure take it without a request of their own.
  awaitable<Refreshed> try_refresh();
  awaitable<std::optional<std::string>> current_refresh_token();
  // A new signed-in session (a sign-in): nothing or the credential store's text.
  awaitable<std::optional<std::string>> save_auth_session(TokensDto tokens, std::optional<UserDto> user,
                                                          bool remember);
  awaitable<void> clear_auth_session();
  // Logout on this machine: the stored refresh token deleted and the session
  // cleared in one step, so no refresh can slip a token in between.
  awaitable<void> sign_out_locally();

  // Credential store, each a blocking task.
  awaitable<std::optional<std::string>> load_stored_refresh_token();
  awaitable<void> delete_stored_refresh_token();

  // Session snapshots.
  awaitable<std::optional<UserDto>> session_user();
  awaitable<SessionView> session_view();

  // The account of the kept refresh token, as last signed in or fetched;
  // nothing when none is kept or the entry is unreadable.
  awaitable<std::optional<UserDto>> remembered_user();
  // Makes the session that account, offline, when it is still of
  // `generation` and holds no user; false when there is no such account.
  awaitable<bool> start_offline(std::uint64_t generation);
  // Waits `d`, or less when the session came online, changed generation or
  // `nudge_reconnect` was called.
  awaitable<void> wait_reconnect(Clock::duration d);
  void nudge_reconnect();
  // The waits between attempts to reach the back end while offline.
  struct ReconnectDelays {
    Clock::duration first = std::chrono::seconds(5);
    Clock::duration most = std::chrono::minutes(5);
  };
  ReconnectDelays reconnect_delays() const { return delays_; }
  void set_reconnect_delays_for_tests(ReconnectDelays d) { delays_ = d; }
  awaitable<std::uint64_t> generation();
  // The generation now, without waiting for the session (what was given out
  // for one generation belongs to its account), and a call made at every
  // new generation, on the thread that started it: keep it short.
  std::uint64_t generation_now() const { return generation_seen_.load(); }
  // The account signed in now (its key once the user is known), without
  // waiting for the session.
  Account account() const override;
  // Whether `a` is still the session now: no sign-in, sign-out or refusal
  // since it was taken.
  bool is_current(const Account& a) const override { return generation_now() == a.generation; }
  awaitable<std::string> access_token_of(const Account& a) override;
  void on_new_generation(std::function<void(std::uint64_t)> fn) override;
  void on_known_account(std::function<void(const Account&)> fn) override;
  // Puts the user in place when the session is still of `generation`.
  awaitable<bool> set_user_if_generation(UserDto user, std::uint64_t generation);
  // Changes the held user's name (the account name change) in one hold of the
  // session, so a session write meanwhile is never put back; false when the
  // session is no longer of `generation` or holds no user.
  awaitable<bool> rename_user(std::string name, std::uint64_t generation);

  // Test hook: the monotonic clock the expiry rule reads.
  void set_clock_for_tests(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Session {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<UserDto> user;
    std::optional<Clock::time_point> access_expires_at;
    // The refresh token is kept in the store (and the profile beside it).
    bool remembered = false;
    // The user is the kept account, taken without the back end.
    bool offline = false;
  };

  awaitable<Result<std::string>> superseded_refresh();
  // One request to the refresh endpoint and what follows from its answer;
  // called with the refresh lock held.
  awaitable<Refreshed> refresh_with(std::string refresh_token, bool remember, std::uint64_t started_in);
  // The profile entry, each a blocking task; call with the store lock held.
  awaitable<void> write_profile(UserDto user);
  awaitable<void> delete_profile();
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Stores tokens (and the user when given) when the session is still of
  // `generation` (any generation when nullopt); a sign-in starts a new one.
  awaitable<std::optional<std::string>> commit(TokensDto tokens, std::optional<UserDto> user, bool remember,
                                               std::optional<std::uint64_t> generation, bool* stale);

  std::shared_ptr<api::ApiClient> api_;
  std::string credential_service_;
  std::shared_ptr<platform::CredentialStore> store_;
  AsyncMutex session_lock_;
  AsyncMutex refresh_lock_;
  // Orders credential-store changes with the session generation they belong to.
  AsyncMutex store_lock_;
  // A new generation: a sign-in, a sign-out, a session refused. Called with
  // the session held.
  void advance_generation();
  // The account of the session as it is now. Called with the session held.
  void publish_account();

  Session session_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> generation_seen_{0};
  mutable std::mutex account_m_;
  Account account_;
  std::mutex watchers_m_;
  std::vector<std::function<void(std::uint64_t)>> watchers_;
  std::vector<std::function<void(const Account&)>> known_watchers_;
  std::function<Clock::time_point()> now_;
  // Refresh attempts finished, and whether the last could not reach the back
  // end (written under the refresh lock).
  std::atomic<std::uint64_t> attempts_{0};
  bool last_unreachable_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> nudge_;
  ChannelTeardown& teardown_;
  ReconnectDelays delays_;
};

// A valid access token, or throws vq::Error with the service's failure text
// unchanged ("로그인이 필요합니다" when nobody is signed in).
awaitable<std::string> required_access_token(AuthService& auth);
// The same, for the account a command took when it began: kAccountChanged
// when another session began since (before or after the token was taken).
awaitable<std::string> required_access_token(AuthService& auth, const Account& account);
// Throws kAccountChanged unless `account` is still the session now.
void require_current(const AuthService& auth, const Account& account);

// The picture references made from now on belong to the session generation
// of the account signed in, and each new generation (a sign-in, a sign-out,
// a session refused) forgets those of the one before.
void tie_pictures_to_account(const std::shared_ptr<AuthService>& auth,
                             const std::shared_ptr<pictures::PictureService>& pictures);

}  // namespace vq::auth
