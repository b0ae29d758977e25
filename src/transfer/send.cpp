/*
 * Carries out one send: it checks the arguments, downloads an artifact, stages it on disk and asks
 * a CAD program over the bridge to import it, then handles earlier imports and records the new
 * ids. `run` sets the order and picks one of two routes, a native file passed on whole or a mesh
 * bundle split into chunks. Splitting, staging and clearing up go through `run_blocking` while the
 * coroutine waits. A failed import call is kept as data until the staging directory is released,
 * and only then thrown. Sends to one destination share a process-wide table of locks.
 */
#include "transfer/send.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>

#include "api/send_mode.hpp"
#include "app/db.hpp"
#include "auth/service.hpp"
#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "runtime/async.hpp"
#include "transfer/bundle_split.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/cad_args.hpp"
#include "transfer/chunk_import.hpp"
#include "transfer/native_transfer.hpp"
#include "transfer/send_targets.hpp"
#include "transfer/targets.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kProgressEvent = "workshare:send-progress";
constexpr const char* kUnknownStrategy = "지원하지 않는 전송 전략: ";
constexpr const char* kNoSidecar = "이 버전에는 네이티브 사이드카가 없습니다 — CAD에서 다시 내보내 주세요";
constexpr const char* kImportFailed = "CAD로 가져오기에 실패했습니다";
constexpr const char* kUnstableDocument = "[workshare] replace-previous skipped: destination document is not stable";
constexpr std::uint64_t kCapabilitiesTimeout = 60;
constexpr std::uint64_t kImportTimeout = 300;

struct SendArgs {
  std::string platform;
  std::optional<std::string> client_id;
  std::optional<std::string> transfer_id;
  TargetFields targets;
  std::string artifact_id;
  std::optional<std::string> sidecar_artifact_id;
  std::string strategy;
  std::string source_platform;
};

// Every argument read (types first, by the dispatcher's rules), then checked
// in the command's order.
SendArgs read_send_args(const Call& c) {
  auto platform = c.text("platform");
  auto client = c.opt_text("clientId");
  auto transfer = c.opt_text("transferId");
  auto layer = c.opt_text("targetLayer");
  auto tag = c.opt_text("targetTag");
  auto document_name = c.opt_text("targetDocumentName");
  auto document_path = c.opt_text("targetDocumentPath");
  auto artifact = c.text("artifactId");
  auto sidecar = c.opt_text("sidecarArtifactId");
  auto strategy = c.opt_text("strategy");
  auto source = c.opt_text("sourcePlatform");

  SendArgs a;
  if (!cad::parse_cad_platform(platform)) throw Error("unknown platform: " + platform);
  a.platform = platform;
  a.client_id = checked_identifier(client, cad::kInvalidClientId);
  a.transfer_id = checked_identifier(transfer, cad::kInvalidTransferId);
  a.targets = normalize_target_fields(layer, tag, document_name, document_path);
  api::validate_project_id(artifact);
  a.artifact_id = artifact;
  if (sidecar) api::validate_project_id(*sidecar);
  a.sidecar_artifact_id = sidecar;
  // A missing strategy means "add-copy"; an empty string is not missing and is refused below.
  a.strategy = strategy.value_or("add-copy");
  if (a.strategy != "add-copy" && a.strategy != "replace-previous") throw Error(kUnknownStrategy + a.strategy);
  a.source_platform = source.value_or("");
  return a;
}

// Without a transfer id nothing is emitted, since the id is what ties an event to its transfer.
void emit_send_progress(App& app, const std::optional<std::string>& transfer_id, std::string_view phase,
                        std::uint8_t percent) {
  if (!transfer_id) return;
  app.emit(kProgressEvent, json::object{{"transferId", *transfer_id}, {"phase", phase}, {"percent", percent}});
}

