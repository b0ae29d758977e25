/*
 * Copies a local workspace to the back end as a new private project with one model and one version
 * per node. For each node the files are read first, then a draft version is created, filled with
 * the bundle and optional native file, and committed; a failure after creation triggers an attempt
 * to delete the draft. Nodes run one after another, and a failed node is recorded without stopping
 * the rest, except after a 429. Failures in the sign-in, project or model steps throw and end the
 * whole run. Nothing local is deleted here.
 */
#include "workspaces/migrate.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include "api/send_mode.hpp"
#include "transfer/bundle_text.hpp"
#include "util/fs.hpp"

// Asio frees coroutine frames from its recycling allocator (aligned_alloc);
// GCC 12 takes the pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq::workspaces {

namespace {

using Bytes = std::shared_ptr<const std::string>;

// Why a node did not make it: the line for `errors`, and whether the back end
// refused with 429, after which the run stops.
struct NodeFailure {
  std::string message;
  bool rate_limited = false;
};

// Rethrows the stored exception to sort it by type. A StatusError of 429 sets `rate_limited`, one
// of 503 does not, and every other exception gives false. The text of an unknown exception is
// taken inside the handler, where it is still the current one.
NodeFailure failure_of(std::exception_ptr ep, std::string_view prefix = {}) {
  try {
    std::rethrow_exception(ep);
  } catch (const api::StatusError& e) {
    return {std::string(prefix) + e.what(), e.status() == 429};
  } catch (...) {
    return {std::string(prefix) + current_exception_text(), false};
  }
}

// Changes only the text, so a 429 found deep inside an upload still stops the run after the step's
// name is added.
NodeFailure with_prefix(NodeFailure f, std::string_view prefix) {
  f.message.insert(0, prefix);
  return f;
}

// A reply that is no object, or has no string `id`, gives nothing, and each caller then fails with
// its own message.
std::optional<std::string> string_id(const json::value& reply) {
  if (auto* o = reply.if_object())
    if (auto id = json::get_string(*o, "id")) return std::string(*id);
  return std::nullopt;
}

// A fresh token for every call: a run with large uploads outlives one token,
// and the sign-in service refreshes it when it nears expiry.
struct Cloud {
  // Both services are borrowed, so they must outlive every coroutine that uses this object.
  auth::AuthService& auth;
  const api::ApiClient& api;
  // Empty until the project has been created; the calls that read it all come after that.
  std::string project_id;

