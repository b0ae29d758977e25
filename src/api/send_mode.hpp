#pragma once
// The workshare (/send-mode) calls several subsystems share: projects,
// models, versions, artifact upload and download, storage quota, project list.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vq::api {

// Ids go into paths unencoded, so the calls check them too: 1 to 128 bytes
// of ASCII letters, digits, "-" and "_". Throws vq::Error("invalid <what> id").
void check_path_id(std::string_view id, std::string_view what);

// A workshare id a command places into a path (project, version, comment,
// member... ids): 1 to 64 bytes of ASCII letters, digits, "-" and "_", taken
// as given (not trimmed). Commands check with it before any token is taken.
inline constexpr std::string_view kInvalidProjectId = "invalid project id";
bool is_valid_project_id(std::string_view id);
// Throws vq::Error(kInvalidProjectId) for an id that is not valid.
void validate_project_id(std::string_view id);

awaitable<json::value> create_send_mode_project(const ApiClient& api, std::string token, json::value body);
awaitable<json::value> create_send_mode_model(const ApiClient& api, std::string token, std::string project_id,
                                              json::value body);
awaitable<json::value> create_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                json::value body);

// The artifact's bytes: in memory, streamed from a file by its path, or
// streamed from an already opened file for exactly `length` bytes.
struct ArtifactSource {
  std::shared_ptr<const std::string> bytes;
  std::optional<std::filesystem::path> file;
  std::shared_ptr<std::FILE> open_file{};
  std::uint64_t length = 0;

  static ArtifactSource opened(std::shared_ptr<std::FILE> f, std::uint64_t n) {
    return ArtifactSource{nullptr, std::nullopt, std::move(f), n};
  }
};
awaitable<json::value> upload_send_mode_artifact(const ApiClient& api, std::string token, std::string project_id,
                                                 std::string version_id, ArtifactSource source, std::string kind,
                                                 std::string platform, std::string file_name,
                                                 std::string content_type);
awaitable<json::value> commit_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                std::string version_id);
awaitable<json::value> delete_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                std::string version_id);

struct DownloadedArtifact {
  std::string bytes;
  std::string file_name;
};
// The download's failure texts: no answer came, or its body broke off.
inline constexpr std::string_view kDownloadFailure = "다운로드 실패: ";
inline constexpr std::string_view kDownloadStreamFailure = "다운로드 스트림 오류: ";

// Thrown by a download whose body announced or passed its `max_bytes`,
// before the rest of it is read; what() is the stream error text.
class DownloadTooLarge : public Error {
 public:
  using Error::Error;
};
// (received, announced total) after each piece; runs on the transfer thread.
using DownloadProgressFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
// The artifact's bytes, at most `max_bytes` of them (the caller's bound for
// the kind of file it asks for). Its body is read through `gate` when given.
awaitable<DownloadedArtifact> download_send_mode_artifact(const ApiClient& api, std::string token,
                                                          std::string artifact_id, std::size_t max_bytes,
                                                          DownloadProgressFn on_progress = {},
                                                          std::shared_ptr<ReadGate> gate = nullptr);
awaitable<json::value> fetch_project_storage_quota(const ApiClient& api, std::string token, std::string project_id);
awaitable<json::value> list_send_mode_projects(const ApiClient& api, std::string token);

// The shared canvas of a project: one call with the bearer and this time-out,
// the ids already passed validate_project_id (they stand in the path as given).
inline constexpr std::chrono::seconds kCanvasTimeout{20};
ApiCall canvas_call(std::string method, std::string path, std::string operation, std::string token);

// Canvas groups. Status failures carry no body detail. The list answers
// {"groups": [...]}; create and update answer the saved group (an empty body
// is the parse failure); the delete answers null for an empty 2xx, since the
// group is gone all the same.
awaitable<json::value> list_canvas_groups(const ApiClient& api, std::string token, std::string project_id);
awaitable<json::value> create_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           json::value body);
awaitable<json::value> update_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           std::string group_id, json::value body);
awaitable<json::value> delete_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           std::string group_id);

// Layer sessions. Status failures carry no body detail; the answers pass
// through unread. A create needs its record (an empty body is the parse
// failure); an update or a delete answered with an empty 2xx took effect and
// answers null.
awaitable<json::value> list_layer_sessions(const ApiClient& api, std::string token, std::string project_id);
awaitable<json::value> create_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            json::value body);
awaitable<json::value> update_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            std::string session_id, json::value body);
awaitable<json::value> delete_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            std::string session_id);

// The file name of a Content-Disposition value ("bundle.json" when none can
// be read), reduced to a plain base name.
std::string disposition_file_name(const std::optional<std::string>& header);
// Whether a media type reads as type "/" subtype [; parameters].
bool is_valid_content_type(std::string_view content_type);

}  // namespace vq::api
