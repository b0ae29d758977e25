/*
 * Turns a staged or freshly exported CAD selection into a committed project version.
 * receive_publish checks the arguments, announces the start and hands over to publish_received,
 * which carries the bundle through memory: read, attach objects, pack, upload. The file work comes
 * before the access token and the server calls, so an unreadable staged set fails before a draft
 * version is created. One id ties the steps together: it names the staged files, the sidecar
 * upload and the version's localNodeId. Errors travel back to receive_publish, which removes only
 * a set exported by the same call.
 */
#include "transfer/receive_publish.hpp"

#include <cmath>

#include "api/send_mode.hpp"
#include "auth/service.hpp"
#include "cad/platform.hpp"
#include "runtime/async.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/bundle_upload.hpp"
#include "transfer/cad_args.hpp"
#include "transfer/publish_version.hpp"
#include "transfer/receive.hpp"
#include "transfer/semantic_objects.hpp"
#include "transfer/versions.hpp"
#include "util/crypto.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kBadCoordinate = "좌표 값이 올바르지 않습니다";

struct ReceiveArgs {
  std::string platform;
  std::optional<std::string> client_id;
  std::optional<std::string> transfer_id;
  std::string project_id;
  std::optional<std::string> model_id;
  std::string title;
  std::optional<double> x, y;
  std::optional<std::string> preparation_id;
  std::optional<json::value> semantic_objects;
};

// An absent value stays absent, but a present one must be a finite number: 12 comes back as 12.0,
// while the string "12" throws kBadCoordinate.
std::optional<double> coordinate(const std::optional<json::value>& v) {
  if (!v) return std::nullopt;
  if (!v->is_number()) throw Error(kBadCoordinate);
  const double d = v->to_number<double>();
  if (!std::isfinite(d)) throw Error(kBadCoordinate);
  return d;
}

// Every argument read and checked, in the command's order, before any event.
ReceiveArgs read_receive_args(const Call& c) {
  auto platform = c.text("platform");
  auto client = c.opt_text("clientId");
  auto transfer = c.opt_text("transferId");
  auto project = c.text("projectId");
  auto model = c.opt_text("modelId");
  auto title = c.opt_text("title");
  auto x = c.opt_any("x");
  auto y = c.opt_any("y");
  ReceiveArgs a;
  // The id is checked later, when prepared_transfer_paths builds file names from it; the objects
  // go to attach_semantic_objects as given.
  a.preparation_id = c.opt_text("preparationId");
  a.semantic_objects = c.opt_any("semanticObjects");

  if (!cad::parse_cad_platform(platform)) throw Error("unknown platform: " + platform);
  a.platform = platform;
  a.client_id = checked_identifier(client, cad::kInvalidClientId);
  a.transfer_id = checked_identifier(transfer, cad::kInvalidTransferId);
  api::validate_project_id(project);
  a.project_id = project;
  if (model) api::validate_project_id(*model);
  a.model_id = model;
  a.x = coordinate(x);
  a.y = coordinate(y);
  auto normalized = normalize_version_title(title);
  // A title that is missing or normalizes to empty falls back to the platform, so "revit" becomes
  // "revit 내보내기". The result names both the version and the model body.
  a.title = normalized && !normalized->empty() ? *normalized : a.platform + " 내보내기";
  return a;
}

// Describes the version as a draft, since its files are uploaded only after it exists and the
// commit comes last. Source and target platform are the same value because a received selection is
// not converted to another platform here.
json::object version_body(const ReceiveArgs& a, const std::string& model_id, const std::string& local_node_id) {
  json::object metadata;
  metadata["localNodeId"] = local_node_id;
  metadata["nodeKind"] = "received";
  metadata["position"] = node_position(a.x, a.y);
  json::object transform;
  transform["sourcePlatform"] = a.platform;
  transform["targetPlatform"] = a.platform;
  transform["transformType"] = a.platform + "_receive";
  transform["transport"] = "mesh_bundle";
  transform["nativeAttempted"] = false;
  transform["nativeSucceeded"] = false;
  transform["status"] = "succeeded";
  json::object body;
  body["modelId"] = model_id;
  body["title"] = a.title;
  body["sourcePlatform"] = a.platform;
  body["draft"] = true;
  body["metadata"] = std::move(metadata);
  body["transform"] = std::move(transform);
  return body;
}

// Owning pointers, held in receive_publish's frame while publish_received works through a
// reference to them.
struct ReceiveStates {
  std::shared_ptr<cad::CadBridge> bridge;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<api::ApiClient> api;
  AppPtr app;
};

