/*
 * Checks the repair of sidecar files kept in the staging folder and the purge of old files there.
 * The fixture sets up a staging root and an accepting upload route; a test then lays files down,
 * passes candidates to the repair command and compares the answer as text. The recorded uploads
 * and the disk are looked at afterwards, because a wrongly deleted or skipped file need not show
 * in the answer.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "auth/auth_fixture.hpp"
#include "support/temp_env.hpp"
#include "transfer/sidecar_repair.hpp"
#include "transfer/transfer_staging.hpp"

namespace vq {
namespace {

using test::FakeResponse;
namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kUploads = "/send-mode/projects/p1/versions/*/artifacts";

// Pads to twelve digits, so uuid(7) ends in 000000000007. Version n is paired with node 100 + n in
// the tests below.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Sets access and modification time alike. The time is split into whole seconds and the
// nanoseconds left over, so 1.5 s becomes 1 and 500'000'000; before 1970 the remainder would be
// negative, which utimensat refuses. A failed ASSERT_EQ leaves this helper, not the calling test.
void set_mtime(const stdfs::path& p, Clock::time_point t, bool follow = true) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  for (auto& ts : times) {
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

class SidecarRepair : public test::AuthFixture {
 protected:
  // Must stay above root: members are initialised in the order declared, and the staging root has
  // to be worked out inside the temporary environment.
  test::TempEnv env;
  stdfs::path root = transfer::workshare_staging_root();

  SidecarRepair() {
    transfer::create_staging_root(root);
    backend.route("POST", kUploads, FakeResponse::json(200, json::object{{"id", "art"}}));
  }

  static json::object candidate(const std::string& version, const std::string& node, std::string platform = "autocad") {
    return {{"versionId", version}, {"localNodeId", node}, {"platform", std::move(platform)}};
  }
  // The bundle, the sidecar and its marker of a node.
  void keep_files(const std::string& node, const std::string& sidecar = "native.autocad.dwg") {
    test::write_text(root / (node + ".bundle.json"), "{}");
    // The content names its node, so an upload body can be traced back to its file.
    test::write_text(root / (node + "." + sidecar), "DWG of " + node);
    test::write_text(root / (node + "." + sidecar + ".unavailable"), "");
  }
  // Folds success and failure into one string, so a single comparison covers both; the prefix
  // keeps an error from passing for an answer.
  std::string repair(json::array candidates, std::string project = "p1") {
    auto r = invoke("workshare_repair_sidecars", {{"projectId", project}, {"candidates", std::move(candidates)}});
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }
  static std::string answer(std::vector<std::string> repaired, std::uint64_t purged) {
    json::array a;
    for (auto& v : repaired) a.emplace_back(v);
    return json::write(json::object{{"repaired", std::move(a)}, {"purgedTempFiles", purged}});
  }
};

TEST_F(SidecarRepair, TwentyCandidatesPerCallAndFilesGoneAfterUpload) {
  sign_in();
  json::array list;
  std::vector<std::string> first20;
  for (int i = 0; i < 25; ++i) {
    keep_files(uuid(100 + i));
    list.push_back(candidate(uuid(i), uuid(100 + i)));
    if (i < 20) first20.push_back(uuid(i));
  }
  EXPECT_EQ(repair(list), answer(first20, 0));
  auto uploads = backend.requests("POST", kUploads);
  // Stops the test on a wrong count, since the loop below indexes 20 entries.
  ASSERT_EQ(uploads.size(), 20u);
  // Entry i is compared with candidate i, so the uploads must also arrive in list order.
  for (int i = 0; i < 20; ++i) {
    const auto& u = uploads[i];
    const std::string name = uuid(100 + i) + ".native.autocad.dwg";
    EXPECT_EQ(u.path, "/send-mode/projects/p1/versions/" + uuid(i) + "/artifacts");
    EXPECT_EQ(u.header("authorization"), "Bearer acc-1");
    for (const std::string& part : std::vector<std::string>{"name=\"kind\"\r\n\r\nnative_sidecar\r\n", "name=\"platform\"\r\n\r\nautocad\r\n",
                             "name=\"fileName\"\r\n\r\n" + name + "\r\n", "filename=\"" + name + "\"",
                             "Content-Type: application/octet-stream\r\n\r\nDWG of " + uuid(100 + i) + "\r\n"})
      EXPECT_NE(u.body.find(part), std::string::npos) << i << ": " << part;
    for (auto suffix : {".bundle.json", ".native.autocad.dwg", ".native.autocad.dwg.unavailable"})
      EXPECT_FALSE(stdfs::exists(root / (uuid(100 + i) + suffix))) << i << suffix;
  }
  // The last five were not looked at.
  for (int i = 20; i < 25; ++i) EXPECT_TRUE(stdfs::exists(root / (uuid(100 + i) + ".native.autocad.dwg")));

  backend.clear_requests();
  // The limit counts candidates, not files found. The first 20 have no files left but still fill
  // the call, so the five that do have files are again not reached.
  EXPECT_EQ(repair(list), answer({}, 0));
  EXPECT_EQ(backend.count("POST", kUploads), 0u);
}

// One bad row must not stop the rest: after the refused upload of uuid(4), four later candidates
// still succeed.
TEST_F(SidecarRepair, SkippedCandidatesTable) {
  sign_in();
  // Refused by the back end for one version only.
  backend.route("POST", kUploads, [](const test::RecordedRequest& r) {
    if (r.path.find(uuid(4)) != std::string::npos) return FakeResponse::json(500, json::object{{"error", "no"}});
    return FakeResponse::json(200, json::object{{"id", "art"}});
  });
  const std::string outside = (env.root() / "secret.txt").string();
  test::write_text(outside, "not a sidecar");
  for (int n : {101, 102, 103, 104, 107}) keep_files(uuid(n));
  // The platform decides the file name looked for, here native.skp for sketchup.
  keep_files(uuid(106), "native.skp");
  test::write_text(root / (uuid(105) + ".bundle.json"), "{}");  // a bundle without its sidecar
  stdfs::create_symlink(outside, root / (uuid(108) + ".native.autocad.dwg"));
  // Braced and urn forms pass as UUIDs. Their files lie under the node id exactly as written, so a
  // lookup by a normalised id would miss them.
  const std::string braces = "{" + uuid(109) + "}";
  keep_files(braces);
  const std::string urn = "urn:uuid:" + uuid(110);
  keep_files(urn);
  json::array list = {
      candidate("abc", uuid(101)),             // not a UUID: skipped, and counted
      candidate(uuid(2), uuid(102), "AutoCAD"),  // the platform by its exact name only
      candidate(uuid(3), "", "autocad"),
      candidate(uuid(4), uuid(104)),             // refused upload: kept for later
      candidate(uuid(5), uuid(105)),             // no sidecar here
      candidate(uuid(6), uuid(106), "sketchup"),
      candidate("0000000000004000800000000000000" "7", uuid(107)),  // 32 digits
      candidate(uuid(8), uuid(108)),             // a link is not followed
      candidate(uuid(9), braces),
      candidate(uuid(10), urn),
  };
  // Versions come back as they were sent, the one of 32 digits without hyphens. Five uploads stand
  // behind these four: 4, 6, 7, 9 and 10, with 4 refused.
  EXPECT_EQ(repair(list), answer({uuid(6), "00000000000040008000000000000007", uuid(9), uuid(10)}, 0));
  // The refused one was tried; its files stay, like the skipped ones'.
  EXPECT_EQ(backend.count("POST", kUploads), 5u);
  for (auto name : {uuid(101) + ".native.autocad.dwg", uuid(102) + ".native.autocad.dwg",
                    uuid(104) + ".native.autocad.dwg", uuid(104) + ".bundle.json", uuid(105) + ".bundle.json"})
    EXPECT_TRUE(stdfs::exists(root / name)) << name;
  EXPECT_FALSE(stdfs::exists(root / (uuid(106) + ".native.skp")));
  EXPECT_FALSE(stdfs::exists(root / (urn + ".native.autocad.dwg.unavailable")));
  for (auto& u : backend.requests("POST", kUploads))
    EXPECT_EQ(u.body.find("not a sidecar"), std::string::npos);

  EXPECT_EQ(repair(list, "p 1"), "ERR:invalid project id");
  // A missing localNodeId fails the whole call, while the empty one in the list is merely skipped.
  // The rfind comparison asks whether the message starts with this text.
  EXPECT_EQ(repair({json::object{{"versionId", uuid(1)}, {"platform", "autocad"}}}).rfind("ERR:invalid args", 0), 0u);
}

// There is no sign_in() here. The test fixes the order: look for files, ask for a session if one
// is found, purge after that.
TEST_F(SidecarRepair, SignInOnlyWhenAFileIsFound) {
  const auto old = root / "old.json";
  test::write_text(old, "{}");
  set_mtime(old, Clock::now() - std::chrono::hours(24 * 61));
  // Nothing found: no sign-in needed, and the purge runs.
  EXPECT_EQ(repair({candidate(uuid(1), uuid(101))}), answer({}, 1));
  EXPECT_EQ(repair({}), answer({}, 0));

  test::write_text(old, "{}");
  set_mtime(old, Clock::now() - std::chrono::hours(24 * 61));
  keep_files(uuid(101));
  EXPECT_EQ(repair({candidate(uuid(1), uuid(101))}), "ERR:로그인이 필요합니다");
  EXPECT_TRUE(stdfs::exists(old));  // no purge after the failure
  EXPECT_EQ(backend.count("POST", kUploads), 0u);

  // Even an empty list fails now, so the call needs these settings before it has a candidate to
  // handle.
  for (auto name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) env.set(name, std::nullopt);
  EXPECT_EQ(repair({}), "ERR:APPDATA not set");
}

TEST(PurgeStaleStagingFiles, AgesKindsAndFutureTimes) {
  test::TempEnv env;
  const auto root = env.root() / "staging";
  stdfs::create_directories(root / "old-folder");
  // Read once and also handed to the purge. With a later reading, the file of exactly 60 days
  // would be over the limit and its row would fail.
  const auto now = Clock::now();
  // 60 days of 86,400 seconds.
  const auto sixty = std::chrono::seconds(5'184'000);
  struct Case {
    std::string name;
    Clock::time_point written;
    bool removed;
  } cases[] = {
      {"exactly-60-days", now - sixty, false},
      {"a-second-more", now - sixty - std::chrono::seconds(1), true},
      {"a-microsecond-more", now - sixty - std::chrono::microseconds(1), true},
      {"fresh", now - std::chrono::hours(1), false},
      {"future", now + std::chrono::hours(24 * 365), false},
      {"ancient", now - std::chrono::hours(24 * 3650), true},
  };
  for (auto& c : cases) {
    test::write_text(root / c.name, "x");
    set_mtime(root / c.name, c.written);
  }
  test::write_text(root / "old-folder" / "inside", "x");
  set_mtime(root / "old-folder" / "inside", now - sixty * 2);
  // Stamped after the inner file is written, because creating an entry renews the folder's own
  // time.
  set_mtime(root / "old-folder", now - sixty * 2);
  test::write_text(env.root() / "target", "x");
  stdfs::create_symlink(env.root() / "target", root / "old-link");
  // Ages the link itself. If the call followed it, the link would stay fresh and its survival
  // would prove nothing.
  set_mtime(root / "old-link", now - sixty * 2, false);

  // The three are the rows a second over, a microsecond over and ancient; the aged folder, its
  // file and the link add nothing.
  EXPECT_EQ(transfer::purge_stale_staging_files(root, now), 3u);
  for (auto& c : cases) EXPECT_EQ(stdfs::exists(root / c.name), !c.removed) << c.name;
  EXPECT_TRUE(stdfs::exists(root / "old-folder" / "inside"));
  EXPECT_TRUE(stdfs::is_symlink(root / "old-link"));
  EXPECT_TRUE(stdfs::exists(env.root() / "target"));
  // A missing folder means nothing to purge, not an error.
  EXPECT_EQ(transfer::purge_stale_staging_files(env.root() / "missing", now), 0u);
}

}  // namespace
}  // namespace vq
