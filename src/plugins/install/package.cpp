#include "plugins/install/package.hpp"

#include <set>

#include <fmt/format.h>

#include "app/shell_commands.hpp"
#include "platform/user_temp.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/zip_extract.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::plugins {

namespace {

// Reads one record of the manifest; `path` names it in failure texts.
class RecordReader {
 public:
  RecordReader(const json::value& v, std::string path, std::string_view record,
               const std::set<std::pair<std::string, std::string>>& repeated, std::string dup_path)
      : path_(std::move(path)), repeated_(repeated), dup_path_(std::move(dup_path)) {
    if (!v.is_object()) fail(fmt::format("invalid type: {}, expected struct {}", json::describe_value(v), record));
    obj_ = &v.get_object();
  }

  [[noreturn]] void fail(std::string_view detail) const {
    throw Error(path_.empty() ? std::string(detail) : fmt::format("{}: {}", path_, detail));
  }

  const json::value& need(std::string_view key) const {
    if (repeated_.count({dup_path_, std::string(key)})) fail(fmt::format("duplicate field `{}`", key));
    auto* v = json::find(*obj_, key);
    if (!v) fail(fmt::format("missing field `{}`", key));
    return *v;
  }
  std::string text(std::string_view key) const {
    auto& v = need(key);
    if (!v.is_string()) fail(fmt::format("invalid type: {}, expected a string", json::describe_value(v)));
    return std::string(json::view(v.get_string()));
  }
  const json::array& sequence(std::string_view key) const {
    auto& v = need(key);
    if (!v.is_array()) fail(fmt::format("invalid type: {}, expected a sequence", json::describe_value(v)));
    return v.get_array();
  }
  // Each record of an array under `key`.
  template <typename F>
  void each_record(std::string_view key, std::string_view record, F&& f) const {
    auto& list = sequence(key);
    const auto dups = fmt::format("{}/{}/[]", dup_path_, key);
    for (std::size_t i = 0; i < list.size(); ++i) {
      RecordReader r(list[i], fmt::format("{}{}{}[{}]", path_, path_.empty() ? "" : ".", key, i), record, repeated_,
                     dups);
      f(r);
    }
  }

 private:
  std::string path_;
  const std::set<std::pair<std::string, std::string>>& repeated_;
  std::string dup_path_;
  const json::object* obj_ = nullptr;
};

std::vector<std::string> read_versions(const RecordReader& r) {
  std::vector<std::string> out;
  auto& list = r.sequence("versions");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string())
      r.fail(fmt::format("versions[{}]: invalid type: {}, expected a string", i, json::describe_value(list[i])));
    out.emplace_back(json::view(list[i].get_string()));
  }
  return out;
}

// A GET of the plug-in family with its own failure texts: the send, the
// status (body unread) and the body.
awaitable<api::HttpResponse> plugin_get(const api::ApiClient& api, std::string url, std::string token,
                                        std::chrono::seconds timeout, std::size_t max_body,
                                        std::string_view status_operation, std::string_view body_failure) {
  api::HttpRequest req;
  req.url = std::move(url);
  req.bearer = std::move(token);
  req.timeout = timeout;
  req.max_body = max_body;
  auto r = co_await api.http->send(std::move(req));
  const long status = r.response.status;
  const bool success = status >= 200 && status <= 299;
  if (r.got_head && !success) throw Error(api::status_failure_text(status_operation, status));
  if (!r.ok()) {
    if (r.got_head) throw Error(std::string(body_failure) + r.error);
    throw Error(std::string(api::kSendFailurePrefix) + r.error);
  }
  co_return std::move(r.response);
}

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// The package's digest against the manifest's (blanks around it and letter
// case ignored).
void check_package_digest(const RemotePluginPackage& p, std::string_view bytes) {
  auto expected = text::trim(p.checksum_sha256);
  if (expected.empty())
    throw Error(fmt::format("{} {} 플러그인 패키지 체크섬이 비어 있습니다", p.plugin_id, p.plugin_version));
  auto actual = crypto::sha256_hex(bytes);
  if (expected.size() != actual.size() || !text::iequals_ascii(expected, actual))
    throw Error(fmt::format("{} {} 플러그인 패키지 체크섬 불일치: expected {}, actual {}", p.plugin_id,
                            p.plugin_version, expected, actual));
}

}  // namespace

