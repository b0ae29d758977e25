/*
 * Has a CAD program export its selection into staged files, checks them and returns the semantic
 * evidence parsed from the bundle. Each preparation gets a fresh id that names its bundle, sidecar
 * and marker, so cleanup can rebuild the paths from platform and id alone. After a successful
 * prepare the files stay on disk until they are cleaned up or swept as leftovers; an export or
 * evidence error removes them first. File work and parsing in the coroutines go through
 * run_blocking.
 */
#include "transfer/receive.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "runtime/async.hpp"
#include "transfer/bundle.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/cad_args.hpp"
#include "transfer/native_transfer.hpp"
#include "transfer/receive_publish.hpp"
#include "transfer/semantic_evidence.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/staged_file.hpp"

namespace vq::transfer {

namespace stdfs = std::filesystem;

namespace {

// Both names begin with the id and a dot, which the leftover rules rely on to recognise a set. The
// id is not checked here, so it must already be a valid one.
PreparedPaths staged_paths(const stdfs::path& root, std::string_view platform, std::string_view id) {
  std::string id_text(id);
  return {root / (id_text + ".bundle.json"), root / (id_text + "." + std::string(native_sidecar_file_name(platform)))};
}

// The plug-in is told where to write both files. The thresholds are byte counts: 8388608 is 8 MiB
// and 2097152 is 2 MiB.
json::object export_parameters(const PreparedPaths& p) {
  json::object o;
  o["units"] = "mm";
  o["maxTriangles"] = 0;
  o["bundleFilePath"] = p.bundle.string();
  o["inlineThresholdBytes"] = 8388608;
  o["compressionThresholdBytes"] = 2097152;
  o["includeNativeSidecar"] = true;
  o["nativeSidecarFilePath"] = p.sidecar.string();
  return o;
}

// A file the plug-in wrote, no larger than `max_bytes`, parsed; nothing
// when it cannot be read, passes the bound or does not parse.
std::optional<json::value> read_json_file(const stdfs::path& path, std::uint64_t max_bytes) {
  auto read = fs::read_file_bounded(path, max_bytes);
  if (!read.bytes) return std::nullopt;
  return json::try_parse(*read.bytes);
}

// Follows object keys downwards and gives null at the first step that is missing or not an object.
// The result points into `v`, so it must not outlive it.
const json::value* pointer(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* at = &v;
  for (auto k : keys) {
    auto* o = at->if_object();
    if (!o) return nullptr;
    at = json::find(*o, k);
    if (!at) return nullptr;
  }
  return at;
}

// Links are followed, and an error while looking counts as no file instead of throwing.
bool names_regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::status(p, ec));
}

}  // namespace

// The suffix is appended to the full file name, not swapped for its extension, so the marker sits
// beside the sidecar under a name of its own.
stdfs::path sidecar_marker_path(const stdfs::path& sidecar) {
  auto p = sidecar;
  p += std::string(kUnavailableSuffix);
  return p;
}

// The id comes from a caller and becomes part of a file name, so it must pass the UUID check
// before any path is built.
PreparedPaths prepared_transfer_paths(std::string_view platform, std::string_view id) {
  if (!crypto::uuid_hex_digits(id)) throw Error(std::string(kInvalidPreparationId));
  return staged_paths(workshare_staging_root(), platform, id);
}

// Lets an export whose outcome is unknown count as done when the files themselves prove it. The
// bundle must parse, name "revit" as its source and have a text schema version; the sidecar must
// parse, carry the expected schema and list at least one element. Any other error text is refused
// before a file is read.
bool accept_unconfirmed_revit_export(std::string_view error, const PreparedPaths& paths) {
  if (error.size() < 16 || !error.starts_with("OUTCOME_UNKNOWN:")) return false;
  auto bundle = read_json_file(paths.bundle, kMaxBundleBytes);
  if (!bundle) return false;
  auto* platform = pointer(*bundle, {"source", "platform"});
  if (!platform || !platform->is_string() || platform->get_string() != "revit") return false;
  auto* version = pointer(*bundle, {"schemaVersion"});
  if (!version || !version->is_string()) return false;
  auto sidecar = read_json_file(paths.sidecar, kMaxSidecarBytes);
  if (!sidecar) return false;
  auto* schema = pointer(*sidecar, {"schemaVersion"});
  if (!schema || !schema->is_string() || schema->get_string() != "revit-native-1.0") return false;
  auto* elements = pointer(*sidecar, {"elements"});
  return elements && elements->is_array() && !elements->get_array().empty();
}

