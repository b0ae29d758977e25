/*
 * Turns a dropped CAD file into a mesh preview by driving a connected CAD plug-in through the
 * bridge. prepare_drop_preview picks a host and hands over to convert_dropped_file, which imports
 * the file, exports the created objects as a bundle file, reads that back, then deletes the
 * objects and the files it used. The bundle is then turned into an upload body. The ids reported
 * by the import tie the steps together: they are what gets selected on DWG-family hosts and what
 * gets deleted afterwards. An unsupported format, an absent host or a failed conversion becomes a
 * status text, not an exception.
 */
#include "transfer/file_drop_preview.hpp"

#include <fmt/format.h>

#include "cad/registry.hpp"
#include "cad/requests.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle.hpp"
#include "transfer/native_transfer.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kImportStartFailed = "드롭 파일을 CAD에서 열어 3D 미리보기 변환을 시작하지 못했습니다";
constexpr const char* kNoCreatedIds = "CAD 플러그인이 드롭 파일에서 생성된 객체 id를 반환하지 않았습니다";
constexpr const char* kSelectFailed = "AutoCAD 드롭 객체 선택에 실패했습니다";
constexpr const char* kExportFailed = "드롭 파일을 3D 미리보기 번들로 변환하지 못했습니다";
constexpr std::uint64_t kImportTimeout = 300;
constexpr std::uint64_t kSelectTimeout = 120;
constexpr std::uint64_t kExportTimeout = 300;
constexpr std::uint64_t kDeleteTimeout = 120;

// Strict on purpose: a reply that is not an object, or whose "success" is missing or not a
// boolean, counts as a failure.
bool is_success(const json::value& reply) {
  auto* o = reply.if_object();
  if (!o) return false;
  auto* s = json::find(*o, "success");
  return s && s->is_bool() && s->get_bool();
}

// Ids go back to CAD as JSON strings even when the import reported them as numbers, so a reported
// 12 is sent as "12".
json::value id_list(const std::vector<std::string>& ids) {
  json::array out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(json::string(id));
  return out;
}

// One tool call that must succeed: its reply, else vq::Error with the
// bridge's text or the reply's error text.
awaitable<json::value> run_tool(const cad::CadBridgePtr& bridge, const std::string& host, std::string tool,
                                json::value params, std::uint64_t timeout, std::string_view fallback) {
  // The bridge, host and fallback are held by reference across this suspension, so callers must
  // await run_tool while those arguments are still alive.
  auto r = co_await cad::execute_cad_tool(bridge, host, std::nullopt, std::move(tool), std::move(params), timeout);
  if (!r) throw Error(r.error().text);
  if (!is_success(*r)) throw Error(read_cad_reply_error(*r, fallback));
  co_return std::move(*r);
}

// Log text only: hosts a and b give ["a", "b"], and an empty list gives [].
std::string hosts_text(std::span<const std::string_view> hosts) {
  std::string out = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", hosts[i]);
  return out + "]";
}

// The order of format.hosts is the order of preference: the first connected entry wins and later
// ones are not asked. A host that is absent from the snapshot, or lacks a true "connected", is
// passed over.
awaitable<std::optional<std::string>> connected_host(const cad::CadBridgePtr& bridge, const DropFormat& format) {
  for (auto host : format.hosts) {
    // A fresh snapshot per candidate: a plug-in may connect meanwhile.
    auto status = co_await cad::list_cad_clients(bridge);
    auto* entry = json::find(status, host);
    if (!entry || !entry->is_object()) continue;
    if (auto connected = json::get_bool(entry->get_object(), "connected"); connected && *connected)
      co_return std::string(host);
  }
  co_return std::nullopt;
}

}  // namespace

