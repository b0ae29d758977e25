/*
 * Installs a signed skill package into an outside AI client's skills folder. The coroutine
 * skill_install checks client and key, fetches the manifest, picks the record and downloads the
 * package, then passes owned copies of everything to install_skill_package on a blocking thread.
 * That function verifies the bytes, unpacks them into a staging folder inside the skills folder,
 * writes the marker and lets replace_skill_install swap the result in by renames. Failures travel
 * as Error with a text for the user, and the staging folder is removed on the way out. The one
 * piece of shared state is the table of locks per client and folder name.
 */
#include "skills/install.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "api/skills.hpp"
#include "app/shell_commands.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/zip_extract.hpp"
#include "util/crypto.hpp"
#include "util/ed25519.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::skills {

namespace {

constexpr std::string_view kSignatureRefused = "스킬 패키지 서명 검증 실패 — 변조되었거나 서명키가 다릅니다";

// An environment value that names a folder: set, not empty, absolute.
std::optional<stdfs::path> folder_env(const char* name) {
  auto v = fs::env(name);
  // A relative value would make the folder depend on the working directory, so it counts as unset
  // and the caller goes on to its next choice.
  if (!v || v->empty() || !stdfs::path(*v).is_absolute()) return std::nullopt;
  return stdfs::path(*v);
}

// File names on Linux are arbitrary bytes, while this text ends up in a JSON answer.
std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as an existing entry.
  // A status that cannot be read counts as absent.
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

void remove_tree(const stdfs::path& p) {
  // Errors are dropped because this runs while another failure is being reported or after the swap
  // has succeeded; neither outcome may change because cleaning up failed.
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Installs of one client and folder name run one at a time: two swaps at
// once could delete each other's backup.
std::unique_lock<std::mutex> lock_skill_folder(std::string_view client, std::string_view dir_name) {
  // guard protects the map only and is released before the wait on the folder's own mutex, so a
  // long installation does not hold up those of other folders. Entries are never erased and each
  // mutex sits behind a unique_ptr, so m stays valid after guard is released.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* m;
  {
    std::lock_guard g(guard);
    auto& slot = locks[fmt::format("{}\n{}", client, dir_name)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

json::value SkillInstallResult::to_json() const {
  return json::object{{"skillId", skill_id},
                      {"client", client},
                      {"skillVersion", skill_version},
                      {"installedPath", installed_path}};
}

stdfs::path resolve_skill_client_dir(std::string_view client) {
  auto home = folder_env("USERPROFILE");
  if (!home) home = folder_env("HOME");
  // A home folder is required before the client is looked at, so codex fails here without one even
  // when CODEX_HOME is set.
  if (!home) throw Error("사용자 홈 디렉터리를 찾을 수 없습니다.");
  if (client == kClaudeCode) return *home / ".claude" / "skills";
  if (client == kCodex) {
    if (auto codex = folder_env("CODEX_HOME")) return *codex / "skills";
    return *home / ".codex" / "skills";
  }
  throw Error(fmt::format("지원하지 않는 스킬 클라이언트입니다: {}", client));
}

LeftoverRules skill_staging_leftover_rules() {
  auto matches = [](std::string_view name) {
    // The whole name must fit, the 16-character prefix plus a 36-character UUID, 52 in all, so a
    // folder that merely begins with the prefix is not taken for a leftover.
    if (!name.starts_with(kStagingPrefix)) return false;
    const auto id = name.substr(kStagingPrefix.size());
    return id.size() == 36 && crypto::uuid_hex_digits(id).has_value();
  };
  LeftoverRules rules;
  // The folder is resolved when the rule is used, not while the list is built, so a missing home
  // folder does not throw here.
  for (std::string_view client : {kClaudeCode, kCodex})
    rules.push_back({[client] { return std::optional(resolve_skill_client_dir(client)); }, matches,
                     LeftoverKind::folder, nullptr});
  return rules;
}

RemoteSkillsManifest read_skills_manifest(const api::JsonAnswer& answer) {
  // Repeated keys are collected from the raw answer text and handed to the reader together with
  // the parsed value.
  const auto repeated = api::AnswerRecordReader::repeated_keys(answer.text);
  RemoteSkillsManifest m;
  api::AnswerRecordReader root(answer.value, "RemoteSkillsManifest", repeated);
  root.each_record("items", "RemoteSkillPackage", [&](const api::AnswerRecordReader& r) {
    RemoteSkillPackage p;
    p.skill_id = r.text("skillId");
    p.skill_version = r.text("skillVersion");
    p.artifact_id = r.text("artifactId");
    p.checksum_sha256 = r.text("checksumSha256");
    p.signature = r.text("signature");
    p.target_clients = r.texts("targetClients");
    p.install_dir_name = r.text("installDirName");
    p.min_desktop_version = r.opt_text("minDesktopVersion");
    m.items.push_back(std::move(p));
  });
  return m;
}

void validate_skill_dir_name(std::string_view name) {
  // Without dots and slashes the name is one direct child of the skills folder and can never equal
  // a staging or backup name, which both contain a dot. "cad-tools" passes; "-cad", ".." and
  // "cad.velqor-backup" throw. The status listing relies on the same rule to skip those folders.
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (name.empty() || name.size() > 64 || !allowed || name.front() == '-' || name.back() == '-')
    throw Error(fmt::format("잘못된 스킬 디렉터리명입니다: {}", name));
}

std::string skill_public_key(std::string_view public_key_text) {
  std::string fault;
  auto key = base64::decode_checked(public_key_text, &fault);
  if (!key) throw Error("스킬 서명 공개키 디코드 실패: " + fault);
  // The length is settled before point_fault looks at the key. A key that is no curve point gets
  // its own text here and is not mistaken later for a bad signature.
  if (key->size() != ed25519::kPublicKeyBytes) throw Error("스킬 서명 공개키 길이가 잘못되었습니다");
  if (auto bad = ed25519::point_fault(*key)) throw Error("스킬 서명 공개키 파싱 실패: " + *bad);
  return std::move(*key);
}

void verify_skill_package(const RemoteSkillPackage& package, std::string_view bytes,
                          std::string_view public_key_text) {
  // The digest is compared first, so a damaged download is reported as a checksum mismatch and not
  // as a signature failure. Surrounding blanks and letter case in the manifest's value do not
  // matter: " AB12… " matches "ab12…".
  const auto expected = text::trim(package.checksum_sha256);
  if (expected.empty()) throw Error("스킬 패키지 체크섬이 비어 있습니다");
  const auto actual = crypto::sha256_hex(bytes);
  if (expected.size() != actual.size() || !text::iequals_ascii(expected, actual))
    throw Error(fmt::format("스킬 패키지 체크섬 불일치: expected {}, actual {}", expected, actual));

  const auto key = skill_public_key(public_key_text);
  std::string fault;
  const auto signature_text = text::trim(package.signature);
  if (signature_text.empty()) throw Error("서명 없는 스킬 패키지는 설치할 수 없습니다");
  auto signature = base64::decode_checked(signature_text, &fault);
  if (!signature) throw Error("스킬 서명 디코드 실패: " + fault);
  if (signature->size() != ed25519::kSignatureBytes) throw Error("스킬 서명 길이가 잘못되었습니다");

  if (!ed25519::verify_strict(key, bytes, *signature)) throw Error(std::string(kSignatureRefused));
}

std::string skill_marker_text(const RemoteSkillPackage& package, std::uint64_t installed_at_ms) {
  // read_installed_skills finds an installation through skillId and skillVersion, both as strings;
  // renaming either key would make installed skills disappear from that listing.
  return json::write_pretty(json::object{{"skillId", package.skill_id},
                                         {"skillVersion", package.skill_version},
                                         {"artifactId", package.artifact_id},
                                         {"installedAtMs", installed_at_ms}});
}

stdfs::path replace_skill_install(const stdfs::path& skills_dir, std::string_view install_dir_name,
                                  const stdfs::path& staging) {
  // The caller holds the lock for this folder name. Staging, target and backup are all entries of
  // skills_dir, so each move is a rename within one folder and no files are copied.
  const auto target = skills_dir / std::string(install_dir_name);
  plugins::ensure_no_link_on_path(target);
  const auto backup = skills_dir / (std::string(install_dir_name) + std::string(kBackupSuffix));
  std::error_code ec;
  if (exists_no_follow(backup)) {
    // A backup that outlived an earlier run has to go first, because a folder cannot be renamed
    // onto one that is not empty.
    stdfs::remove_all(backup, ec);
    if (ec) throw Error("이전 백업 정리 실패: " + ec.message());
  }
  if (!exists_no_follow(target)) {
    stdfs::rename(staging, target, ec);
    if (ec) throw Error("스킬 설치 교체 실패: " + ec.message());
    return target;
  }
  stdfs::rename(target, backup, ec);
  if (ec) throw Error("기존 설치본 백업 실패: " + ec.message());
  stdfs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    // The result of moving the old installation back goes into a separate code, so the message
    // below still names the reason the swap failed.
    stdfs::rename(backup, target, ignored);
    throw Error("스킬 설치 교체 실패: " + ec.message());
  }
  // The new installation is already in place; a backup that cannot be deleted now is cleared by
  // the next installation of the same name.
  remove_tree(backup);
  return target;
}

SkillInstallResult install_skill_package(const RemoteSkillPackage& package, std::string_view bytes,
                                         std::string_view client, std::string_view public_key_text) {
  // Nothing is written to disk until the bytes are verified and the folder name is accepted, since
  // that name becomes part of a path.
  verify_skill_package(package, bytes, public_key_text);
  validate_skill_dir_name(package.install_dir_name);
  const auto skills_dir = resolve_skill_client_dir(client);
  plugins::create_dir_no_link(skills_dir);

  auto lock = lock_skill_folder(client, package.install_dir_name);
  const auto staging = skills_dir / (std::string(kStagingPrefix) + crypto::uuid_v4());
  try {
    plugins::create_dir_no_link(staging);
    plugins::extract_zip_safely(bytes, staging, {"스킬 패키지 zip 파싱 실패: ", "스킬 패키지 항목 읽기 실패: "});
    std::error_code ec;
    // SKILL.md must lie at the top of the package; one inside a subfolder does not count, nor does
    // a folder of that name.
    if (!stdfs::is_regular_file(stdfs::status(staging / "SKILL.md", ec)))
      throw Error("스킬 패키지에 SKILL.md가 없습니다 — 설치를 중단합니다");
    // The package's own marker, if any, is replaced by ours.
    const auto marker = staging / std::string(kSkillMarkerName);
    // The marker is written before the swap, so the folder takes its final name with its marker
    // already inside.
    try {
      plugins::ensure_no_link_on_path(marker);
      fs::atomic_write(marker, skill_marker_text(package, now_ms()), 0644);
    } catch (const Error& e) {
      throw Error(std::string("설치 마커 기록 실패: ") + e.what());
    }
    const auto installed = replace_skill_install(skills_dir, package.install_dir_name, staging);
    return {package.skill_id, std::string(client), package.skill_version, path_text(installed)};
  } catch (...) {
    remove_tree(staging);
    throw;
  }
}

awaitable<json::value> skill_install(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                     std::string skill_id, std::string client_arg, std::string public_key_text) {
  // Trimmed once here, because the client is compared exactly with the known names and with the
  // manifest's target clients.
  const std::string client(text::trim(client_arg));
  // An unknown client or no home folder fails before any sign-in or network work.
  (void)resolve_skill_client_dir(client);
  // So does a signing key that could verify no package: nothing is downloaded
  // only to be refused.
  (void)skill_public_key(public_key_text);

  auto token = co_await auth->access_token();
  if (!token.ok()) throw Error(token.error());
  auto answer = co_await api::fetch_skills_manifest(*api, token.value(), kAppVersion);
  RemoteSkillsManifest manifest;
  try {
    manifest = read_skills_manifest(answer);
  } catch (const Error& e) {
    throw Error(std::string("스킬 매니페스트 파싱 실패: ") + e.what());
  }
  // If the manifest lists an id twice, the first record is used.
  auto chosen = std::find_if(manifest.items.begin(), manifest.items.end(),
                             [&](const RemoteSkillPackage& p) { return p.skill_id == skill_id; });
  if (chosen == manifest.items.end()) throw Error("배포 중인 스킬이 아닙니다: " + skill_id);
  if (std::find(chosen->target_clients.begin(), chosen->target_clients.end(), client) == chosen->target_clients.end())
    throw Error(client + "는 이 스킬의 설치 대상이 아닙니다");

  auto response = co_await api::get_with_texts(
      *api, api->url("/skills/artifacts/" + url::form_encode(chosen->artifact_id)), token.value(),
      kSkillDownloadTimeout, kMaxSkillPackageBytes, "스킬 패키지 다운로드", "스킬 패키지 읽기 실패: ");
  // The lambda owns its data, and the body is moved so that a package of up to 512 MiB is not
  // copied here.
  auto install = [package = *chosen, bytes = std::move(response.body), client, key = std::move(public_key_text)] {
    return install_skill_package(package, bytes, client, key);
  };
  auto result = co_await run_blocking(install);
  co_return result.to_json();
}

}  // namespace vq::skills