// A sidecar on disk settles the matter whatever the reply says. Without one, only a DWG-family
// reply with an explicit false for `nativeSidecarAvailable` is accepted, and a marker is written
// so that read_prepared_sidecar can later tell "not available" from "lost". A missing or
// non-boolean field throws.
void check_native_sidecar(std::string_view platform, const stdfs::path& sidecar, const json::value& reply) {
  if (names_regular_file(sidecar)) return;
  auto* available = pointer(reply, {"result", "nativeSidecarAvailable"});
  if (is_dwg_family(platform) && available && available->is_bool() && !available->get_bool()) {
    try {
      fs::atomic_write(sidecar_marker_path(sidecar), kSidecarUnavailableContent);
    } catch (const std::exception& e) {
      throw Error(std::string("네이티브 사이드카 상태를 기록할 수 없습니다: ") + e.what());
    }
    return;
  }
  throw Error(std::string(kSidecarMissing));
}

std::string read_prepared_bundle(const stdfs::path& bundle) {
  auto read = fs::read_file_bounded(bundle, kMaxBundleBytes);
  // Tested before the missing bytes, so that an oversized file gets its own message and not the
  // general read error.
  if (read.too_large) throw Error(kBundleTooLarge);
  if (!read.bytes) throw Error("준비된 번들을 읽을 수 없습니다: " + read.error);
  return std::move(*read.bytes);
}

std::optional<std::string> read_prepared_sidecar(const stdfs::path& sidecar, std::string_view native_name) {
  auto read = fs::read_file_bounded(sidecar, kMaxSidecarBytes);
  if (read.too_large) throw Error(kSidecarTooLarge);
  if (read.bytes) return std::move(*read.bytes);
  const std::string& error = read.error;
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as present, so the marker
  // cannot excuse it. A sidecar that exists but cannot be read also ends in the error below.
  const bool missing = stdfs::symlink_status(sidecar, ec).type() == stdfs::file_type::not_found;
  if (missing && names_regular_file(sidecar_marker_path(sidecar))) return std::nullopt;
  throw Error("네이티브 사이드카(" + std::string(native_name) +
              ")가 생성되지 않았습니다 — CAD 플러그인을 업데이트한 뒤 다시 내보내 주세요: " + error);
}

// Every path is tried whatever happened to the one before, and a file that is not there is no
// error, so a repeated cleanup does no harm.
void remove_prepared_files(const stdfs::path& bundle, const stdfs::path& sidecar) noexcept {
  for (const auto& p : {bundle, sidecar_marker_path(sidecar), sidecar}) {
    std::error_code ec;
    stdfs::remove(p, ec);
  }
}