// Transfers to one destination (platform and send-target key) wait for each
// other, so that two replace-previous sends never read the same previous ids.
class DestinationLocks {
 public:
  // Owns one counted place in the table together with the permit. Moving clears the source's
  // `owner_`, so each successful `lock` is matched by one `leave`.
  class Held {
   public:
    Held() = default;
    Held(DestinationLocks* owner, std::string key, std::shared_ptr<AsyncMutex> m, Permit p)
        : owner_(owner), key_(std::move(key)), m_(std::move(m)), permit_(std::move(p)) {}
    Held(Held&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), m_(std::move(o.m_)),
          permit_(std::move(o.permit_)) {}
    Held& operator=(Held&& o) noexcept {
      // What was held before is let go first, so its entry is not left counted when the new one is
      // taken over.
      reset();
      owner_ = std::exchange(o.owner_, nullptr);
      key_ = std::move(o.key_);
      m_ = std::move(o.m_);
      permit_ = std::move(o.permit_);
      return *this;
    }
    ~Held() { reset(); }
    void reset() {
      // The order matters: the permit goes back while `m_` still keeps the mutex alive, then the
      // count drops, which may erase the table entry. A second call finds no owner and does
      // nothing.
      permit_.reset();
      if (owner_) owner_->leave(key_);
      owner_ = nullptr;
      m_.reset();
    }

   private:
    DestinationLocks* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<AsyncMutex> m_;
    Permit permit_;
  };

