/*
 * Turns workshare operations into HTTP calls. Plain JSON calls start from json_call and canvas
 * calls from canvas_call; both end in api_json, or in api_json_or_null where an empty success is a
 * valid answer. The upload builds a multipart call of its own with a longer time-out. The download
 * uses the HTTP client directly, because it collects the body in a shared sink on the transfer
 * thread and judges the outcome after the send. Ids are checked before they are joined into a
 * path, so a bad one throws before anything is sent.
 */
#include "api/send_mode.hpp"

#include "api/body_buffer.hpp"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "util/ascii.hpp"
#include "util/error.hpp"

// Asio frees coroutine frames from its recycling allocator (aligned_alloc);
// GCC 12 takes the pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq::api {

namespace {

// Plain JSON calls get 30 s, while an artifact's body may take up to 600 s in either direction.
constexpr std::chrono::seconds kCallTimeout{30};
constexpr std::chrono::seconds kTransferTimeout{600};

// The characters accepted on both sides of the slash in a media type. A space, a quote or a second
// slash is not among them.
bool is_token_char(char c) {
  return ascii::is_alnum(c) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// One JSON call with the bearer and a time-out (built before any co_await).
ApiCall json_call(const char* method, std::string path, const char* operation, std::string token, bool detail) {
  // Without detail, api_send neither reads a failure's body nor adds it to the message. With
  // detail true, the call keeps the setting ApiCall starts with.
  ApiCall c(method, std::move(path), operation);
  c.auth(std::move(token)).time_out(kCallTimeout);
  if (!detail) c.without_detail();
  return c;
}

}  // namespace

void check_path_id(std::string_view id, std::string_view what) {
  // This bound is wider than the one in is_valid_project_id: an id of 100 letters passes here and
  // fails there.
  if (id.empty() || id.size() > 128 || !ascii::is_id_text(id))
    throw Error(fmt::format("invalid {} id", what));
}

bool is_valid_project_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && ascii::is_id_text(id);
}

void validate_project_id(std::string_view id) {
  if (!is_valid_project_id(id)) throw Error(std::string(kInvalidProjectId));
}

// For "text/html; charset=utf-8" the semicolon is at 9 and the slash at 4, which leaves "text" and
// "html" to check. The parameters after the semicolon are not looked at.
bool is_valid_content_type(std::string_view ct) {
  auto semi = ct.find(';');
  // Without a semicolon, semi is npos and substr takes the whole text.
  auto main = ct.substr(0, semi);
  auto slash = main.find('/');
  if (slash == std::string_view::npos) return false;
  // Spaces between the subtype and the semicolon are dropped next, so "text/plain ; x=1" passes. A
  // space before the type still fails the character test.
  auto type = main.substr(0, slash), sub = main.substr(slash + 1);
  while (!sub.empty() && sub.back() == ' ') sub.remove_suffix(1);
  return !type.empty() && !sub.empty() && std::all_of(type.begin(), type.end(), is_token_char) &&
         std::all_of(sub.begin(), sub.end(), is_token_char);
}

// Finds the quoted filename parameter and cuts it down to its last path component. For example,
// attachment; filename="a/b.json" gives b.json.
std::string disposition_file_name(const std::optional<std::string>& header) {
  const std::string fallback = "bundle.json";
  if (!header) return fallback;
  // One byte outside printable ASCII and tab, such as raw UTF-8, rejects the whole header and not
  // just that byte.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return fallback;
  // The match is exact, so an unquoted name or the extended filename*= form ends in the fallback.
  auto open = header->find("filename=\"");
  if (open == std::string::npos) return fallback;
  // 10 is the length of filename=" with its opening quote, so start is the first byte of the name.
  auto start = open + 10;
  auto end = header->find('"', start);
  // With no closing quote, the rest of the header counts as the name.
  std::string name = header->substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A name is only ever a base name: no folders, no way up.
  auto cut = name.find_last_of("/\\");
  // Both separators count whatever the platform, so "..\x.json" becomes "x.json".
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // This has to follow the cut, because "a/.." only turns into ".." there.
  if (name == "." || name == "..") return fallback;
  return name;
}