  awaitable<std::string> token() {
    auto t = co_await auth.access_token();
    if (!t.ok()) throw Error(kMigrateLoginRequired);
    co_return std::move(t.value());
  }
};

json::value rounded(double v) { return json::number_or_null(std::round(v)); }  // halves away from zero

// Source and target are the same platform because this records a receive, not a conversion:
// "rhino" gives the type "rhino_receive". The version starts as a draft and stays one until
// fill_version commits it.
json::value version_body(const std::string& model_id, const LocalWorkspaceNode& node, const std::string& platform) {
  return json::object{
      {"modelId", model_id},
      {"title", node.title},
      {"sourcePlatform", platform},
      {"draft", true},
      {"metadata", json::object{{"localNodeId", node.id},
                                {"nodeKind", "received"},
                                {"position", json::object{{"x", rounded(node.pos_x)}, {"y", rounded(node.pos_y)}}}}},
      // Written before any native upload is tried, so the native flags stay false.
      {"transform", json::object{{"sourcePlatform", platform},
                                 {"targetPlatform", platform},
                                 {"transformType", platform + "_receive"},
                                 {"transport", "mesh_bundle"},
                                 {"nativeAttempted", false},
                                 {"nativeSucceeded", false},
                                 {"status", "succeeded"}}}};
}

// When `failure` is set, the other two fields stay empty and migrate_node stops before it creates
// a version.
struct NodeFiles {
  Bytes bundle;
  std::optional<std::filesystem::path> native;  // streamed from disk; none when the node has no native file
  std::optional<NodeFailure> failure;
};

// The native file can be large, so it is only opened here and streamed later.
// One that cannot be opened (deleted by hand, locked) is left out: the bundle
// alone still makes the node's version.
NodeFiles read_node_files(const LocalWorkspaceNode& node) {
  NodeFiles out;
  auto bundle = fs::read_file_bounded(node.bundle_path, kMaxBundleBytes);
  if (!bundle.bytes) {
    const std::string why = bundle.too_large ? std::string(kBundleTooLarge) : bundle.error;
    out.failure = NodeFailure{kMigrateBundleReadFailed + why};
    return out;
  }
  out.bundle = std::make_shared<const std::string>(std::move(*bundle.bytes));
  // A cap of 0 bytes makes this a test of opening the file, not a load. The platform is required
  // too: fill_version dereferences `sidecar_platform` whenever `native` is set.
  if (node.sidecar_path && node.sidecar_platform && fs::read_file_capped(*node.sidecar_path, 0))
    out.native = std::filesystem::path(*node.sidecar_path);
  return out;
}

// A failed token or upload comes back as a value instead of a throw, so the caller can retry or
// add a prefix. An empty result means success.
awaitable<std::optional<NodeFailure>> upload(Cloud& cloud, const std::string& version_id,
                                             api::ArtifactSource source, std::string kind, std::string platform,
                                             std::string file_name, std::string content_type) {
  std::exception_ptr ep;
  try {
    auto token = co_await cloud.token();
    co_await api::upload_send_mode_artifact(cloud.api, std::move(token), cloud.project_id, version_id,
                                            std::move(source), std::move(kind), std::move(platform),
                                            std::move(file_name), std::move(content_type));
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) co_return failure_of(ep);
  co_return std::nullopt;
}

// Uploads and commits into an existing draft version.
awaitable<std::optional<NodeFailure>> fill_version(Cloud& cloud, const std::string& version_id,
                                                   const LocalWorkspaceNode& node, const std::string& platform,
                                                   const NodeFiles& files) {
  // Named, not temporaries in the co_await expression (GCC 12 may destroy those twice).
  const api::ArtifactSource bundle{files.bundle, std::nullopt};
  // A source carries either bytes in memory or a path to stream from; this one is used only when
  // `files.native` is set.
  const api::ArtifactSource native{nullptr, files.native};
  // The bundle gets a single try; only the native upload below is repeated.
  if (auto f = co_await upload(cloud, version_id, bundle, "mesh_bundle", platform, "bundle.json", "application/json"))
    co_return with_prefix(std::move(*f), kBundleUploadFailed);

  if (files.native) {
    const std::string native_platform = *node.sidecar_platform;
    const std::string file_name = node.id + "." + std::string(native_sidecar_file_name(native_platform));
    std::optional<NodeFailure> last;
    for (int attempt = 1; attempt <= kNativeUploadAttempts; ++attempt) {
      // The wait grows with each try: none before the first, one step before the second, two
      // before a third. Every kind of failure is retried, a 429 included.
      if (attempt > 1) co_await sleep_for(kNativeRetryStep * (attempt - 1));
      last = co_await upload(cloud, version_id, native, "native_sidecar", native_platform, file_name,
                             "application/octet-stream");
      if (!last) break;
    }
    // A native file that opened but could not be uploaded fails the node, unlike one that could
    // not be opened, which is left out. Only the last try's failure is reported.
    if (last) co_return with_prefix(std::move(*last), kNativeUploadFailed);
  }

  std::exception_ptr ep;
  try {
    auto token = co_await cloud.token();
    // The commit comes after all uploads, so a version that lacks one of its files is not
    // committed.
    co_await api::commit_send_mode_version(cloud.api, std::move(token), cloud.project_id, version_id);
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) co_return failure_of(ep, kCommitFailed);
  co_return std::nullopt;
}

// Deletes the half-made version; whatever the answer, the node's failure stands.
awaitable<NodeFailure> discard_failed_version(Cloud& cloud, NodeFailure failure, const std::string& version_id) {
  // A failure to get a token or to delete is swallowed here, so it cannot replace the reason the
  // node failed.
  try {
    auto token = co_await cloud.token();
    co_await api::delete_send_mode_version(cloud.api, std::move(token), cloud.project_id, version_id);
  } catch (...) {
  }
  co_return failure;
}

// Reading the files before creating the version means an unreadable bundle leaves nothing behind
// on the back end. An empty result counts as migrated.
awaitable<std::optional<NodeFailure>> migrate_node(Cloud& cloud, const std::string& model_id,
                                                   const LocalWorkspaceNode& node) {
  std::exception_ptr ep;
  NodeFiles files;
  try {
    auto read = [&node] { return read_node_files(node); };
    files = co_await run_blocking(read);
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) co_return failure_of(ep);
  if (files.failure) co_return files.failure;

  // Rows may lack a platform; those are sent as "rhino".
  const std::string platform = node.platform.value_or("rhino");
  json::value reply;
  try {
    auto token = co_await cloud.token();
    auto body = version_body(model_id, node, platform);
    reply = co_await api::create_send_mode_version(cloud.api, std::move(token), cloud.project_id, std::move(body));
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) co_return failure_of(ep);
  auto version_id = string_id(reply);
  // Without an id the version can be neither filled nor deleted, so the node ends here.
  if (!version_id) co_return NodeFailure{kVersionWithoutId};

  auto failure = co_await fill_version(cloud, *version_id, node, platform, files);
  if (!failure) co_return std::nullopt;
  co_return co_await discard_failed_version(cloud, std::move(*failure), *version_id);
}

}  // namespace

