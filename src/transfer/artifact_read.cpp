#include "transfer/artifact_read.hpp"

#include "api/send_mode.hpp"
#include "auth/service.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_cache.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/log.hpp"

namespace vq::transfer {

namespace {

// The id check, then the token: even an answer from the cache needs a
// signed-in user.
awaitable<std::string> open_artifact(Call& c, const std::string& artifact_id) {
  api::validate_project_id(artifact_id);
  auto auth = c.state<auth::AuthService>("auth");
  co_return co_await auth::required_access_token(*auth);
}

awaitable<std::optional<std::string>> cache_read(std::string key, std::optional<std::size_t> max_bytes = std::nullopt) {
  auto read = [key = std::move(key), max_bytes] { return read_bundle_cache(key, max_bytes); };
  co_return co_await run_blocking(read);
}

// Waits for the write; the bytes stay the caller's (no copy).
awaitable<void> cache_write(const std::string& key, const std::string& bytes) {
  auto write = [&key, &bytes] { write_bundle_cache(key, bytes); };
  co_await run_blocking(write);
}

// The artifact's bytes from the cache, else downloaded and stored before
// they are answered. With a limit, neither read goes past it: more than
// `max_bytes` fails with `too_large`, and nothing is stored.
awaitable<std::string> artifact_bytes(const api::ApiClient& api, std::string token, const std::string& artifact_id,
                                      std::optional<std::size_t> max_bytes = std::nullopt,
                                      const char* too_large = nullptr) {
  if (auto hit = co_await cache_read(artifact_id, max_bytes)) {
    if (max_bytes && hit->size() > *max_bytes) throw Error(too_large);
    co_return std::move(*hit);
  }
  api::DownloadOptions options;
  options.max_bytes = max_bytes.value_or(0);
  std::optional<api::DownloadedArtifact> downloaded;
  try {
    downloaded = co_await api::download_send_mode_artifact(api, std::move(token), artifact_id, std::move(options));
  } catch (const api::DownloadTooLarge&) {
  }
  if (!downloaded) throw Error(too_large);
  co_await cache_write(artifact_id, downloaded->bytes);
  co_return std::move(downloaded->bytes);
}

}  // namespace

void register_artifact_read_commands(CommandTable& t) {
  t.async_bytes("workshare_artifact_bytes", [](Call& c) -> awaitable<std::string> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto token = co_await open_artifact(c, artifact_id);
    co_return co_await artifact_bytes(*api, std::move(token), artifact_id);
  });

  t.async_bytes("workshare_artifact_viewer", [](Call& c) -> awaitable<std::string> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto token = co_await open_artifact(c, artifact_id);
    const std::string envelope_key = artifact_id + ".vc2";
    if (auto hit = co_await cache_read(envelope_key)) co_return std::move(*hit);
    auto bytes = co_await artifact_bytes(*api, std::move(token), artifact_id);
    auto build = [bytes = std::move(bytes)]() mutable { return build_viewer_envelope(std::move(bytes)); };
    auto built = co_await run_blocking(build);
    if (!built.envelope) {
      log::line(kViewerFallbackLog + built.error);
      co_return std::move(built.input);
    }
    co_await cache_write(envelope_key, *built.envelope);
    co_return std::move(*built.envelope);
  });

  t.async("workshare_artifact_json", [](Call& c) -> awaitable<json::value> {
    auto artifact_id = c.text("artifactId");
    auto api = c.state<api::ApiClient>("api");
    auto token = co_await open_artifact(c, artifact_id);
    // The text has a limit: the bytes stop there, in the cache and on the wire.
    auto bytes = co_await artifact_bytes(*api, std::move(token), artifact_id, kMaxBundleBytes, kBundleTooLarge);
    auto decode = [bytes = std::move(bytes)]() mutable { return decode_bundle_text(std::move(bytes)); };
    co_return json::value(co_await run_blocking(decode));
  });
}

}  // namespace vq::transfer
