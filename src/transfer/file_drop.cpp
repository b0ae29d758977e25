/*
 * Turns one dropped CAD file into a committed version of a project. Arguments, file type, content
 * and remaining storage are checked first, so a refusal there leaves no draft version behind. The
 * preview is prepared next because its status is written into the draft's metadata. Then come the
 * model, the draft version, the native file, the optional preview mesh and, last, the commit. The
 * native upload and the commit run through helpers that take the draft to withdraw, while a failed
 * mesh upload is only logged.
 */
#include "transfer/file_drop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "api/send_mode.hpp"
#include "auth/service.hpp"
#include "cad/bridge.hpp"
#include "runtime/runtime.hpp"
#include "transfer/file_drop_intake.hpp"
#include "transfer/file_drop_preview.hpp"
#include "transfer/publish_version.hpp"
#include "transfer/saved_file.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

// The first placeholder takes the file's size and the second the remaining bytes. The text is
// passed through fmt::runtime, so a changed placeholder is not checked at compile time.
constexpr const char* kQuotaShort = "프로젝트 저장 용량이 부족합니다: 필요 {} bytes, 남은 용량 {} bytes";
constexpr const char* kOpenFailed = "업로드 파일 열기 실패: ";
constexpr const char* kStatFailed = "업로드 파일 정보 읽기 실패: ";
constexpr const char* kOctetStream = "application/octet-stream";

// The arguments as they were sent, before any check. When both file_path and data_base64 are
// given, the path is used and the data is ignored.
struct DropArgs {
  std::string project_id;
  std::optional<std::string> model_id;
  std::string file_name;
  std::optional<std::string> file_path;
  std::optional<std::string> data_base64;
  std::optional<std::string> client_drop_id;
  std::optional<double> x, y;
};

DropArgs read_drop_args(const Call& c) {
  DropArgs a;
  a.project_id = c.text("projectId");
  a.model_id = c.opt_text("modelId");
  a.file_name = c.text("fileName");
  a.file_path = c.opt_text("filePath");
  a.data_base64 = c.opt_text("dataBase64");
  a.client_drop_id = c.opt_text("clientDropId");
  a.x = c.opt_number("x");
  a.y = c.opt_number("y");
  return a;
}

json::object drop_metadata(const std::string& local_node_id, const DropPreview& preview, const DropArgs& a,
                           const std::optional<std::string>& client_drop_id) {
  json::object m{{"localNodeId", local_node_id},
                 {"nodeKind", "received"},
                 {"fileDrop", true},
                 {"meshPreviewAvailable", preview.status == kPreviewReady},
                 {"previewStatus", preview.status},
                 {"position", node_position(a.x, a.y)}};
  // An id that was missing or rejected leaves the key out altogether; it is not written as null.
  if (client_drop_id) m["clientDropId"] = *client_drop_id;
  return m;
}

