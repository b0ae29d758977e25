#include "transfer/artifact_read.hpp"

#include "api/send_mode.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_cache.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/read_turns.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/log.hpp"

namespace vq::transfer {

namespace {

// Whose a read is: the command's account. The cache keeps an artifact under
// that account's key and answers it to that account alone; while no account
// is known (a restored session whose user has not answered yet) the cache is
// neither read nor written. What a read fetched is stored only while its
// account is still signed in.
struct Reader {
  AccountHandle account;
  std::string token;

  std::optional<std::string> key(std::string_view entry) const {
    if (!account.known()) return std::nullopt;
    return account.file_name(entry);
  }
  bool current() const { return account.current(); }
};

// The id check, then the token: even an answer from the cache needs a
// signed-in user.
awaitable<Reader> open_artifact(Call& c, const std::string& artifact_id) {
  api::validate_project_id(artifact_id);
  const auto& account = c.account();
  auto token = co_await account.access_token();
  co_return Reader{account, std::move(token)};
}

// One read's turn: from before its cache is read until the bytes it answers
// are let go (the page has fetched them, or they were dropped), so what the
// reads hold together stays bounded wherever the bytes are.
using Turn = ReadTurns::Turn;

// The turns of the artifact reads of one app, made on first use.
awaitable<Turn> take_turn(App& app) {
  auto turns = app.try_state<ReadTurns>();
  if (!turns) {
    // A second one made at the same time is dropped: the first registered wins.
    app.manage(std::make_shared<ReadTurns>(app.executor()));
    turns = app.try_state<ReadTurns>();
  }
  co_return co_await turns->take();
}

// The answer's bytes, holding the turn until they go.
Bytes answer_holding(std::string bytes, Turn turn) {
  struct Held {
    Turn turn;
    std::string bytes;  // freed before the turn is given back
  };
  auto held = std::make_shared<Held>(Held{std::move(turn), std::move(bytes)});
  return Bytes(held, &held->bytes);
}

struct CacheRead {
  std::optional<std::string> bytes;
  bool too_large = false;
};

awaitable<CacheRead> cache_read(std::optional<std::string> key) {
  if (!key) co_return CacheRead{};
  auto read = [key = std::move(*key)] {
    CacheRead r;
    r.bytes = read_bundle_cache(key, &r.too_large);
    return r;
  };
  co_return co_await run_blocking(read);
}

// Waits for the write; the bytes stay the caller's (no copy).
awaitable<void> cache_write(const Reader& owner, const std::optional<std::string>& key, const std::string& bytes) {
  if (!key) co_return;
  auto write = [&owner, &key, &bytes] {
    if (owner.current()) write_bundle_cache(*key, bytes);
  };
  co_await run_blocking(write);
}

// The download under the read's turn, its failure kept as a value: the
// race with the turn's end below waits for the first to succeed.
struct Fetched {
  std::optional<api::DownloadedArtifact> artifact;
  std::exception_ptr failure;
};
awaitable<Fetched> download(const api::ApiClient& api, std::string token, const std::string& artifact_id,
                            Turn::Download d) {
  Fetched f;
  try {
    f.artifact = co_await api::download_send_mode_artifact(api, std::move(token), artifact_id, kMaxBundleBytes,
                                                           std::move(d.progress), std::move(d.gate));
  } catch (const api::DownloadTooLarge&) {
    f.failure = std::make_exception_ptr(Error(kBundleTooLarge));
  } catch (...) {
    f.failure = std::current_exception();
  }
  co_return f;
}

// The artifact's bytes from the cache, else downloaded and stored before
// they are answered. Neither read goes past the bundle bound: a larger
// artifact fails with kBundleTooLarge, and nothing is stored.
awaitable<std::string> artifact_bytes(const api::ApiClient& api, Reader& owner, const std::string& artifact_id,
                                      Turn& turn) {
  using namespace asio::experimental::awaitable_operators;
  const auto key = owner.key(artifact_id);
  auto hit = co_await cache_read(key);
  if (hit.too_large) throw Error(kBundleTooLarge);
  if (hit.bytes) co_return std::move(*hit.bytes);
  auto d = turn.download();
  auto ended = d.ended;
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto fetch = download(api, std::move(owner.token), artifact_id, std::move(d));
  auto cut = ended->wait();
  auto got = co_await (std::move(fetch) || std::move(cut));
  if (got.index() == 1) {
    // The wait also ends when the whole read is cancelled.
    if (!ended->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    throw Error(std::string(api::kDownloadStreamFailure) + kTooSlowForATurn);
  }
  auto& fetched = std::get<0>(got);
  if (fetched.failure) std::rethrow_exception(fetched.failure);
  co_await turn.downloaded();
  co_await cache_write(owner, key, fetched.artifact->bytes);
  co_return std::move(fetched.artifact->bytes);
}

}  // namespace

void register_artifact_read_commands(CommandTable& t) {
  t.async_bytes("workshare_artifact_bytes", [](Call& c) -> awaitable<Bytes> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto owner = co_await open_artifact(c, artifact_id);
    auto turn = co_await take_turn(c.app());
    auto bytes = co_await artifact_bytes(*api, owner, artifact_id, turn);
    co_return answer_holding(std::move(bytes), std::move(turn));
  });

  t.async_bytes("workshare_artifact_viewer", [](Call& c) -> awaitable<Bytes> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto owner = co_await open_artifact(c, artifact_id);
    auto turn = co_await take_turn(c.app());
    const auto envelope_key = owner.key(artifact_id + ".vc2");
    // An envelope past the bound is built anew, like a missing one.
    if (auto hit = co_await cache_read(envelope_key); hit.bytes)
      co_return answer_holding(std::move(*hit.bytes), std::move(turn));
    auto bytes = co_await artifact_bytes(*api, owner, artifact_id, turn);
    auto build = [bytes = std::move(bytes)]() mutable { return build_viewer_envelope(std::move(bytes)); };
    auto built = co_await run_blocking(build);
    if (!built.envelope) {
      log::line(kViewerFallbackLog + built.error);
      co_return answer_holding(std::move(built.input), std::move(turn));
    }
    // The bundle is gone by now: the envelope alone is held from here.
    co_await cache_write(owner, envelope_key, *built.envelope);
    co_return answer_holding(std::move(*built.envelope), std::move(turn));
  });

  // The text is answered as it is, held once, with the turn.
  t.async_text("workshare_artifact_json", [](Call& c) -> awaitable<Bytes> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto owner = co_await open_artifact(c, artifact_id);
    auto turn = co_await take_turn(c.app());
    auto bytes = co_await artifact_bytes(*api, owner, artifact_id, turn);
    auto decode = [bytes = std::move(bytes)]() mutable { return decode_bundle_text(std::move(bytes)); };
    co_return answer_holding(co_await run_blocking(decode), std::move(turn));
  });
}

}  // namespace vq::transfer