  awaitable<Held> lock(std::string key) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<AsyncMutex> m;
    {
      // The table's own mutex is confined to this block, so it is free again before the wait
      // below. Held across a suspension, it could block other sends or be unlocked on another
      // thread.
      std::lock_guard l(mutex_);
      auto& e = entries_[key];
      if (!e.mutex) e.mutex = std::make_shared<AsyncMutex>(executor);
      // Counted before waiting, so the entry cannot vanish under a waiter. With one holder and one
      // waiter the count is 2; the holder's `leave` makes it 1 and the entry stays, the waiter's
      // makes it 0 and erases it.
      ++e.users;
      m = e.mutex;
    }
    auto permit = co_await m->lock();
    co_return Held(this, std::move(key), std::move(m), std::move(permit));
  }

 private:
  void leave(const std::string& key) {
    std::lock_guard l(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
  }
  struct Entry {
    std::shared_ptr<AsyncMutex> mutex;
    std::size_t users = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// One table for the whole process, built on first use, so that sends started by separate commands
// meet on the same locks.
DestinationLocks& destination_locks() {
  static DestinationLocks locks;
  return locks;
}

// For calls with nothing to clear up afterwards: a failure is thrown on the spot.
json::value unwrap(cad::CadResult<json::value> r) {
  if (!r) throw Error(r.error().text);
  return std::move(*r);
}

// Only an object with `success` true passes. {"success":false,"error":"x"} throws "x"; a reply
// that is no object, or has no error text, gives the general message.
void require_success(const json::value& reply) {
  if (auto* o = reply.if_object()) {
    if (auto ok = json::get_bool(*o, "success"); ok && *ok) return;
    if (auto e = json::get_string(*o, "error")) throw Error(std::string(*e));
  }
  throw Error(kImportFailed);
}

// Closes the holds and removes the directory on the blocking pool.
awaitable<void> release_staging(StagingDirGuard guard) {
  auto job = [g = std::move(guard)]() mutable { g.release(); };
  co_await run_blocking(job);
}

// The import outcome: the reply, or the text the command ends with.
struct ImportOutcome {
  std::optional<json::value> reply;
  std::string error;
};

// Keeps a failure as data where `unwrap` would throw. The callers must first await the release of
// the staging directory, and C++ does not allow `co_await` inside a catch handler.
ImportOutcome outcome_of(cad::CadResult<json::value> r) {
  if (!r) return {std::nullopt, r.error().text};
  return {std::move(*r), {}};
}

json::value with_targets(json::object params, const TargetFields& targets) {
  write_cad_target_fields(targets, params);
  return params;
}

// The state of one send. Its coroutines reach these fields through `this`, so the object must stay
// in place until `run` has finished.
struct Transfer {
  AppPtr app;
  cad::CadBridgePtr bridge;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<StudioDb> db;
  SendArgs a;

  void progress(std::string_view phase, std::uint8_t percent) const {
    emit_send_progress(*app, a.transfer_id, phase, percent);
  }

  // The route's artifact, no larger than the bound of what it is: a mesh
  // bundle, or a native file.
  awaitable<api::DownloadedArtifact> download(std::string token, std::string artifact_id, bool mesh) const {
    struct Last {
      std::mutex m;
      std::optional<std::uint8_t> percent;
    };
    // The callback shares this record and has its own copies of the app pointer and transfer id,
    // so it does not lean on this coroutine's frame.
    auto last = std::make_shared<Last>();
    auto app_ptr = app;
    auto transfer_id = a.transfer_id;
    auto on_progress = [last, app_ptr, transfer_id](std::uint64_t received, std::optional<std::uint64_t> total) {
      const auto percent = download_percent(received, total);
      // The lock is kept through the emit, so events leave in the order in which their percentages
      // were recorded.
      std::lock_guard l(last->m);
      // Drops repeats: for a file of 1,000,000 bytes the value changes about every 22,222 bytes,
      // however small the pieces that arrive.
      if (last->percent == percent) return;
      last->percent = percent;
      emit_send_progress(*app_ptr, transfer_id, "downloading", percent);
    };
    try {
      co_return co_await api::download_send_mode_artifact(*api, std::move(token), std::move(artifact_id),
                                                          mesh ? kMaxBundleBytes : kMaxSidecarBytes,
                                                          std::move(on_progress));
    } catch (const api::DownloadTooLarge&) {
      // A bundle past the bound reads as the split's own refusal would.
      throw Error(mesh ? kSplitInputTooLarge : kSidecarTooLarge);
    }
  }

  // `root` and `body` are references used across suspensions, so the caller must keep both alive
  // until this ends; `run` does so by awaiting it.
  awaitable<json::value> import_native(const std::filesystem::path& root, const api::DownloadedArtifact& body) const {
    const std::string name = "payload." + std::string(native_sidecar_file_name(a.source_platform));
    auto stage = [&root, &name, &body] { return stage_transfer_file(root, name, body.bytes); };
    auto staged = co_await run_blocking(stage);
    json::value params = with_targets(json::object{{"nativeSidecarFilePath", staged.paths.front()}}, a.targets);
    progress("importing", 70);
    auto r = outcome_of(co_await cad::execute_cad_tool(bridge, a.platform, a.client_id,
                                                       std::string("import-native-sidecar"), params, kImportTimeout));
    // The CAD side was given a path and not the bytes, so the directory may go only after its
    // reply is in. The release comes before the throw so that a failed import is cleared up as
    // well.
    co_await release_staging(std::move(staged.guard));
    if (!r.reply) throw Error(r.error);
    co_return std::move(*r.reply);
  }

  // Takes the artifact by value so that it can free the bytes midway. The staged paths decide the
  // later work: one call for a single file, one call for a batch, or one call per chunk.
  awaitable<json::value> import_mesh(const std::filesystem::path& root, api::DownloadedArtifact body) const {
    progress("staging", 58);
    auto split = [&body] { return split_bundle_for_import(body.file_name, body.bytes); };
    auto chunks = co_await run_blocking(split);
    // The chunks must own their text, because the bundle's memory is given back here, before
    // staging.
    body.bytes = std::string();
    // The limits are checked before anything is written to disk. The import mode is also chosen
    // before staging, since `chunks` is moved away there and later counts come from
    // `staged.paths`.
    check_chunk_limits(chunks);
    const auto mode = choose_chunk_import_mode(a.platform, chunks.size(), a.targets.document_path);
    auto stage = [&root, &chunks] { return stage_transfer_chunks(root, std::move(chunks)); };
    auto staged = co_await run_blocking(stage);

    // Each branch fills either the reply or the error.
    ImportOutcome r;
    if (mode == ChunkImportMode::Single) {
      json::value params = with_targets(build_single_bundle_params(staged.paths.front()), a.targets);
      progress("importing", 70);
      r = outcome_of(co_await cad::execute_cad_tool(bridge, a.platform, a.client_id, std::string("import-mesh-bundle"),
                                                    params, kImportTimeout));
    } else if (mode == ChunkImportMode::AtomicBatch) {
      // A batch that cannot be built leaves this empty and its message in `r.error`. The CAD call
      // is then skipped, but the release below still runs.
      std::optional<json::value> params;
      try {
        params = with_targets(build_atomic_bundle_batch(staged.paths), a.targets);
      } catch (const Error& e) {
        r.error = e.what();
      }
      if (params) {
        progress("importing", 70);
        r = outcome_of(co_await cad::execute_cad_tool(bridge, a.platform, a.client_id,
                                                      std::string("import-mesh-bundle"), *params, kImportTimeout));
      }
    } else {
      const std::size_t n = staged.paths.size();
      PerChunkImport chunked(a.platform, n);
      for (std::size_t i = 0; i < n; ++i) {
        // Whole-number steps from 60 upwards: four chunks report 60, 68, 77 and 86. Since `i`
        // stays below `n`, the value stays below 95.
        progress("importing", static_cast<std::uint8_t>(60 + 35 * i / n));
        json::value params = with_targets(build_single_bundle_params(staged.paths[i]), a.targets);
        auto outcome = co_await cad::execute_cad_tool(bridge, a.platform, a.client_id,
                                                      std::string("import-mesh-bundle"), params, kImportTimeout);
        // A false result ends the loop, so the remaining chunks are not sent. If a failure was
        // recorded, the text that `compensate` returns becomes the command's error.
        if (!chunked.record(outcome)) break;
      }
      if (chunked.failure())
        r.error = co_await chunked.compensate(bridge, a.client_id, a.targets.document_name, a.targets.document_path);
      else
        r.reply = chunked.merged_reply();
    }
    co_await release_staging(std::move(staged.guard));
    if (!r.reply) throw Error(r.error);
    co_return std::move(*r.reply);
  }

  // The ids are stored as JSON text under platform and key, where a later replace-previous send
  // looks them up.
  awaitable<void> store_record(const std::string& key, const json::array& ids) const {
    auto store = store_send_targets(*db, a.platform, key, json::write(json::value(ids)), time::now_utc_text());
    co_await std::move(store);
  }

  // A replace-previous send with a key holds its destination from before the old ids are read
  // until the new ones are stored, so a second such send waits and then reads the ids this one
  // left. If a step throws, `destination` frees the lock as it goes out of scope.
  awaitable<json::value> run() const {
    const auto key = send_target_key(a.artifact_id, a.client_id, a.targets.document_name, a.targets.document_path);
    const bool replace = a.strategy == "replace-previous";
    DestinationLocks::Held destination;
    std::optional<json::array> previous;
    if (replace) {
      // Without a key there is nothing to lock or look up, so `previous` stays empty and the check
      // below decides with that.
      if (!key) {
        log::line(kUnstableDocument);
      } else {
        // The line break keeps the parts apart, so platform "ab" with key "c" differs from "a"
        // with "bc". The lock taken before recording must build the same string, or the two would
        // not exclude each other.
        destination = co_await destination_locks().lock(a.platform + '\n' + *key);
        auto stored = co_await load_send_targets(*db, a.platform, *key);
        previous = parse_previous_target_ids(stored);
      }
    }
    // Runs before the token and the download, so a refused replacement costs no transfer.
    check_replace_target(a.strategy, a.platform, previous, a.targets.document_path);
    progress("preparing", 5);

    auto token = co_await auth->access_token();
    if (!token.ok()) throw Error(token.error());

    const auto native = choose_native_route(a.sidecar_artifact_id, a.source_platform, a.platform);
    // The destination program is asked for its capabilities before the download, so an unfit one
    // is refused before any bytes are fetched.
    if (native && a.source_platform == a.platform && is_dwg_family(a.platform)) {
      json::value no_params = json::object();
      auto probe = unwrap(co_await cad::execute_cad_tool(bridge, a.platform, a.client_id,
                                                         std::string("get-capabilities"), no_params,
                                                         kCapabilitiesTimeout));
      require_native_transfer_integrity(a.source_platform, a.platform, probe);
    }
    const auto root = workshare_staging_root();
    // Past this line the mesh route is taken only when source and destination platforms differ.
    if (!native && a.source_platform == a.platform) throw Error(kNoSidecar);
    auto body = co_await download(std::move(token.value()), native ? *native : a.artifact_id, !native);

    // One co_await per statement: GCC 12 mishandles a co_await inside a conditional expression.
    json::value reply;
    if (native)
      reply = co_await import_native(root, body);
    else
      reply = co_await import_mesh(root, std::move(body));
    // The call can go through while the reply reports a failure. Both this and the native count
    // check must pass before the cleanup, or earlier objects could be replaced on the strength of
    // a failed import.
    require_success(reply);
    if (native) verify_native_import_count(a.source_platform, a.platform, reply);

    auto cleanup = co_await replace_previous_cleanup(bridge, a.strategy, a.platform, a.client_id, reply, previous,
                                                     a.targets.document_name, a.targets.document_path);
    if (cleanup.ids_to_record && key) {
      // An add-copy send takes the lock only now, for the store. A replace send with a key already
      // holds it, and asking again would wait on its own permit.
      if (!replace) destination = co_await destination_locks().lock(a.platform + '\n' + *key);
      co_await store_record(*key, *cleanup.ids_to_record);
    }
    // Lets the next send go ahead before the result is reported; does nothing if no lock was
    // taken.
    destination.reset();
    // Thrown only after the new ids are stored, so the record covers the import even when
    // replacing the old one failed.
    if (cleanup.replace_error) throw Error(*cleanup.replace_error);
    progress("complete", 100);
    co_return reply;
  }
};

}  // namespace

// Maps the download onto 10 to 55, below the 58 reported for staging, so the bar does not step
// back. 50 of 200 bytes give 50 * 45 / 200 = 11, hence 21. With an unknown or zero total it stays
// at 30.
std::uint8_t download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return 30;
  std::uint64_t scaled = 0;
  // If the product does not fit in 64 bits, the largest 64-bit value stands in for it. The cap
  // below also covers more bytes than announced: 300 of 200 give 67, cut to 45, hence 55.
  const std::uint64_t p = __builtin_mul_overflow(received, std::uint64_t{45}, &scaled)
                              ? std::numeric_limits<std::uint64_t>::max() / *total
                              : scaled / *total;
  return static_cast<std::uint8_t>(10 + std::min<std::uint64_t>(p, 45));
}

void register_transfer_commands(CommandTable& t) {
  t.async("workshare_send", [](Call& c) -> awaitable<json::value> {
    // A local of this coroutine, so it lives until `run` has finished. The braces are evaluated
    // from left to right, so the services are fetched before the arguments are read and checked.
    Transfer transfer{c.app_ptr(),
                      c.state<cad::CadBridge>("cad"),
                      c.state<auth::AuthService>("auth"),
                      c.state<api::ApiClient>("api"),
                      c.state<StudioDb>("db"),
                      read_send_args(c)};
    co_return co_await transfer.run();
  });
}

}  // namespace vq::transfer