LeftoverRules staged_set_leftover_rules() {
  constexpr std::size_t kIdChars = 36;  // the hyphenated form every start makes
  auto id_of = [](std::string_view name) -> std::optional<std::string_view> {
    // The length test comes first because it makes index 36 valid. A name needs 36 id characters
    // and then a dot; a longer or shorter first part is not ours.
    if (name.size() <= kIdChars || name[kIdChars] != '.') return std::nullopt;
    auto id = name.substr(0, kIdChars);
    if (!crypto::uuid_hex_digits(id)) return std::nullopt;
    return id;
  };
  auto root = [] { return std::optional(workshare_staging_root()); };
  auto in_use = [id_of](const LeftoverRule::Entry& e, const std::vector<LeftoverRule::Entry>& listing,
                        std::chrono::system_clock::time_point started) {
    // The dereference relies on this being asked only for names that passed the rule's own name
    // test.
    const auto id = *id_of(e.name);
    // A set lives or goes as a whole: one recent regular file with the same id keeps the others.
    // An old bundle therefore stays while its sidecar is still within the abandoned age, counted
    // back from `started`.
    for (const auto& other : listing)
      if (other.regular && id_of(other.name) == id && other.modified >= started - kAbandonedStagingAge) return true;
    return false;
  };
  return {temporary_files_rule(root),
          {root, [id_of](std::string_view name) { return id_of(name).has_value(); }, LeftoverKind::file,
           std::move(in_use)}};
}

void emit_receive_progress(App& app, const std::optional<std::string>& transfer_id, std::string_view phase,
                           int percent) {
  // Without a transfer id there is nobody to address, so nothing is sent. Whatever emitting throws
  // is dropped, because a lost progress event must not fail the transfer.
  if (!transfer_id) return;
  try {
    app.emit(kReceiveProgressEvent, json::object{{"transferId", *transfer_id}, {"phase", phase}, {"percent", percent}});
  } catch (...) {
  }
}

void check_export_reply(const json::value& reply) {
  auto* o = reply.if_object();
  if (!o) throw Error(std::string(kExportFailed));
  // An absent `success` counts as failure, the same as false. The plug-in's own error text is
  // preferred to the general one.
  if (auto ok = json::get_bool(*o, "success"); !ok || !*ok) {
    if (auto e = json::get_string(*o, "error")) throw Error(std::string(*e));
    throw Error(std::string(kExportFailed));
  }
}

// Creates the staging folder, runs the export, then stores the bundle and checks the sidecar. It
// removes nothing when it throws; receive_prepare does that for the id it passed in.
awaitable<MeshExportResult> request_cad_mesh_export(cad::CadBridgePtr bridge, std::string platform, std::string id,
                                                   std::optional<std::string> client_id) {
  const auto paths = staged_paths(workshare_staging_root(), platform, id);
  auto make_root = [root = paths.bundle.parent_path()] { create_staging_root(root); };
  co_await run_blocking(make_root);

  json::value params = export_parameters(paths);
  auto called = co_await cad::execute_cad_tool(bridge, platform, client_id, std::string("export-selected-mesh"),
                                               std::move(params), kMeshExportTimeoutSeconds);
  json::value reply;
  if (called) {
    reply = std::move(*called);
  } else {
    auto error = called.error().text;
    bool accepted = false;
    // Only Revit gets the second look at the files; for other platforms a failed call is final.
    if (platform == "revit") {
      auto check = [error, paths] { return accept_unconfirmed_revit_export(error, paths); };
      accepted = co_await run_blocking(check);
    }
    if (!accepted) throw Error(error);
    // Stands in for the reply that never came, so an accepted export goes through the same checks
    // below as a confirmed one.
    reply = json::object{{"success", true}, {"result", json::object{{"bundleFilePath", paths.bundle.string()}}}};
  }
  check_export_reply(reply);

  // The bundle is written back to the staged path, so the file holds the same bytes that are
  // returned, wherever the reply led to them. `reply` is captured by reference, which holds
  // because this coroutine waits for the job.
  auto store = [&reply, paths] {
    auto bytes = read_cad_export_bundle(reply, paths.bundle);
    fs::atomic_write(paths.bundle, bytes);
    return bytes;
  };
  MeshExportResult out;
  out.bundle = co_await run_blocking(store);
  auto check = [&reply, &platform, paths] { check_native_sidecar(platform, paths.sidecar, reply); };
  co_await run_blocking(check);
  out.bundle_path = paths.bundle;
  out.sidecar_path = paths.sidecar;
  co_return out;
}