// The publish itself. Without a preparation the export's set is named in
// `own` before the plug-in is asked, so the caller can remove it on failure.
awaitable<json::value> publish_received(const ReceiveArgs& a, const ReceiveStates& s,
                                        std::optional<PreparedPaths>& own) {
  auto bridge = s.bridge;
  auto auth = s.auth;
  auto api = s.api;
  auto app = s.app;
  auto progress = [&](std::string_view phase, int percent) { emit_receive_progress(*app, a.transfer_id, phase, percent); };

  std::string local_node_id;
  PreparedPaths paths;
  std::string bundle;
  if (!a.preparation_id) {
    // A fresh id plays the part of a preparation id, so both branches leave the same three things
    // behind: local_node_id, paths and bundle.
    local_node_id = crypto::uuid_v4();
    progress("exporting", 25);
    own = prepared_transfer_paths(a.platform, local_node_id);
    auto exported = co_await request_cad_mesh_export(bridge, a.platform, local_node_id, a.client_id);
    bundle = std::move(exported.bundle);
    paths = {exported.bundle_path, exported.sidecar_path};
  } else {
    local_node_id = *a.preparation_id;
    paths = prepared_transfer_paths(a.platform, local_node_id);
    // This job and the ones below capture locals by reference, so each must be awaited before
    // those locals are used again or go out of scope.
    auto read = [&paths] { return read_prepared_bundle(paths.bundle); };
    bundle = co_await run_blocking(read);
  }

  // The bundle is moved into the job and replaced by its result, which avoids a second copy of a
  // large text; between the two it holds nothing usable.
  auto attach = [&bundle, &a] { return attach_semantic_objects(std::move(bundle), a.semantic_objects); };
  bundle = co_await run_blocking(attach);
  auto pack = [&bundle] { return build_bundle_upload_body(std::move(bundle)); };
  auto upload_body = co_await run_blocking(pack);
  const std::string native_name(native_sidecar_file_name(a.platform));
  // Read before any server call: a sidecar missing without its marker throws here, while no draft
  // exists yet. An empty optional means the marker was found.
  auto read_sidecar = [&paths, &native_name] { return read_prepared_sidecar(paths.sidecar, native_name); };
  auto sidecar = co_await run_blocking(read_sidecar);
  progress("processing", 55);

  auto token = co_await auth::required_access_token(*auth);
  DraftTarget target{*api, std::move(token), a.project_id};
  progress("creating-model", 65);
  json::value model_body = json::object{{"name", a.title}, {"sourcePlatform", a.platform}};
  // The model comes first because the version body has to carry its id.
  auto model_id = co_await ensure_send_mode_model(target, a.model_id, std::move(model_body));
  progress("creating-version", 75);
  json::value draft_body = version_body(a, model_id, local_node_id);
  auto version_id = co_await create_draft_version(target, std::move(draft_body));

  progress("uploading-bundle", 82);
  // The bundle goes from memory to the upload; it is never written again.
  ArtifactUpload bundle_upload{{std::make_shared<const std::string>(std::move(upload_body.bytes)), {}},
                               "mesh_bundle", a.platform, upload_body.file_name, upload_body.media_type};
  co_await upload_artifact(target, version_id, std::move(bundle_upload));
  progress("uploading-sidecar", 92);
  // Without a sidecar the 92 percent event is still sent and the version is committed with the
  // bundle alone.
  if (sidecar) {
    ArtifactUpload sidecar_upload{{std::make_shared<const std::string>(std::move(*sidecar)), {}},
                                  "native_sidecar", a.platform, local_node_id + "." + native_name,
                                  "application/octet-stream"};
    co_await upload_or_withdraw(target, version_id, std::move(sidecar_upload), "네이티브 사이드카 업로드 실패: ");
  }
  auto committed = co_await commit_or_withdraw(target, version_id);

  // The version is already committed, so a failed removal must not turn the publish into an error;
  // the staged files would merely stay behind.
  try {
    auto remove = [&paths] { remove_prepared_files(paths.bundle, paths.sidecar); };
    co_await run_blocking(remove);
  } catch (const std::exception&) {
  }
  progress("complete", 100);
  co_return committed;
}

}  // namespace

awaitable<json::value> receive_publish(Call& c) {
  auto a = read_receive_args(c);
  ReceiveStates s{c.state<cad::CadBridge>("cad"), c.state<auth::AuthService>("auth"),
                  c.state<api::ApiClient>("api"), c.app_ptr()};
  // Sent after the arguments pass, so a call rejected by read_receive_args emits no progress at
  // all.
  emit_receive_progress(*s.app, a.transfer_id, "preparing", 10);
  // A preparation's files stay for another try or a discard; an export made
  // here is named by an id nobody was told, so a failure removes its set.
  std::optional<PreparedPaths> own;
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the removal below has to be awaited.
  std::exception_ptr failure;
  json::value out;
  try {
    out = co_await publish_received(a, s, own);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return out;
  // Set only on the export path; with a preparation id it stays empty and the staged files are
  // left alone.
  if (own) {
    const PreparedPaths staged = *own;
    auto remove = [staged] { remove_prepared_files(staged.bundle, staged.sidecar); };
    try {
      co_await run_blocking(remove);
    } catch (const std::exception&) {
    }
  }
  // The caller gets the original error, even when the removal failed too.
  std::rethrow_exception(failure);
}

}  // namespace vq::transfer
