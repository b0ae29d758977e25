/*
 * Brings a plug-in package from the back end into an unpacked staging folder. fetch_plugin_package
 * drives the rest in a fixed order, as each step needs the one before: the token opens the
 * manifest, the manifest gives the artifact id and digest, and the digest must match before
 * anything is unpacked. On success the staging folder passes to the caller, who removes it with
 * remove_plugin_staging. Folders that outlive their process are recognised by name alone, so
 * plugin_staging_path and the leftover rule must agree on the form of that name.
 */
#include "plugins/install/package.hpp"

#include <fmt/format.h>

#include "api/answer_reader.hpp"
#include "app/shell_commands.hpp"
#include "platform/user_temp.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/zip_extract.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::plugins {

namespace {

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
  // A manifest without a digest fails the install instead of skipping the check.
  if (expected.empty())
    throw Error(fmt::format("{} {} 플러그인 패키지 체크섬이 비어 있습니다", p.plugin_id, p.plugin_version));
  auto actual = crypto::sha256_hex(bytes);
  if (expected.size() != actual.size() || !text::iequals_ascii(expected, actual))
    throw Error(fmt::format("{} {} 플러그인 패키지 체크섬 불일치: expected {}, actual {}", p.plugin_id,
                            p.plugin_version, expected, actual));
}

}  // namespace

RemotePluginManifest read_plugin_manifest(const PluginManifestAnswer& answer) {
  // Taken from the raw text, because the parsed value no longer shows that a key occurred twice.
  const auto repeated = api::AnswerRecordReader::repeated_keys(answer.text);
  RemotePluginManifest m;
  api::AnswerRecordReader root(answer.value, "RemotePluginManifest", repeated);
  // A package is appended only once all its fields have been read, and an Error from one record
  // ends the whole reading, so callers get a complete manifest or none.
  root.each_record("items", "RemotePluginPackage", [&](const api::AnswerRecordReader& r) {
    RemotePluginPackage p;
    p.plugin_id = r.text("pluginId");
    p.plugin_version = r.text("pluginVersion");
    p.artifact_id = r.text("artifactId");
    p.checksum_sha256 = r.text("checksumSha256");
    r.each_record("supportedCadTargets", "RemotePluginCadTarget", [&](const api::AnswerRecordReader& t) {
      RemotePluginCadTarget target;
      target.host = t.text("host");
      target.versions = t.texts("versions");
      p.supported_cad_targets.push_back(std::move(target));
    });
    m.items.push_back(std::move(p));
  });
  return m;
}

awaitable<PluginManifestAnswer> fetch_plugin_manifest(const api::ApiClient& api, std::string token, std::string os,
                                                      std::string desktop_version) {
  // Both values are encoded, so a character such as "&" or "+" in them cannot change the query.
  auto url = api.url("/plugins/manifest") + "?os=" + url::form_encode(os) +
             "&desktopVersion=" + url::form_encode(desktop_version);
  // The client is held by reference across this suspension, so the caller must keep it alive until
  // the coroutine ends. fetch_plugin_package does so by awaiting it while holding the shared_ptr.
  auto r = co_await api::get_with_texts(api, std::move(url), std::move(token), kManifestTimeout, api::kDefaultMaxBody, "플러그인 매니페스트 조회",
                               api::kParseFailurePrefix);
  PluginManifestAnswer answer;
  // Parsed before the body is moved into the answer; the other way round the parser would get a
  // moved-from string.
  answer.value = api::parse_answer_json(r.body);
  answer.text = std::move(r.body);
  co_return answer;
}