RemotePluginManifest read_plugin_manifest(const PluginManifestAnswer& answer) {
  std::set<std::pair<std::string, std::string>> repeated;
  for (auto& d : json::find_duplicate_keys(answer.text)) repeated.emplace(std::move(d.path), std::move(d.key));

  RemotePluginManifest m;
  RecordReader root(answer.value, "", "RemotePluginManifest", repeated, "");
  root.each_record("items", "RemotePluginPackage", [&](const RecordReader& r) {
    RemotePluginPackage p;
    p.plugin_id = r.text("pluginId");
    p.plugin_version = r.text("pluginVersion");
    p.artifact_id = r.text("artifactId");
    p.checksum_sha256 = r.text("checksumSha256");
    r.each_record("supportedCadTargets", "RemotePluginCadTarget", [&](const RecordReader& t) {
      RemotePluginCadTarget target;
      target.host = t.text("host");
      target.versions = read_versions(t);
      p.supported_cad_targets.push_back(std::move(target));
    });
    m.items.push_back(std::move(p));
  });
  return m;
}

awaitable<PluginManifestAnswer> fetch_plugin_manifest(const api::ApiClient& api, std::string token, std::string os,
                                                      std::string desktop_version) {
  auto url = api.url("/plugins/manifest") + "?os=" + url::form_encode(os) +
             "&desktopVersion=" + url::form_encode(desktop_version);
  auto r = co_await plugin_get(api, std::move(url), std::move(token), kManifestTimeout, api::kDefaultMaxBody, "플러그인 매니페스트 조회",
                               api::kParseFailurePrefix);
  PluginManifestAnswer answer;
  answer.value = api::parse_answer_json(r.body);
  answer.text = std::move(r.body);
  co_return answer;
}

std::optional<RemotePluginPackage> match_plugin_package(const std::vector<RemotePluginPackage>& packages,
                                                        std::string_view platform,
                                                        const std::vector<std::string>& versions) {
  for (auto& p : packages) {
    if (p.plugin_id != platform) continue;
    for (auto& target : p.supported_cad_targets) {
      if (target.host != platform) continue;
      for (auto& v : target.versions)
        if (std::find(versions.begin(), versions.end(), v) != versions.end()) return p;
    }
  }
  return std::nullopt;
}

std::filesystem::path plugin_staging_path(std::string_view platform) {
  return platform::user_temp_dir() / fmt::format("velqor-studio-plugin-{}-{}", platform, crypto::uuid_v4());
}

void extract_plugin_zip(std::string_view bytes, const std::filesystem::path& staging) {
  extract_zip_safely(bytes, staging, {"플러그인 패키지 zip 파싱 실패: ", "플러그인 패키지 항목 읽기 실패: "});
}

awaitable<FetchedPluginPackage> fetch_plugin_package(std::shared_ptr<api::ApiClient> api,
                                                     std::shared_ptr<auth::AuthService> auth, std::string platform,
                                                     std::vector<std::string> versions) {
  auto token = co_await auth->access_token();
  if (!token.ok()) throw Error(token.error());
  auto answer = co_await fetch_plugin_manifest(*api, token.value(), std::string(kPluginOs), kAppVersion);
  RemotePluginManifest manifest;
  try {
    manifest = read_plugin_manifest(answer);
  } catch (const Error& e) {
    throw Error(std::string("플러그인 매니페스트 파싱 실패: ") + e.what());
  }
  auto package = match_plugin_package(manifest.items, platform, versions);
  if (!package)
    throw Error(fmt::format("{}용 원격 플러그인 패키지가 없습니다 (CAD 버전: {})", platform, join(versions, ", ")));

  auto response = co_await plugin_get(*api, api->url("/plugins/artifacts/" + url::form_encode(package->artifact_id)),
                                      token.value(), kPackageTimeout, kMaxPackageBytes, "플러그인 패키지 다운로드",
                                      "플러그인 패키지 읽기 실패: ");
  // Digest and unpacking are bulk work: off the runtime, in the same order.
  auto unpack = [bytes = std::move(response.body), package = *package, platform]() {
    check_package_digest(package, bytes);
    auto staging = plugin_staging_path(platform);
    // Links on the way to the staging folder are refused with the
    // installers' text before the private temporary folder is made.
    ensure_no_link_on_path(staging);
    platform::ensure_user_temp_dir();
    extract_plugin_zip(bytes, staging);
    return FetchedPluginPackage{staging, package};
  };
  co_return co_await run_blocking(unpack);
}

}  // namespace vq::plugins