json::object drop_version_body(const std::string& model_id, const std::string& title, std::string_view platform,
                               json::object metadata, bool ready) {
  json::object body{{"modelId", model_id},
                    {"title", title},
                    {"sourcePlatform", platform},
                    {"draft", true},
                    {"metadata", std::move(metadata)}};
  // The transform block is present only with a ready preview. Source and target are the same
  // platform, so a "3dm" drop gets "rhino" twice and the type "rhino_file_drop".
  if (ready)
    body["transform"] = json::object{{"sourcePlatform", platform},
                                     {"targetPlatform", platform},
                                     {"transformType", std::string(platform) + "_file_drop"},
                                     {"transport", "mesh_bundle"},
                                     {"nativeAttempted", true},
                                     {"nativeSucceeded", true},
                                     {"status", "succeeded"}};
  return body;
}

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The size the checked file has now, read from the start.
std::uint64_t rewind_for_upload(std::FILE* f) {
  // The size below covers the whole file, so reading must begin at byte 0 wherever an earlier
  // reader left the stream.
  if (std::fseek(f, 0, SEEK_SET) != 0) throw Error(kOpenFailed + os_text(errno));
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) throw Error(kStatFailed + os_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

awaitable<json::value> run_file_drop(Call& c) {
  auto cad = c.state<cad::CadBridge>("cad");
  auto auth = c.state<auth::AuthService>("auth");
  auto api = c.state<api::ApiClient>("api");
  const auto a = read_drop_args(c);

  api::validate_project_id(a.project_id);
  if (a.model_id) api::validate_project_id(*a.model_id);
  const auto name = sanitize_file_name(a.file_name, kDropDefaultFileName);
  // The reference points into a static table, so it stays valid across every suspension below.
  const DropFormat& format = check_drop_extension(name);
  // Checking reads file information or decodes base64, so it goes through run_blocking. The lambda
  // borrows locals of this coroutine, which stay alive because the call is awaited right here.
  auto validate = [&a, &format] { return validate_dropped_file(format, a.file_path, a.data_base64); };
  const DroppedFile dropped = co_await run_blocking(validate);
  const auto title = drop_version_title(name);
  const auto upload_name = drop_upload_file_name(name);
  const std::string platform(format.platform);

  const auto token = co_await auth::required_access_token(*auth);
  auto quota = co_await api::fetch_project_storage_quota(*api, token, a.project_id);
  // A quota without a readable figure does not stop the drop. An exact fit passes: with 1000 bytes
  // remaining, a file of 1000 goes on and one of 1001 is refused.
  if (auto remaining = read_remaining_bytes(quota); remaining && *remaining < dropped.size)
    throw Error(fmt::format(fmt::runtime(kQuotaShort), dropped.size, *remaining));

  const auto local_node_id = crypto::uuid_v4();
  // An unusable client id is dropped without an error, so it can't fail the transfer.
  const auto client_drop_id = normalize_client_drop_id(a.client_drop_id);
  auto preview = co_await prepare_drop_preview(cad, format, dropped, local_node_id);
  const bool ready = preview.status == kPreviewReady;
  auto metadata = drop_metadata(local_node_id, preview, a, client_drop_id);

  const DraftTarget target{*api, token, a.project_id};
  json::value model_body = json::object{{"name", title}, {"sourcePlatform", platform}};
  const auto model_id = co_await ensure_send_mode_model(target, a.model_id, std::move(model_body));
  json::value version_body = drop_version_body(model_id, title, platform, std::move(metadata), ready);
  const auto version_id = co_await create_draft_version(target, std::move(version_body));

  // A disk file is streamed from the handle the check opened, while base64 content is uploaded
  // from the decoded bytes in memory. Both use the "native_sidecar" kind and the same failure
  // prefix.
  if (dropped.on_disk()) {
    auto upload = upload_native_file_streamed(target, version_id, dropped.file, platform, upload_name);
    co_await upload_or_withdraw(target, version_id, std::move(upload), kNativeUploadFailedPrefix);
  } else {
    ArtifactUpload upload{api::ArtifactSource{dropped.bytes, std::nullopt}, "native_sidecar", platform, upload_name,
                          kOctetStream};
    co_await upload_or_withdraw(target, version_id, std::move(upload), kNativeUploadFailedPrefix);
  }

  if (ready) {
    auto& bundle = *preview.mesh_bundle;
    // Moved into shared ownership so that the mesh isn't copied. Only the bytes are taken; the
    // bundle's file name and media type are still read below.
    auto bytes = std::make_shared<const std::string>(std::move(bundle.bytes));
    ArtifactUpload upload{api::ArtifactSource{std::move(bytes), std::nullopt}, "mesh_bundle", platform,
                          bundle.file_name, bundle.media_type};
    // The preview is optional: an exception from its upload becomes a log text, and the commit
    // below still follows with the native file in place.
    std::optional<std::string> skipped;
    try {
      co_await upload_artifact(target, version_id, std::move(upload));
    } catch (...) {
      skipped = current_exception_text();
    }
    if (skipped) log::f("[workshare] file drop mesh preview upload skipped: {}", *skipped);
  }
  co_return co_await commit_or_withdraw(target, version_id);
}

}  // namespace

// Length and characters are judged after trimming, so " a-1 " gives "a-1", while "a b" gives
// nothing because of the inner space.
std::optional<std::string> normalize_client_drop_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto t = text::trim(*id);
  if (t.empty() || t.size() > 128 || !ascii::is_id_text(t)) return std::nullopt;
  return std::string(t);
}

// Nothing means the figure is unknown, and the caller then skips the quota check. A missing key, a
// negative number and a fractional number all end that way; zero is a real value and refuses every
// non-empty file.
std::optional<std::uint64_t> read_remaining_bytes(const json::value& quota) {
  auto* o = quota.if_object();
  if (!o) return std::nullopt;
  auto* v = json::find(*o, "remainingBytes");
  if (!v) return std::nullopt;
  // Integers may be held as signed or unsigned, so both kinds are read; the sign is tested before
  // the cast, which would turn -1 into a huge quota.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (!v->is_string()) return std::nullopt;
  return decimal::parse_u64(json::view(v->get_string()));
}

awaitable<void> upload_native_file_streamed(const DraftTarget& t, std::string version_id,
                                            std::shared_ptr<std::FILE> file, std::string platform,
                                            std::string file_name) {
  // The lambda borrows the file parameter, so measuring must finish before the handle is moved
  // into the upload source below.
  auto measure = [&file] { return rewind_for_upload(file.get()); };
  const auto size = co_await run_blocking(measure);
  ArtifactUpload upload{api::ArtifactSource::opened(std::move(file), size), "native_sidecar", std::move(platform),
                        std::move(file_name), kOctetStream};
  co_await upload_artifact(t, version_id, std::move(upload));
}

void register_file_drop_commands(CommandTable& t) {
  t.async("workshare_file_drop", [](Call& c) -> awaitable<json::value> { co_return co_await run_file_drop(c); });
}

}  // namespace vq::transfer
