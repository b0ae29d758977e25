#pragma once
// Saving workshare data to a file the user picks: an export the user
// interface made (Base64), and an artifact downloaded with progress events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::string_view kDownloadProgressEvent = "workshare:download-progress";
inline constexpr std::size_t kMaxExportBase64 = 70'000'000;

// min(100, r x 100 / t) with r x 100 saturating; none without a total or
// for a total of 0.
std::optional<std::uint64_t> download_progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);
// The payload {artifactId, receivedBytes, totalBytes, percent}.
json::value download_progress(std::string_view artifact_id, std::uint64_t received,
                              std::optional<std::uint64_t> total);
// Emits one "workshare:download-progress"; a failure to emit is ignored.
void emit_download_progress(App& app, std::string_view artifact_id, std::uint64_t received, bool total_known,
                            std::uint64_t total);

// The bytes of an export: size check, strict Base64, not empty; throws the
// user's text.
std::string decode_export_data(std::string_view base64_text);

void register_artifact_save_commands(CommandTable& t);

}  // namespace vq::transfer
