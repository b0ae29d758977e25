#include "transfer/artifact_read.hpp"

#include <limits>

#include "api/send_mode.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_cache.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/read_turns.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/gzip.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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

// One read's place, a turn or room in the lane: from before its cache is
// read until the bytes it answers are let go (the page has fetched them, or
// they were dropped), so what the reads hold together stays bounded wherever
// the bytes are.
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

// The entry of `key`, held under the read's place: its size first, held
// (in the lane while it fits the read's share), then read no further.
awaitable<CacheRead> cache_read(const std::optional<std::string>& key, Turn& turn) {
  if (!key) co_return CacheRead{};
  auto size = co_await run_blocking([&key] { return bundle_cache_entry_size(*key); });
  if (!size) co_return CacheRead{};
  if (*size > kMaxBundleBytes) co_return CacheRead{std::nullopt, true};
  co_await turn.hold(*size);
  auto read = [&key](std::uint64_t bound) {
    CacheRead r;
    r.bytes = read_bundle_cache(*key, &r.too_large, bound);
    return r;
  };
  const std::uint64_t bound = turn.in_turn() ? kMaxBundleBytes : *size;
  auto r = co_await run_blocking([&] { return read(bound); });
  // Written anew, larger, since its size was taken: read in a turn.
  if (r.too_large && !turn.in_turn()) {
    co_await turn.need_turn();
    r = co_await run_blocking([&] { return read(kMaxBundleBytes); });
  }
  if (!r.bytes) co_await turn.hold(0);
  co_return r;
}

// Waits for the write; the bytes stay the caller's (no copy).
awaitable<void> cache_write(const Reader& owner, const std::optional<std::string>& key, const std::string& bytes) {
  if (!key) co_return;
  auto write = [&owner, &key, &bytes] {
    if (owner.current()) write_bundle_cache(*key, bytes);
  };
  co_await run_blocking(write);
}

// The refusal an artifact earned: kept with the account's entries in place
// of its bytes, and answered by every later read of it (an artifact never
// changes), without a download or an inflate.
std::optional<std::string> refusal_key(const Reader& owner, const std::string& artifact_id) {
  return owner.key(artifact_id + ".refused");
}
constexpr std::uint64_t kRefusalBytes = 4096;

awaitable<std::optional<std::string>> refusal_read(const Reader& owner, const std::string& artifact_id) {
  auto key = refusal_key(owner, artifact_id);
  if (!key) co_return std::nullopt;
  auto text = co_await run_blocking([&key] { return read_bundle_cache(*key, nullptr, kRefusalBytes); });
  // Only a text this file could have written.
  if (!text || text->empty() || !text::is_valid_utf8(*text)) co_return std::nullopt;
  co_return text;
}

awaitable<void> refusal_write(const Reader& owner, const std::string& artifact_id, const std::string& text) {
  auto key = refusal_key(owner, artifact_id);
  auto entry = owner.key(artifact_id);
  if (!key) co_return;
  co_await run_blocking([&] {
    if (!owner.current()) return;
    write_bundle_cache(*key, text);
    remove_bundle_cache(*entry);
  });
}

// What the cache keeps of an artifact, and every read answers: gzip bytes
// inflated once, here (so neither a later read nor the page inflates them
// again), other bytes as they came. A read in the lane inflates within its
// share, and in a turn when that is not room enough. Bytes that earn a
// refusal are refused from here on: the refusal is kept in their place.
awaitable<std::string> keep(const Reader& owner, const std::string& artifact_id, std::string bytes, Turn& turn) {
  if (gzip::has_magic(bytes)) {
    // The refusal is kept before it is answered (no wait inside a handler).
    std::optional<std::string> refusal;
    std::uint64_t room = co_await turn.room(bytes.size(), kMaxBundleBytes);
    auto inflate = [&bytes, &refusal, &room] {
      try {
        return inflate_artifact(bytes, static_cast<std::size_t>(room));
      } catch (const Error& e) {
        refusal = e.what();
        return InflatedArtifact{};
      }
    };
    auto inflated = co_await run_blocking(inflate);
    if (!refusal && inflated.past_room) {
      co_await turn.need_turn();
      room = kMaxBundleBytes;
      inflated = co_await run_blocking(inflate);
    }
    if (refusal) {
      co_await refusal_write(owner, artifact_id, *refusal);
      throw Error(*refusal);
    }
    std::string().swap(bytes);
    bytes = std::move(inflated.bytes);
  }
  co_await turn.hold(bytes.size());
  co_await cache_write(owner, owner.key(artifact_id), bytes);
  co_return bytes;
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

// The artifact's bytes as kept: from the cache, else downloaded and kept
// before they are answered. Neither read goes past the bundle bound: a
// larger artifact fails with kBundleTooLarge, and nothing is stored.
awaitable<std::string> artifact_bytes(const api::ApiClient& api, Reader& owner, const std::string& artifact_id,
                                      Turn& turn) {
  using namespace asio::experimental::awaitable_operators;
  const auto key = owner.key(artifact_id);
  auto hit = co_await cache_read(key, turn);
  if (hit.too_large) throw Error(kBundleTooLarge);
  if (hit.bytes) {
    // Kept compressed before entries were kept inflated: inflated once, now.
    if (gzip::has_magic(*hit.bytes)) co_return co_await keep(owner, artifact_id, std::move(*hit.bytes), turn);
    co_return std::move(*hit.bytes);
  }
  if (auto refused = co_await refusal_read(owner, artifact_id)) throw Error(*refused);
  std::optional<api::DownloadedArtifact> artifact;
  while (!artifact) {
    co_await turn.may_read();
    auto d = turn.download();
    auto ended = d.ended;
    auto again = d.again;
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    auto fetch = download(api, owner.token, artifact_id, std::move(d));
    auto cut = ended->wait();
    auto later = again->wait();
    auto got = co_await (std::move(fetch) || std::move(cut) || std::move(later));
    if (got.index() == 0) {
      auto& fetched = std::get<0>(got);
      if (fetched.failure) std::rethrow_exception(fetched.failure);
      artifact = std::move(fetched.artifact);
    } else if (got.index() == 1 ? !ended->cancelled() : !again->cancelled()) {
      // The waits also end when the whole read is cancelled.
      throw boost::system::system_error(asio::error::operation_aborted);
    } else if (got.index() == 1) {
      throw Error(std::string(api::kDownloadStreamFailure) + kTooSlowForATurn);
    } else {
      // Larger than the lane holds: asked again once it has a turn.
      co_await turn.hold(0);
      co_await turn.need_turn();
    }
  }
  co_await turn.downloaded();
  co_return co_await keep(owner, artifact_id, std::move(artifact->bytes), turn);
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
    if (auto hit = co_await cache_read(envelope_key, turn); hit.bytes)
      co_return answer_holding(std::move(*hit.bytes), std::move(turn));
    auto bytes = co_await artifact_bytes(*api, owner, artifact_id, turn);
    // The envelope is sized before it is made: one that does not fit the
    // read's room in the lane is made in a turn.
    const auto room = co_await turn.room(bytes.size(), std::numeric_limits<std::uint64_t>::max());
    auto build = [&bytes, room] { return build_viewer_envelope(std::move(bytes), room); };
    auto built = co_await run_blocking(build);
    if (built.past_room) {
      co_await turn.need_turn();
      built = co_await run_blocking([&built] { return build_viewer_envelope(std::move(built.input)); });
    }
    co_await turn.hold(built.envelope ? built.envelope->size() : built.input.size());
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
