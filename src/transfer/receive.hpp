#pragma once
// The first half of publishing a CAD selection: the plug-in exports the
// selection into the transfer staging folder under a preparation id, and the
// staged bundle, native sidecar and ".unavailable" marker are read back or
// removed. The file names are a contract with the sidecar repair, which finds
// a version's staged sidecar again by its local node id.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/leftovers.hpp"
#include "cad/bridge.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::string_view kReceiveProgressEvent = "workshare:receive-progress";
inline constexpr std::string_view kSidecarUnavailableContent = "native-sidecar-unavailable";
inline constexpr std::string_view kUnavailableSuffix = ".unavailable";
inline constexpr std::uint64_t kMeshExportTimeoutSeconds = 300;
inline constexpr std::string_view kExportFailed = "내보내기에 실패했습니다 — CAD에서 객체를 선택했는지 확인하세요";
inline constexpr std::string_view kSidecarMissing = "네이티브 사이드카가 생성되지 않았습니다 — CAD 플러그인을 업데이트해 주세요";
inline constexpr std::string_view kInvalidPreparationId = "invalid preparation id";

struct PreparedPaths {
  std::filesystem::path bundle;
  std::filesystem::path sidecar;
};

// The sidecar's ".unavailable" marker beside it.
std::filesystem::path sidecar_marker_path(const std::filesystem::path& sidecar);

// The staged files of a preparation id in any of the four UUID text forms,
// named by the id text exactly as given. Throws "invalid preparation id" or
// the staging root's text; creates nothing.
PreparedPaths prepared_transfer_paths(std::string_view platform, std::string_view id);

struct MeshExportResult {
  std::string bundle;
  std::filesystem::path bundle_path;
  std::filesystem::path sidecar_path;
};

// The export reply's verdict: nothing for an object whose `success` is true;
// otherwise throws its `error` text, or kExportFailed.
void check_export_reply(const json::value& reply);

// Has the plug-in export its selection into the staged files of `id` (used
// unchanged; the caller made it). Throws vq::Error with the user text.
awaitable<MeshExportResult> request_cad_mesh_export(cad::CadBridgePtr bridge, std::string platform, std::string id,
                                                   std::optional<std::string> client_id);

// Revit only, blocking: whether a tool call that never confirmed its outcome
// left both staged files complete. Never throws.
bool accept_unconfirmed_revit_export(std::string_view error, const PreparedPaths& paths);

// Blocking: the sidecar is a regular file, or a DWG-family plug-in said it
// made none (the marker is written). Throws the user text otherwise.
void check_native_sidecar(std::string_view platform, const std::filesystem::path& sidecar, const json::value& reply);

// Blocking. Throws "준비된 번들을 읽을 수 없습니다: {e}".
std::string read_prepared_bundle(const std::filesystem::path& bundle);
// Blocking: the sidecar's bytes, or nothing for a missing sidecar with its
// marker in place; throws the sidecar text otherwise.
std::optional<std::string> read_prepared_sidecar(const std::filesystem::path& sidecar, std::string_view native_name);
// Blocking: bundle, marker, sidecar; every failure ignored.
void remove_prepared_files(const std::filesystem::path& bundle, const std::filesystem::path& sidecar) noexcept;

// How long a staged set may wait for its publish or discard: a preparation
// neither published nor cancelled is gone at the first start after that.
inline constexpr std::chrono::hours kAbandonedStagingAge{24};

// The staging root's leftovers: the atomic writer's temporary files, and the
// sets nobody finished (the files named by one id, "<uuid>.", as a
// preparation or a dropped file's conversion leaves them), a set in use
// until its newest file is kAbandonedStagingAge old.
LeftoverRules staged_set_leftover_rules();

// "workshare:receive-progress" {transferId, phase, percent}; nothing without
// a transfer id.
void emit_receive_progress(App& app, const std::optional<std::string>& transfer_id, std::string_view phase,
                           int percent);

void register_receive_commands(CommandTable& t);

}  // namespace vq::transfer
