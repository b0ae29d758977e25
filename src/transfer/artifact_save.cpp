/*
 * Saves data to a file the user picks, either an export passed in as base64 or an artifact
 * streamed from the server. An export is decoded off the runtime and handed to the save dialog as
 * one block of bytes. A download asks for the path first, then for the token, and its HTTP
 * callbacks fill one shared state that stages the body. Only a transfer that passed every check is
 * committed to the chosen path; on failure the staged file is discarded and the error goes to the
 * caller as text. Progress events go out along the way.
 */
#include "transfer/artifact_save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "api/send_mode.hpp"
#include "auth/service.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/file_drop_intake.hpp"
#include "transfer/saved_file.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/staged_file.hpp"
#include "util/text.hpp"

namespace vq::transfer {

// A dropped file is uploaded as a native file: what went up comes back down.
static_assert(kMaxSidecarBytes >= kDropMaxPathBytes);

namespace {

constexpr const char* kDefaultExportName = "export.png";
constexpr const char* kDefaultSidecarName = "sidecar.dat";
constexpr const char* kExportTooLarge = "내보내기 데이터가 너무 큽니다";
constexpr const char* kExportDecodeFailed = "내보내기 데이터 디코드 실패: ";
constexpr const char* kExportEmpty = "내보내기 데이터가 비어 있습니다";
constexpr const char* kDownloadFailed = "다운로드 실패: ";
constexpr const char* kStreamFailed = "다운로드 스트림 오류: ";
constexpr std::chrono::seconds kDownloadTimeout{600};
constexpr std::uint64_t kStepBytes = 1'048'576;

// Clamps on overflow, since a wrapped product would make the progress fall back to a small number.
std::uint64_t saturating_times_100(std::uint64_t r) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(r, std::uint64_t{100}, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::string save_failure(const fs::WriteError& e) { return std::string(kSaveFailedPrefix) + std::strerror(e.code()); }

// What the transfer thread fills while the body arrives: the body goes
// straight into a temporary file beside the chosen path, so a large file
// never sits in memory and a failed download leaves nothing behind.
struct Receive {
  AppPtr app;
  std::string artifact_id;
  std::filesystem::path target;
  std::optional<std::uint64_t> total;
  // Empty until the first piece, so that piece is reported even at step 0.
  std::optional<std::uint64_t> last_step;
  std::uint64_t received = 0;
  std::unique_ptr<fs::StagedFile> file;
  // Set when the disk, not the network, ended the transfer; the callbacks answer false and leave
  // the text here for `download_to` to throw.
  std::optional<std::string> write_error;

  // Decides on the response head whether the body is wanted. The staged file is made only after a
  // 2xx status, so an HTTP error page is not written to disk.
  bool accept(long status, const api::Headers& headers) {
    if (status < 200 || status > 299) return false;  // the body is not read
    total = api::declared_body_length(headers);
    try {
      // A new file is 0644; a replaced one keeps its permission bits.
      file = std::make_unique<fs::StagedFile>(target, 0644, true);
    } catch (const fs::WriteError& e) {
      write_error = save_failure(e);
      return false;
    }
    return true;
  }

  bool take(std::string_view piece) {
    try {
      file->append(piece);
    } catch (const fs::WriteError& e) {
      write_error = save_failure(e);
      return false;
    }
    received += piece.size();
    // Limits events to one per change of step: whole percents when a length was declared, whole
    // MiB otherwise. With 250 of 1000 bytes the step is 25; with no length, 3,500,000 bytes give
    // step 3. A declared length of 0 also counts in MiB, which avoids a division by zero.
    const std::uint64_t step =
        total && *total ? saturating_times_100(received) / *total : received / kStepBytes;
    if (step != last_step) {
      last_step = step;
      emit_download_progress(*app, artifact_id, received, total.has_value(), total.value_or(0));
    }
    return true;
  }

  // The file is missing when the transfer failed before a 2xx head arrived or when staging itself
  // failed.
  void drop() {
    if (file) file->discard();
  }
};

// The body saved at the chosen path; the text of the first failure otherwise.
awaitable<SavedFile> download_to(const api::ApiClient& api, std::string token, std::shared_ptr<Receive> state) {
  api::HttpRequest req;
  req.url = api.url("/send-mode/artifacts/" + state->artifact_id + "/download");
  req.bearer = std::move(token);
  req.timeout = kDownloadTimeout;
  req.stall_after = api.transfer_stall;
  // Both callbacks share ownership of the state, so it lives as long as the request holds them.
  req.accept_head = [state](long status, const api::Headers& headers) { return state->accept(status, headers); };
  req.on_chunk = [state](std::string_view piece) { return state->take(piece); };
  // A native file's bound: what passes it is neither read nor written.
  req.max_body = std::min<std::uint64_t>(kMaxSidecarBytes, api.saved_download_bound);
  auto r = co_await api.http->send(std::move(req));
  const long status = r.response.status;
  // The order of these checks picks the message: a refused head or a failed write also cuts the
  // transfer short, so the status, the size bound and the disk error are looked at before the
  // general stream error.
  if (!r.got_head) throw Error(kDownloadFailed + r.error);
  if (status < 200 || status > 299) throw Error(fmt::format("아티팩트 다운로드 실패 (HTTP {})", status));
  if (r.too_large) throw Error(kSidecarTooLarge);
  if (state->write_error) throw Error(*state->write_error);
  if (!r.ok()) throw Error(kStreamFailed + r.error);
  if (!state->file) throw Error(std::string(kStreamFailed) + "no answer body");
  // The commit does file work, so it runs on the blocking pool, and its write error becomes the
  // same text as a failed append.
  auto commit = [state] {
    try {
      state->file->commit();
    } catch (const fs::WriteError& e) {
      throw Error(save_failure(e));
    }
    return text::lossy_utf8(state->target.string());
  };
  auto saved = co_await run_blocking(commit);
  co_return SavedFile{std::move(saved), state->file->size()};
}

awaitable<json::value> sidecar_download(AppPtr app, std::shared_ptr<auth::AuthService> auth,
                                        std::shared_ptr<api::ApiClient> api, std::string artifact_id,
                                        std::string file_name) {
  // The id becomes part of the request path, so it is checked before anything else happens.
  api::validate_project_id(artifact_id);
  // A cancelled dialog answers null before a token or a request is spent.
  auto path = co_await show_save_dialog(*app, sanitize_file_name(file_name, kDefaultSidecarName));
  if (!path) co_return nullptr;
  auto token = co_await auth::required_access_token(*auth);
  auto state = std::make_shared<Receive>();
  state->app = app;
  state->artifact_id = artifact_id;
  state->target = *path;
  std::optional<SavedFile> saved;
  // Any exception is reduced to its text, so the caller gets an `Error` whatever failed, after the
  // staged file is gone.
  std::optional<std::string> failure;
  try {
    saved = co_await download_to(*api, std::move(token), state);
  } catch (...) {
    failure = current_exception_text();
  }
  if (failure) {
    state->drop();
    throw Error(*failure);
  }
  // The closing event gives the saved size as the total, so a download without a declared length
  // also ends at 100 percent. The floor of 1 keeps the percent a number for an empty file: 0 of 1
  // gives 0, where a total of 0 would give null.
  const std::uint64_t n = saved->bytes;
  emit_download_progress(*app, artifact_id, n, true, std::max<std::uint64_t>(n, 1));
  co_return saved->to_json();
}

}  // namespace

// No percent exists for an unknown or zero total. 512 of 2048 gives 25, and receiving more than
// was declared stays at 100.
std::optional<std::uint64_t> download_progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  return std::min<std::uint64_t>(100, saturating_times_100(received) / *total);
}

// An unknown total gives null for both `totalBytes` and `percent`; a total of 0 is kept as 0 with
// a null percent.
json::value download_progress(std::string_view artifact_id, std::uint64_t received,
                              std::optional<std::uint64_t> total) {
  json::value total_json = nullptr, percent_json = nullptr;
  if (total) total_json = *total;
  if (auto p = download_progress_percent(received, total)) percent_json = *p;
  return json::object{{"artifactId", artifact_id},
                      {"receivedBytes", received},
                      {"totalBytes", std::move(total_json)},
                      {"percent", std::move(percent_json)}};
}

// Progress is only informative, so a failed emit is swallowed and cannot break the transfer that
// calls this. `total` is ignored unless `total_known` is set.
void emit_download_progress(App& app, std::string_view artifact_id, std::uint64_t received, bool total_known,
                            std::uint64_t total) {
  try {
    app.emit(kDownloadProgressEvent,
             download_progress(artifact_id, received, total_known ? std::optional(total) : std::nullopt));
  } catch (...) {
  }
}

// The bound applies to the base64 text, before decoding allocates anything. Input that decodes to
// no bytes is refused, so no empty export is saved.
std::string decode_export_data(std::string_view base64_text) {
  if (base64_text.size() > kMaxExportBase64) throw Error(kExportTooLarge);
  std::string fault;
  auto bytes = base64::decode_checked(base64_text, &fault);
  if (!bytes) throw Error(kExportDecodeFailed + fault);
  if (bytes->empty()) throw Error(kExportEmpty);
  return std::move(*bytes);
}

void register_artifact_save_commands(CommandTable& t) {
  t.async("workshare_export_save", [](Call& c) -> awaitable<json::value> {
    auto file_name = c.text("fileName");
    auto data = c.text("dataBase64");
    auto app = c.app_ptr();
    auto name = sanitize_file_name(file_name, kDefaultExportName);
    // Up to 70 MB of text: decoded off the runtime.
    auto decode = [data = std::move(data)] { return decode_export_data(data); };
    auto bytes = co_await run_blocking(decode);
    auto saved = co_await save_bytes_with_dialog(*app, std::move(name), std::move(bytes));
    // Null tells the page that nothing was saved because no path was chosen.
    co_return saved ? saved->to_json() : json::value(nullptr);
  });

  t.async("workshare_sidecar_download", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    auto artifact_id = c.text("artifactId");
    auto file_name = c.text("fileName");
    co_return co_await sidecar_download(c.app_ptr(), std::move(auth), std::move(api), std::move(artifact_id),
                                        std::move(file_name));
  });
}

}  // namespace vq::transfer