// The scope is the current selection, so the imported objects must be selected in CAD when this is
// sent. The plug-in is given the bundle path that convert_dropped_file later reads and removes.
json::value build_drop_export_params(std::string bundle_path) {
  return json::object{{"units", "mm"},
                      {"maxTriangles", 0},
                      {"scope", "selection-only"},
                      {"bundleFilePath", std::move(bundle_path)},
                      {"inlineThresholdBytes", 8388608},
                      {"compressionThresholdBytes", 2097152},
                      {"includeNativeSidecar", false}};
}

std::string read_cad_reply_error(const json::value& reply, std::string_view fallback) {
  if (auto* o = reply.if_object()) {
    if (auto e = json::get_string(*o, "error")) return std::string(*e);
    // Reached only when the top level has no "error" string, so an outer error wins over a nested
    // one.
    if (auto* result = json::find(*o, "result"); result && result->is_object())
      if (auto e = json::get_string(result->get_object(), "error")) return std::string(*e);
  }
  return std::string(fallback);
}

std::vector<std::string> read_created_object_ids(const json::value& reply) {
  auto* o = reply.if_object();
  if (!o) return {};
  const json::object* result = nullptr;
  if (auto* r = json::find(*o, "result"); r && r->is_object()) result = &r->get_object();
  // Order matters: lists under "result" come before top-level ones, and targetIds before
  // objectIds. Lists are not merged.
  const json::value* places[] = {
      result ? json::find(*result, "targetIds") : nullptr,
      result ? json::find(*result, "objectIds") : nullptr,
      json::find(*o, "targetIds"),
      json::find(*o, "objectIds"),
  };
  for (auto* place : places) {
    if (!place || !place->is_array()) continue;
    std::vector<std::string> ids;
    // Blank strings and values that are neither strings nor integers are dropped; integers become
    // decimal text. For example [12, " ", "A1", null] yields "12" and "A1".
    for (const auto& item : place->get_array()) {
      if (item.is_string()) {
        auto s = json::view(item.get_string());
        if (!text::trim(s).empty()) ids.emplace_back(s);
      } else if (item.is_int64()) {
        ids.push_back(std::to_string(item.get_int64()));
      } else if (item.is_uint64()) {
        ids.push_back(std::to_string(item.get_uint64()));
      }
    }
    // A list that yields nothing does not end the search: with an empty targetIds and objectIds
    // [7], the result is "7".
    if (!ids.empty()) return ids;
  }
  return {};
}

void remove_drop_conversion_files(const std::optional<std::filesystem::path>& temporary_copy,
                                  const std::filesystem::path& bundle_file) {
  std::error_code ec;
  // Unset when the drop was a file on disk, so the user's own file is not touched. Removing a path
  // that does not exist is no error for std::filesystem, which covers a bundle that was never
  // written.
  if (temporary_copy) std::filesystem::remove(*temporary_copy, ec);
  std::filesystem::remove(bundle_file, ec);
}

