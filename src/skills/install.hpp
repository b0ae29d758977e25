#pragma once
// Signed skill packages for the outside AI clients Claude Code and Codex: the
// clients' skills folders, the manifest records, the checks of a package
// (digest, strict Ed25519 signature) and its installation beside the previous
// one, swapped in with a backup.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer_reader.hpp"
#include "app/leftovers.hpp"
#include "api/client.hpp"
#include "auth/service.hpp"
#include "util/json.hpp"

namespace vq::skills {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kClaudeCode = "claude-code";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kSkillMarkerName = ".velqor-skill.json";
inline constexpr std::string_view kStagingPrefix = ".velqor-staging-";
inline constexpr std::string_view kBackupSuffix = ".velqor-backup";
inline constexpr std::chrono::seconds kSkillDownloadTimeout{300};
// The package is held in memory whole before anything is checked.
inline constexpr std::size_t kMaxSkillPackageBytes = 512u << 20;

struct RemoteSkillPackage {
  std::string skill_id;
  std::string skill_version;
  std::string artifact_id;
  std::string checksum_sha256;
  std::string signature;
  std::vector<std::string> target_clients;
  std::string install_dir_name;
  std::optional<std::string> min_desktop_version;  // carried, not evaluated
};

struct RemoteSkillsManifest {
  std::vector<RemoteSkillPackage> items;
};

struct SkillInstallResult {
  std::string skill_id;
  std::string client;
  std::string skill_version;
  std::string installed_path;
  json::value to_json() const;
};

// The client's skills folder: <home>/.claude/skills, or for codex
// <CODEX_HOME>/skills when set and not empty, else <home>/.codex/skills. The
// home folder is USERPROFILE, else HOME; an empty or relative value counts
// as unset. Creates nothing; throws vq::Error with the user's text.
// The staging folders a killed installation left in each client's skills
// folder (an installation under way made its own after the start).
LeftoverRules skill_staging_leftover_rules();

stdfs::path resolve_skill_client_dir(std::string_view client);

// Throws with the reader's text (records "struct RemoteSkills...").
RemoteSkillsManifest read_skills_manifest(const api::JsonAnswer& answer);

// 1 to 64 of a-z, 0-9 and "-", not beginning or ending with "-".
void validate_skill_dir_name(std::string_view name);

// The signing key from its Base64 setting; throws the setting's fault
// (decoding, length, not a curve point) with the install's texts.
std::string skill_public_key(std::string_view public_key_text);

// Digest, public key text and signature of the package bytes; throws the
// first failure's text.
void verify_skill_package(const RemoteSkillPackage& package, std::string_view bytes,
                          std::string_view public_key_text);

// The marker's exact text (pretty JSON, no line end after the brace).
std::string skill_marker_text(const RemoteSkillPackage& package, std::uint64_t installed_at_ms);

// Moves the staging folder to <skills>/<name>, the previous installation
// aside to the backup name while it runs and back when the move fails.
stdfs::path replace_skill_install(const stdfs::path& skills_dir, std::string_view install_dir_name,
                                  const stdfs::path& staging);

// The blocking installation of a downloaded package.
SkillInstallResult install_skill_package(const RemoteSkillPackage& package, std::string_view bytes,
                                         std::string_view client, std::string_view public_key_text);

// The command body: client check, signing key, token, manifest, package,
// download, install.
awaitable<json::value> skill_install(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                     std::string skill_id, std::string client, std::string public_key_text);

}  // namespace vq::skills