// The id is taken by value and lives in the coroutine's frame, so the lambdas may refer to it
// across both database calls. An unknown workspace throws before its nodes are looked up.
awaitable<WorkspaceForMigration> load_workspace_for_migration(StudioDb& db, std::string workspace_id) {
  auto find = [&workspace_id](Connection& c) -> std::optional<LocalWorkspace> {
    for (auto& w : load_local_workspaces(c))
      if (w.id == workspace_id) return w;
    return std::nullopt;
  };
  auto workspace = co_await db.run(find);
  if (!workspace) throw Error(kMigrateWorkspaceNotFound);
  auto nodes_of = [&workspace_id](Connection& c) { return load_local_workspace_nodes(c, workspace_id); };
  auto nodes = co_await db.run(nodes_of);
  co_return WorkspaceForMigration{std::move(*workspace), std::move(nodes)};
}

awaitable<json::value> migrate_local_workspace(auth::AuthService& auth, const api::ApiClient& api, StudioDb& db,
                                               std::string workspace_id) {
  validate_local_id(workspace_id);
  Cloud cloud{auth, api, {}};
  co_await cloud.token();  // signed in, before anything is read or sent
  auto loaded = co_await load_workspace_for_migration(db, workspace_id);
  // Refers into `loaded`, which stays alive until the run ends.
  const std::string& name = loaded.workspace.name;

  auto token = co_await cloud.token();
  json::value project_body = json::object{{"name", name}, {"visibility", "private"}};
  json::value project = co_await api::create_send_mode_project(api, std::move(token), std::move(project_body));
  auto project_id = string_id(project);
  if (!project_id) throw Error(kProjectWithoutId);
  // From here on, `cloud` is complete; the model and all node calls read the project id from it.
  cloud.project_id = *project_id;

  token = co_await cloud.token();
  json::value model_body = json::object{{"name", name}};
  auto model = co_await api::create_send_mode_model(api, std::move(token), cloud.project_id, std::move(model_body));
  auto model_id = string_id(model);
  if (!model_id) throw Error(kModelWithoutId);

  // The two counts need not add up to the total: with five nodes and a 429 on the third, after two
  // successes, the answer has 2 migrated, 1 failed and 5 in total, and two nodes were not tried.
  std::uint32_t migrated = 0, failed = 0;
  json::array errors;
  for (const auto& node : loaded.nodes) {
    auto failure = co_await migrate_node(cloud, *model_id, node);
    if (!failure) {
      ++migrated;
      continue;
    }
    ++failed;
    // The title tells the user which node the line is about; the node that met the 429 is listed
    // too, since the break comes after this.
    errors.emplace_back(node.title + ": " + failure->message);
    if (failure->rate_limited) break;
  }
  co_return json::object{{"project", std::move(project)},
                         {"migratedCount", migrated},
                         {"failedCount", failed},
                         {"totalCount", loaded.nodes.size()},
                         {"errors", std::move(errors)}};
}

void register_local_workspace_migrate_command(CommandTable& t) {
  t.async("local_workspace_migrate", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    auto db = c.state<StudioDb>("db");
    auto id = c.text("workspaceId");
    // The run takes the services by reference, so it is awaited here while the handler's own
    // handles to them are still in scope.
    co_return co_await migrate_local_workspace(*auth, *api, *db, std::move(id));
  });
}

}  // namespace vq::workspaces