awaitable<std::string> convert_dropped_file(cad::CadBridgePtr bridge, const DropFormat& format,
                                            const DroppedFile& file, std::string local_node_id, std::string host) {
  const auto root = workshare_staging_root();
  // Both staging names are built from the node id, so two conversions running at once need
  // different ids.
  const auto bundle_path = root / (local_node_id + ".bundle.json");
  std::optional<std::filesystem::path> temporary_copy;
  std::filesystem::path opened = file.path;
  // A plug-in opens files by path, so decoded bytes must first be written to disk under the suffix
  // the format asks for. A file already on disk is opened where it lies.
  if (!file.on_disk()) {
    temporary_copy = root / (local_node_id + "." + std::string(format.native_suffix));
    opened = *temporary_copy;
    auto save = [&root, &opened, &file] { save_dropped_file_temp(root, opened, *file.bytes); };
    // Outside the try below: a failed save leaves at once, before CAD has been asked for anything.
    // The lambda's references stay valid because the locals live in this coroutine's frame while
    // it is suspended.
    co_await run_blocking(save);
  }

  // These three outlive the try block because the cleanup needs them: created says what to delete,
  // bundle tells success from failure, and failure keeps the error text until the cleanup is done.
  std::vector<std::string> created;
  std::optional<std::string> bundle;
  std::string failure;
  try {
    json::value import_params = json::object{{"nativeSidecarFilePath", text::lossy_utf8(opened.string())}};
    auto imported = co_await run_tool(bridge, host, "import-native-sidecar", std::move(import_params), kImportTimeout,
                                      kImportStartFailed);
    created = read_created_object_ids(imported);
    // Without ids there is nothing to select and nothing that could be deleted later, so a
    // successful reply that names no objects still ends the conversion.
    if (created.empty()) throw Error(kNoCreatedIds);
    // The export covers the selection only, and this family gets an explicit select call to set
    // it.
    if (is_dwg_family(host)) {
      json::value select_params = json::object{{"ids", id_list(created)}};
      co_await run_tool(bridge, host, "select-objects", std::move(select_params), kSelectTimeout, kSelectFailed);
    }
    auto exported = co_await run_tool(bridge, host, "export-selected-mesh",
                                      build_drop_export_params(text::lossy_utf8(bundle_path.string())),
                                      kExportTimeout, kExportFailed);
    auto read = [&exported, &bundle_path] { return read_cad_export_bundle(exported, bundle_path); };
    // The bundle must be read here, before the cleanup below removes its file.
    bundle = co_await run_blocking(read);
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the error is kept as text and the awaiting
    // cleanup runs after the block.
    failure = current_exception_text();
  }

  if (!created.empty()) {
    json::value delete_params = json::object{{"ids", id_list(created)}};
    // Called directly rather than through run_tool, which would throw: a failed delete is logged
    // and must not cost a bundle that was already read.
    auto deleted = co_await cad::execute_cad_tool(bridge, host, std::nullopt, std::string("delete-objects"),
                                                  std::move(delete_params), kDeleteTimeout);
    if (!deleted) log::f("[workshare] dropped-file conversion cleanup failed: {}", deleted.error().text);
  }
  auto remove = [&temporary_copy, &bundle_path] { remove_drop_conversion_files(temporary_copy, bundle_path); };
  try {
    co_await run_blocking(remove);
  } catch (...) {
  }

  // Thrown last, so that a failed conversion goes through the same cleanup as a good one.
  if (!bundle) throw Error(failure);
  co_return std::move(*bundle);
}

awaitable<DropPreview> prepare_drop_preview(cad::CadBridgePtr bridge, const DropFormat& format,
                                            const DroppedFile& file, std::string local_node_id) {
  // A format without hosts can never be converted, which is reported apart from a host that is
  // merely not connected now.
  if (format.hosts.empty()) {
    log::f("[workshare] file drop preview unsupported for .{} yet", format.extension);
    co_return DropPreview{std::string(kPreviewUnsupportedFormat), std::nullopt};
  }
  auto host = co_await connected_host(bridge, format);
  if (!host) {
    log::f("[workshare] file drop preview skipped: no connected host for .{} (candidates: {})", format.extension,
           hosts_text(format.hosts));
    co_return DropPreview{std::string(kPreviewCadNotConnected), std::nullopt};
  }

  std::optional<std::string> bundle;
  try {
    bundle = co_await convert_dropped_file(bridge, format, file, std::move(local_node_id), std::move(*host));
  } catch (...) {
    log::f("[workshare] file drop mesh preview failed: {}", current_exception_text());
  }
  // Empty only after the handler above ran, since convert_dropped_file either returns a bundle or
  // throws.
  if (!bundle) co_return DropPreview{std::string(kPreviewConversionFailed), std::nullopt};

  // The lambda is mutable so that it can move the bundle text out of its capture instead of
  // copying it. It runs outside the try, so a failure here reaches the caller.
  auto build = [b = std::move(*bundle)]() mutable { return build_bundle_upload_body(std::move(b)); };
  auto body = co_await run_blocking(build);
  co_return DropPreview{std::string(kPreviewReady), std::move(body)};
}

}  // namespace vq::transfer