std::optional<RemotePluginPackage> match_plugin_package(const std::vector<RemotePluginPackage>& packages,
                                                        std::string_view platform,
                                                        const std::vector<std::string>& versions) {
  // The first hit wins, whatever its plug-in version, so the manifest's order matters. With
  // versions {"2024", "2025"}, a package whose target lists only "2025" already matches, though it
  // may not serve 2024. An empty versions list matches nothing.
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

void remove_plugin_staging(const std::filesystem::path& staging, std::string_view log_prefix) {
  std::error_code ec;
  // The error-code overload reports failure without a filesystem exception, which matters as this
  // runs inside a catch block and a destructor. A folder that was never created is no error.
  std::filesystem::remove_all(staging, ec);
  if (ec) log::line(std::string(log_prefix) + ec.message());
}

namespace {

constexpr std::string_view kStagingPrefix = "velqor-studio-plugin-";

}  // namespace

std::filesystem::path plugin_staging_path(std::string_view platform) {
  // A new UUID on each call keeps two installs of the same platform out of each other's folder.
  return platform::user_temp_dir() / fmt::format("{}{}-{}", kStagingPrefix, platform, crypto::uuid_v4());
}

LeftoverRule plugin_staging_leftover_rule() {
  // "<prefix><platform>-<uuid>": a platform of at least one character.
  auto matches = [](std::string_view name) {
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    constexpr std::size_t kId = 36;
    // The 2 stands for one platform character and the hyphen before the id. This test must come
    // first, since it keeps the offsets below inside the name. For "zwcad" the name has 21 + 5 + 1
    // + 36 = 63 characters, so the hyphen is looked for at index 63 - 36 - 1 = 26.
    if (!name.starts_with(kStagingPrefix) || name.size() < kStagingPrefix.size() + 2 + kId) return false;
    const auto id = name.substr(name.size() - kId);
    return name[name.size() - kId - 1] == '-' && crypto::uuid_hex_digits(id).has_value();
  };
  return {[] { return std::optional(platform::user_temp_dir()); }, matches, LeftoverKind::folder, nullptr};
}

void extract_plugin_zip(std::string_view bytes, const std::filesystem::path& staging) {
  extract_zip_safely(bytes, staging, {"플러그인 패키지 zip 파싱 실패: ", "플러그인 패키지 항목 읽기 실패: "});
}

awaitable<FetchedPluginPackage> fetch_plugin_package(std::shared_ptr<api::ApiClient> api,
                                                     std::shared_ptr<auth::AuthService> auth, std::string platform,
                                                     std::vector<std::string> versions) {
  auto token = co_await auth->access_token();
  // The token service reports failure in its result, which becomes an Error here like the failures
  // of the later steps.
  if (!token.ok()) throw Error(token.error());
  auto answer = co_await fetch_plugin_manifest(*api, token.value(), std::string(kPluginOs), kAppVersion);
  RemotePluginManifest manifest;
  // Only the reading of records gets this prefix; send and status failures arrive from
  // fetch_plugin_manifest with their own text.
  try {
    manifest = read_plugin_manifest(answer);
  } catch (const Error& e) {
    throw Error(std::string("플러그인 매니페스트 파싱 실패: ") + e.what());
  }
  auto package = match_plugin_package(manifest.items, platform, versions);
  if (!package)
    throw Error(fmt::format("{}용 원격 플러그인 패키지가 없습니다 (CAD 버전: {})", platform, join(versions, ", ")));

  auto response = co_await api::get_with_texts(*api, api->url("/plugins/artifacts/" + url::form_encode(package->artifact_id)),
                                      token.value(), kPackageTimeout, kMaxPackageBytes, "플러그인 패키지 다운로드",
                                      "플러그인 패키지 읽기 실패: ");
  // Digest and unpacking are bulk work: off the runtime, in the same order.
  auto unpack = [bytes = std::move(response.body), package = *package, platform]() {
    // Runs before a staging path is chosen, so a mismatch leaves nothing on disk. The lambda owns
    // the bytes and its copies of the package and platform, and so does not depend on the
    // coroutine's locals.
    check_package_digest(package, bytes);
    auto staging = plugin_staging_path(platform);
    // Links on the way to the staging folder are refused with the
    // installers' text before the private temporary folder is made.
    ensure_no_link_on_path(staging);
    platform::ensure_user_temp_dir();
    try {
      extract_plugin_zip(bytes, staging);
    } catch (...) {
      // What was unpacked before the failure goes with it (a package stopped
      // at the unpacking limit would leave gigabytes behind).
      remove_plugin_staging(staging);
      throw;
    }
    return FetchedPluginPackage{staging, package};
  };
  co_return co_await run_blocking(unpack);
}

}  // namespace vq::plugins