awaitable<json::value> create_send_mode_project(const ApiClient& api, std::string token, json::value body) {
  auto call = json_call("POST", "/send-mode/projects", "프로젝트 생성", std::move(token), false);
  call.body(std::move(body));
  co_return co_await api_json(api, std::move(call));
}

// Asks json_call to keep the failure detail, unlike the project calls that pass false, so a
// refusal can carry text drawn from the answer's body.
awaitable<json::value> create_send_mode_model(const ApiClient& api, std::string token, std::string project_id,
                                              json::value body) {
  check_path_id(project_id, "project");
  auto call = json_call("POST", "/send-mode/projects/" + project_id + "/models", "모델 생성", std::move(token), true);
  call.body(std::move(body));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> create_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                json::value body) {
  check_path_id(project_id, "project");
  auto call =
      json_call("POST", "/send-mode/projects/" + project_id + "/versions", "버전 생성", std::move(token), true);
  call.body(std::move(body));
  co_return co_await api_json(api, std::move(call));
}

// Checks the ids and the content type first, then sends one multipart form. It does not use
// json_call, as it needs the transfer time-out and its own prefix for send failures.
awaitable<json::value> upload_send_mode_artifact(const ApiClient& api, std::string token, std::string project_id,
                                                 std::string version_id, ArtifactSource source, std::string kind,
                                                 std::string platform, std::string file_name,
                                                 std::string content_type) {
  check_path_id(project_id, "project");
  check_path_id(version_id, "version");
  if (!is_valid_content_type(content_type)) throw Error("failed to parse the content type \"" + content_type + "\"");
  // The first source that is set wins: an open file, then a path, then the bytes in memory. The
  // open file goes along with source.length, so the caller must have set that length.
  MultipartPart file =
      source.open_file ? MultipartPart::from_open_file("file", file_name, content_type, source.open_file, source.length)
      : source.file    ? MultipartPart::from_file("file", file_name, content_type, *source.file)
                       : MultipartPart::memory("file", file_name, content_type, source.bytes);
  std::vector<MultipartPart> parts;
  // The file part goes first and the text fields follow it.
  parts.push_back(std::move(file));
  parts.push_back(MultipartPart::text("kind", std::move(kind)));
  parts.push_back(MultipartPart::text("platform", std::move(platform)));
  // The name is sent a second time as a field of its own, which is why file_name was not moved
  // into the file part.
  parts.push_back(MultipartPart::text("fileName", file_name));
  ApiCall call("POST", "/send-mode/projects/" + project_id + "/versions/" + version_id + "/artifacts",
               "아티팩트 업로드");
  call.auth(std::move(token)).form(std::move(parts)).time_out(kTransferTimeout).send_failure("업로드 실패: ");
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> commit_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                std::string version_id) {
  check_path_id(project_id, "project");
  check_path_id(version_id, "version");
  // A POST without a body: json_body stays unset, so api_send writes none. The answer still has to
  // be JSON, and an empty one throws.
  auto call = json_call("POST", "/send-mode/projects/" + project_id + "/versions/" + version_id + "/commit",
                        "버전 발행", std::move(token), false);
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> delete_send_mode_version(const ApiClient& api, std::string token, std::string project_id,
                                                std::string version_id) {
  check_path_id(project_id, "project");
  check_path_id(version_id, "version");
  auto call = json_call("DELETE", "/send-mode/projects/" + project_id + "/versions/" + version_id, "버전 삭제",
                        std::move(token), false);
  // An empty 2xx means the version is gone all the same.
  co_return co_await api_json_or_null(api, std::move(call));
}

awaitable<json::value> fetch_project_storage_quota(const ApiClient& api, std::string token, std::string project_id) {
  check_path_id(project_id, "project");
  auto call = json_call("GET", "/send-mode/projects/" + project_id + "/storage-quota", "용량 조회", std::move(token),
                        false);
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> list_send_mode_projects(const ApiClient& api, std::string token) {
  auto call = json_call("GET", "/send-mode/projects", "프로젝트 조회", std::move(token), false);
  co_return co_await api_json(api, std::move(call));
}

// The ids must be checked before the path gets here, as canvas_path does, because this function
// takes any path as it is.
ApiCall canvas_call(std::string method, std::string path, std::string operation, std::string token) {
  ApiCall c(std::move(method), std::move(path), std::move(operation));
  c.auth(std::move(token)).time_out(kCanvasTimeout).without_detail();
  return c;
}

namespace {

// "/send-mode/projects/{project}/{collection}[/{item}]", each id checked.
std::string canvas_path(std::string_view project_id, std::string_view collection,
                        std::optional<std::string_view> item_id = std::nullopt) {
  // Both ids are checked before they are joined. With "p1", "canvas-groups" and "g7" the result is
  // "/send-mode/projects/p1/canvas-groups/g7"; without an item it ends at the collection.
  validate_project_id(project_id);
  auto path = "/send-mode/projects/" + std::string(project_id) + "/" + std::string(collection);
  if (!item_id) return path;
  validate_project_id(*item_id);
  return path + "/" + std::string(*item_id);
}

}  // namespace

awaitable<json::value> list_canvas_groups(const ApiClient& api, std::string token, std::string project_id) {
  // The id is checked inside canvas_path while the arguments are built, so a bad one throws before
  // the call exists.
  auto call = canvas_call("GET", canvas_path(project_id, "canvas-groups"), "공유 그룹 조회", std::move(token));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> create_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           json::value body) {
  auto call = canvas_call("POST", canvas_path(project_id, "canvas-groups"), "공유 그룹 작성", std::move(token));
  call.body(std::move(body));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> update_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           std::string group_id, json::value body) {
  auto call = canvas_call("PATCH", canvas_path(project_id, "canvas-groups", group_id), "공유 그룹 저장", std::move(token));
  call.body(std::move(body));
  // An empty answer throws here, because the caller is owed the saved group; update_layer_session
  // accepts one.
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> delete_canvas_group(const ApiClient& api, std::string token, std::string project_id,
                                           std::string group_id) {
  auto call = canvas_call("DELETE", canvas_path(project_id, "canvas-groups", group_id), "공유 그룹 삭제", std::move(token));
  co_return co_await api_json_or_null(api, std::move(call));
}

awaitable<json::value> list_layer_sessions(const ApiClient& api, std::string token, std::string project_id) {
  auto call = canvas_call("GET", canvas_path(project_id, "layer-sessions"), "레이어 세션 조회", std::move(token));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> create_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            json::value body) {
  auto call = canvas_call("POST", canvas_path(project_id, "layer-sessions"), "레이어 세션 작성", std::move(token));
  call.body(std::move(body));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> update_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            std::string session_id, json::value body) {
  auto call = canvas_call("PATCH", canvas_path(project_id, "layer-sessions", session_id), "레이어 세션 저장",
                          std::move(token));
  call.body(std::move(body));
  // An empty success gives null, so a caller must be ready for an answer without a record.
  co_return co_await api_json_or_null(api, std::move(call));
}

awaitable<json::value> delete_layer_session(const ApiClient& api, std::string token, std::string project_id,
                                            std::string session_id) {
  auto call = canvas_call("DELETE", canvas_path(project_id, "layer-sessions", session_id), "레이어 세션 삭제",
                          std::move(token));
  co_return co_await api_json_or_null(api, std::move(call));
}

// Streams the body into a sink while the coroutine waits, then tests the outcome from the broadest
// failure to the narrowest. The bytes are handed out only when every test has passed.
awaitable<DownloadedArtifact> download_send_mode_artifact(const ApiClient& api, std::string token,
                                                          std::string artifact_id, std::size_t max_bytes,
                                                          DownloadProgressFn on_progress,
                                                          std::shared_ptr<ReadGate> gate) {
  check_path_id(artifact_id, "artifact");
  // Shared with the transfer thread, which fills it.
  struct Sink {
    BodyBuffer bytes;
    std::optional<std::uint64_t> total;
    // A view, so it must point to text that outlives the transfer, as the constants assigned below
    // do.
    std::optional<std::string_view> failure;  // why the sink stopped the transfer
  };
  // The coroutine and both callbacks share ownership, so the sink lives as long as any of them.
  auto sink = std::make_shared<Sink>();
  HttpRequest req;
  req.url = api.url("/send-mode/artifacts/" + artifact_id + "/download");
  req.bearer = std::move(token);
  req.timeout = kTransferTimeout;
  // A server that stops sending ends the download, and with it whatever
  // turn its reader holds.
  req.stall_after = api.transfer_stall;
  req.gate = std::move(gate);
  // The layer refuses a length announced above the cap before any body byte,
  // and stops the body at the byte that passes it.
  req.max_body = max_bytes;
  // The body of a failure is not read.
  req.accept_head = [sink, max_bytes](long status, const Headers& headers) {
    if (status < 200 || status > 299) return false;
    // Stays empty when the server declares no usable length; progress then reports a count without
    // a total.
    sink->total = declared_body_length(headers);
    // A length past the cap is refused right after this.
    if (sink->total && *sink->total <= max_bytes) {
      try {
        // Makes room for the declared size up front. The size test before it keeps a huge
        // announced length from causing an allocation.
        sink->bytes.expect(*sink->total);
      } catch (const std::bad_alloc&) {
        // Blocks would not help: the body is joined into one string of this
        // size at its end.
        sink->failure = kBodyOutOfMemory;
        return false;
      }
    }
    return true;
  };
  // On the transfer thread, inside the HTTP library: no exception leaves it.
  req.on_chunk = [sink, progress = std::move(on_progress)](std::string_view piece) {
    try {
      // A false result means more bytes came than were declared, and returning false stops the
      // transfer.
      if (!sink->bytes.append(piece)) {
        sink->failure = kBodyPastItsLength;
        return false;
      }
    } catch (const std::bad_alloc&) {
      sink->failure = kBodyOutOfMemory;
      return false;
    }
    // Called after the append, so the count includes this piece. It runs outside the try block, so
    // the callback itself must not throw.
    if (progress) progress(sink->bytes.size(), sink->total);
    return true;
  };
  auto r = co_await api.http->send(std::move(req));
  const long status = r.response.status;
  // No head means no status to judge, so this test comes before the one on the status.
  if (!r.got_head) throw Error(std::string(kDownloadFailure) + r.error);
  // Must precede the body tests: accept_head turned this body down on purpose, and that must not
  // be reported as a stream error.
  if (status < 200 || status > 299) throw Error(fmt::format("아티팩트 다운로드 실패 (HTTP {})", status));
  // Has a type of its own, so a caller can tell an oversized artifact from other failures by
  // catching it before Error.
  if (r.too_large)
    throw DownloadTooLarge(fmt::format("{}the artifact is larger than {} bytes", kDownloadStreamFailure, max_bytes));
  const std::string stream_error(kDownloadStreamFailure);
  // The sink's reason goes before r.error, because a transfer stopped by a callback would
  // otherwise hide why it was stopped.
  if (sink->failure) throw Error(stream_error + std::string(*sink->failure));
  if (!r.ok()) throw Error(stream_error + r.error);
  std::string bytes;
  try {
    // Joining the blocks may need one more large allocation, so running out of memory is still
    // possible after a complete transfer.
    bytes = sink->bytes.take();
  } catch (const std::bad_alloc&) {
    throw Error(stream_error + std::string(kBodyOutOfMemory));
  }
  co_return DownloadedArtifact{std::move(bytes), disposition_file_name(r.response.header("content-disposition"))};
}

}  // namespace vq::api