namespace {

std::string checked_platform(const std::string& platform) {
  if (!cad::parse_cad_platform(platform)) throw Error("unknown platform: " + platform);
  return platform;
}

// The paths are taken by reference: GCC 12 may destroy a temporary inside a
// co_await twice, so callers pass named values.
awaitable<void> remove_staged(const PreparedPaths& paths) {
  // The job keeps its own copy of the paths, so it does not depend on the caller's reference while
  // it runs.
  auto job = [paths] { remove_prepared_files(paths.bundle, paths.sidecar); };
  co_await run_blocking(job);
}

awaitable<json::value> receive_prepare(Call& c) {
  auto platform_arg = c.text("platform");
  auto client_arg = c.opt_text("clientId");
  auto transfer_arg = c.opt_text("transferId");
  auto bridge = c.state<cad::CadBridge>("cad");
  // All arguments are checked before the id is made and the CAD program is called, so a bad one
  // leaves no files behind.
  const auto platform = checked_platform(platform_arg);
  const auto client_id = checked_identifier(client_arg, cad::kInvalidClientId);
  const auto transfer_id = checked_identifier(transfer_arg, cad::kInvalidTransferId);
  auto app = c.app_ptr();

  const auto id = crypto::uuid_v4();
  emit_receive_progress(*app, transfer_id, "preparing", 10);
  emit_receive_progress(*app, transfer_id, "exporting", 25);
  // No co_await inside a handler: the failure is kept, the files removed after.
  MeshExportResult exported;
  std::optional<std::string> failed;
  try {
    exported = co_await request_cad_mesh_export(bridge, platform, id, client_id);
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed) {
    // `exported` was never filled when the export failed, so the paths are rebuilt from the id. An
    // error in doing so is swallowed to let the export's own failure be the one reported.
    std::optional<PreparedPaths> paths;
    try {
      paths = prepared_transfer_paths(platform, id);
    } catch (const Error&) {
    }
    if (paths) co_await remove_staged(*paths);
    throw Error(*failed);
  }
  // Takes the bundle bytes out of `exported`; its two paths stay valid and are used for the
  // removal below.
  auto parse = [bytes = std::move(exported.bundle)] { return parse_semantic_evidence(bytes); };
  // Moved, not assigned: the evidence keeps its own arena instead of being
  // copied into another.
  std::optional<json::object> evidence;
  try {
    evidence.emplace(co_await run_blocking(parse));
  } catch (const SemanticEvidenceError& e) {
    // A task that ended otherwise (out of memory, cancelled) keeps the files.
    failed = e.what();
  }
  if (failed) {
    const PreparedPaths staged{exported.bundle_path, exported.sidecar_path};
    co_await remove_staged(staged);
    throw Error(*failed);
  }
  emit_receive_progress(*app, transfer_id, "processing", 55);
  // The answer is built on the evidence's own storage, so moving the evidence in below hands over
  // its contents instead of copying them.
  json::object out(evidence->storage());
  out["preparationId"] = id;
  out["sourcePlatform"] = platform;
  out["semanticEvidence"] = std::move(*evidence);
  co_return out;
}

awaitable<json::value> receive_cleanup(Call& c) {
  auto platform = checked_platform(c.text("platform"));
  // The platform must be the one used in prepare, since the sidecar's name is derived from it. A
  // malformed id throws before anything is deleted.
  auto paths = prepared_transfer_paths(platform, c.text("preparationId"));
  co_await remove_staged(paths);
  co_return nullptr;
}

}  // namespace

void register_receive_commands(CommandTable& t) {
  t.async("workshare_receive_prepare", Owner::machine, [](Call& c) -> awaitable<json::value> { co_return co_await receive_prepare(c); });
  t.async("workshare_receive_cleanup", Owner::machine, [](Call& c) -> awaitable<json::value> { co_return co_await receive_cleanup(c); });
  t.async("workshare_receive", [](Call& c) -> awaitable<json::value> { co_return co_await receive_publish(c); });
}

}  // namespace vq::transfer
