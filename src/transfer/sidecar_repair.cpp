/*
 * Uploads sidecar files still lying in the staging root for versions the caller names, then purges
 * old staging files. The command parses the whole candidate list first, and repair_sidecars
 * handles the candidates one after another: read the file, obtain a token, upload, and delete the
 * local copies once the upload succeeded. A candidate that can't be read or uploaded is skipped,
 * so the rest still get their turn. The purge runs once after the loop, and its count is returned
 * with the repaired version ids.
 */
#include "transfer/sidecar_repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/send_mode.hpp"
#include "app/record_reader.hpp"
#include "auth/service.hpp"
#include "cad/platform.hpp"
#include "platform/no_follow_file.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vq::transfer {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

// Texts as the caller sent them; repair_sidecars checks them before they reach a path or an
// upload.
struct Candidate {
  std::string version_id;
  std::string local_node_id;
  std::string platform;
};

bool is_uuid_text(std::string_view s) { return crypto::uuid_hex_digits(s).has_value(); }

// The sidecar's bytes when it is a regular file here: a link is not followed
// (it could name any file the user can read) and a FIFO is not waited on.
std::optional<std::string> read_sidecar(const stdfs::path& path) {
  // A missing file and a refused one look the same to the caller: no bytes.
  try {
    return platform::read_file_no_follow(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Joins the seconds and nanoseconds of the file time, then casts to the clock's own tick, which
// may be coarser.
Clock::time_point modified_at(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Arguments are taken by value so that the coroutine frame owns them across its suspensions.
awaitable<json::value> repair_sidecars(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<api::ApiClient> api,
                                       std::string project_id, std::vector<Candidate> candidates) {
  api::validate_project_id(project_id);
  const stdfs::path root = workshare_staging_root();

  json::array repaired;
  // Fetched at most once and reused for later candidates. A sign-in failure is thrown outside the
  // try below, so it ends the whole call before the purge.
  std::optional<std::string> token;
  // Candidates past the first 20 are dropped without an error; they simply don't appear in the
  // result.
  if (candidates.size() > kRepairCandidatesPerCall) candidates.resize(kRepairCandidatesPerCall);
  for (auto& c : candidates) {
    // The node id becomes part of file names under the root, so text that isn't a uuid must not
    // get past here.
    if (!is_uuid_text(c.version_id) || !is_uuid_text(c.local_node_id)) continue;
    if (!cad::parse_cad_platform(c.platform)) continue;
    const std::string name = c.local_node_id + "." + std::string(native_sidecar_file_name(c.platform));
    const stdfs::path sidecar = root / name;

    auto read = [sidecar] { return read_sidecar(sidecar); };
    auto bytes = co_await run_blocking(read);
    if (!bytes) continue;

    // Asked only once a file is there: a call that finds nothing needs no sign-in.
    if (!token) token = co_await auth::required_access_token(*auth);

    // The bytes are moved into shared storage, so the optional must not be read after this.
    api::ArtifactSource source{std::make_shared<const std::string>(std::move(*bytes)), std::nullopt};
    bool uploaded = false;
    try {
      co_await api::upload_send_mode_artifact(*api, *token, project_id, c.version_id, std::move(source),
                                              "native_sidecar", c.platform, name, "application/octet-stream");
      uploaded = true;
    } catch (const std::exception&) {
      // Kept for a later attempt.
    }
    if (!uploaded) continue;

    // Recorded before the cleanup, so a failed removal doesn't hide a finished upload.
    repaired.emplace_back(c.version_id);
    // Unlink results are ignored: the bundle or the marker may not exist. Running this before the
    // upload succeeded would lose the copy needed for another attempt.
    auto remove = [root, sidecar, bundle = c.local_node_id + ".bundle.json"] {
      ::unlink((root / bundle).c_str());
      ::unlink(sidecar.c_str());
      ::unlink((sidecar.string() + ".unavailable").c_str());
    };
    try {
      co_await run_blocking(remove);
    } catch (const std::exception&) {
    }
  }

  // Reached even when no candidate was repaired, so an empty list still purges.
  auto purge = [root] { return purge_stale_staging_files(root); };
  const auto purged = co_await run_blocking(purge);
  co_return json::object{{"repaired", std::move(repaired)}, {"purgedTempFiles", purged}};
}

}  // namespace

std::uint64_t purge_stale_staging_files(const stdfs::path& root) { return purge_stale_staging_files(root, Clock::now()); }

std::uint64_t purge_stale_staging_files(const stdfs::path& root, Clock::time_point now) {
  std::error_code ec;
  // A root that is missing or can't be read counts as nothing to purge.
  stdfs::directory_iterator it(root, ec);
  if (ec) return 0;
  std::uint64_t removed = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    struct stat st{};
    // A file that vanished since it was listed is passed over. lstat describes a link itself,
    // which lets the next check keep it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    const auto written = modified_at(st);
    if (written > now) continue;
    // A file exactly 5,184,000 seconds old stays; one second older and it goes.
    if (now - written <= kStagingFileMaxAge) continue;
    // Files that could not be unlinked are not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

void register_sidecar_repair_commands(CommandTable& t) {
  t.async("workshare_repair_sidecars", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    auto project_id = c.text("projectId");
    auto list = c.array("candidates");
    // Every record is read first: a malformed one is refused before anything runs.
    std::vector<Candidate> candidates;
    candidates.reserve(list.size());
    for (const auto& v : list) {
      RecordReader r(c, "candidates", v, "struct SidecarRepairCandidate");
      candidates.push_back({r.text("versionId"), r.text("localNodeId"), r.text("platform")});
    }
    co_return co_await repair_sidecars(std::move(auth), std::move(api), std::move(project_id),
                                       std::move(candidates));
  });
}

}  // namespace vq::transfer
