/*
 * Checks how signed skill packages are verified, installed, replaced and reported, from direct
 * calls up to commands run against a fake back end. Two table tests call the verifier and the
 * folder-name rule on their own. The others share a fixture that builds a zip, signs it with a key
 * pair made for the test, serves it beside a matching manifest and runs the commands on it. The
 * fixture's command table is registered with the public half of that same pair, so a published
 * package passes the signature check. Routes have to be in place before the command that reads
 * them is invoked.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "auth/auth_fixture.hpp"
#include "plugins/install/link_safe.hpp"
#include "skills/commands.hpp"
#include "skills/install.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"

namespace vq::skills {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::read_text;
using test::write_text;

// A signing key pair made for the test.
struct KeyPair {
  // Both hold raw key bytes, not text; key_text() gives the Base64 form that the key setting
  // expects.
  std::string public_key, secret_key;
  KeyPair() {
    // sodium_init() returns 1 when the library is already initialised, which happens as soon as a
    // second pair is made, so anything from 0 up is accepted.
    EXPECT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
    secret_key.assign(reinterpret_cast<char*>(sk), sizeof sk);
  }
  // Signs the message bytes themselves, not their hash. The result is 64 raw bytes, R in the first
  // 32 and s in the last 32, and the table tests cut and splice it at that boundary. The length
  // pointer may be null because the size is fixed.
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
  std::string key_text() const { return base64::encode(public_key); }
};

// s + L: the same signature with a non-canonical s.
std::string with_s_plus_order(std::string sig) {
  // L, the order of the base point's group, least significant byte first like s itself. Adding L
  // leaves the verification equation true, because L times the base point is the neutral point, so
  // a verifier has to refuse this signature by the range of s.
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Schoolbook addition from the low byte up. If the first byte of s is 0x20, 0x20 + 0xed =
    // 0x10d stores 0x0d and carries 1. The cast to unsigned char matters, since a negative char
    // would spoil the sum.
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // No carry is lost at the end: s is below L and L is below 2^253, so the sum stays under 2^254
  // and fits the 32 bytes. R is unchanged.
  return sig;
}

// The neutral point (y = 1): of small order.
std::string small_order_point() {
  // The encoding is y in little-endian order with the sign of x in the top bit of the last byte,
  // so y = 1 is a 1 in byte 0 and zeros after it. It can stand in for R or for a public key, both
  // being 32 bytes.
  std::string p(32, '\0');
  p[0] = 1;
  return p;
}

// Keeps the given order and passes names on unchecked, so callers can build archives with climbing
// paths.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<test::ZipEntry> entries;
  for (auto& [name, data] : files) entries.push_back(test::ZipEntry::file(name, data));
  return test::build_zip(entries);
}

// Checksum and signature are both taken over the whole zip, so the result verifies against the
// same bytes and key pair until a test overwrites a field.
RemoteSkillPackage package_for(const std::string& bytes, const KeyPair& keys) {
  RemoteSkillPackage p;
  p.skill_id = "pdf-tools";
  p.skill_version = "1.0.0";
  p.artifact_id = "art 1";
  p.checksum_sha256 = crypto::sha256_hex(bytes);
  p.signature = base64::encode(keys.sign(bytes));
  p.target_clients = {"claude-code", "codex"};
  p.install_dir_name = "pdf-tools";
  return p;
}

// Starts every row from a valid package and swaps in that row's signature, key and checksum, so
// the expected text belongs to that change alone. An empty expected text means the package is
// accepted.
TEST(SkillSignature, Table) {
  const KeyPair keys;
  const std::string bytes = zip_of({{"SKILL.md", "# PDF"}});
  const auto good = keys.sign(bytes);
  const std::string refused = "스킬 패키지 서명 검증 실패 — 변조되었거나 서명키가 다릅니다";
  // The lengths are picked to reach different checks. A 64-byte signature is 88 Base64 characters
  // ending in two pads, so cutting it to 86 fails in decoding. 63 bytes encode to 84 characters
  // with no pad, so they decode well and fail on length.
  struct Case {
    std::string label;
    std::string signature;  // as published
    std::string key;        // the key setting
    std::string error;      // whole text, or a prefix ending in ": "
    // Empty keeps the correct checksum from package_for(), which is why the blank-checksum row has
    // to use a single space.
    std::string checksum = "";
  } cases[] = {
      {"valid", base64::encode(good), keys.key_text(), ""},
      {"blanks around the signature", " \n" + base64::encode(good) + "\t", keys.key_text(), ""},
      {"other bytes", base64::encode(keys.sign(bytes + "x")), keys.key_text(), refused},
      {"another key", base64::encode(good), KeyPair().key_text(), refused},
      {"no padding", base64::encode(good).substr(0, 86), keys.key_text(), "스킬 서명 디코드 실패: "},
      {"63 bytes", base64::encode(good.substr(0, 63)), keys.key_text(), "스킬 서명 길이가 잘못되었습니다"},
      {"empty", "  ", keys.key_text(), "서명 없는 스킬 패키지는 설치할 수 없습니다"},
      {"non-canonical s", base64::encode(with_s_plus_order(good)), keys.key_text(), refused},
      {"small-order R", base64::encode(small_order_point() + good.substr(32)), keys.key_text(), refused},
      {"small-order key", base64::encode(good), base64::encode(small_order_point()), refused},
      {"key of 31 bytes", base64::encode(good), base64::encode(keys.public_key.substr(0, 31)),
       "스킬 서명 공개키 길이가 잘못되었습니다"},
      {"key not Base64", base64::encode(good), "not base64!", "스킬 서명 공개키 디코드 실패: "},
      {"key off the curve", base64::encode(good), base64::encode(std::string(1, '\2') + std::string(31, '\0')),
       "스킬 서명 공개키 파싱 실패: 곡선 위의 점이 아닙니다"},
      {"checksum in capitals with blanks", base64::encode(good), keys.key_text(), "",
       " " + [&] {
         auto h = crypto::sha256_hex(bytes);
         // toupper() is undefined for negative values other than EOF, hence the cast to unsigned
         // char first.
         for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }() + " "},
      {"checksum of 63 digits", base64::encode(good), keys.key_text(),
       "스킬 패키지 체크섬 불일치: expected " + crypto::sha256_hex(bytes).substr(1) + ", actual " +
           crypto::sha256_hex(bytes),
       crypto::sha256_hex(bytes).substr(1)},
      {"blank checksum", base64::encode(good), keys.key_text(), "스킬 패키지 체크섬이 비어 있습니다", " "},
  };
  for (auto& c : cases) {
    auto p = package_for(bytes, keys);
    p.signature = c.signature;
    if (!c.checksum.empty()) p.checksum_sha256 = c.checksum;
    auto error = test::error_text_of([&] { verify_skill_package(p, bytes, c.key); });
    // A text ending in ": " is followed by a decoder's own detail. The test fixes the prefix and
    // requires something after it, without tying itself to the detail's wording.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.label << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.label;
    }
  }
}

// The limits are tested from both sides: 64 characters pass and 65 fail, and a hyphen passes
// inside a name but not at either end. The last two names look like the installer's staging and
// backup folders and must not be usable by a package.
TEST(SkillDirName, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"pdf-tools", true}, {"a", true},         {"x9-2", true},  {"", false},   {"-x", false},
      {"x-", false},       {"My-Skill", false}, {"a_b", false},  {"a.b", false}, {".", false},
      {"..", false},       {"a b", false},      {std::string(64, 'a'), true},   {std::string(65, 'a'), false},
      {".velqor-staging-0f1e", false},           {"pdf-tools.velqor-backup", false},
  };
  for (auto& [name, ok] : cases) {
    auto error = test::error_text_of([&] { validate_skill_dir_name(name); });
    EXPECT_EQ(error, ok ? "" : "잘못된 스킬 디렉터리명입니다: " + name) << name;
  }
}

// The fixture for the command tests. Nobody is signed in at the start, so a test that needs an
// account calls sign_in() itself.
struct SkillsTest : test::AuthFixture {
  test::TempEnv env;
  KeyPair keys;
  CommandTable table;
  // Built from env during member initialisation, so env has to stay declared above it.
  fs::path claude = env.home() / ".claude" / "skills";

  SkillsTest() { register_skill_commands_with_key(table, keys.key_text()); }

  // The defaults describe a package that installs for either client; a test names just the fields
  // it wants different.
  struct Published {
    std::string id = "pdf-tools", version = "1.0.0", dir = "pdf-tools";
    std::vector<std::pair<std::string, std::string>> files = {{"SKILL.md", "# PDF"}};
    std::string targets = R"(["claude-code","codex"])";
  };
  // Only id and dir are escaped as JSON strings. The version, the artifact id and the targets are
  // pasted in as they are, so targets must already be the text of a JSON array.
  std::string item_json(const Published& p, const std::string& bytes, const std::string& artifact) {
    return R"({"skillId":)" + json::write(json::value(p.id)) + R"(,"skillVersion":")" + p.version +
           R"(","artifactId":")" + artifact + R"(","checksumSha256":")" + crypto::sha256_hex(bytes) +
           R"(","signature":")" + base64::encode(keys.sign(bytes)) + R"(","targetClients":)" + p.targets +
           R"(,"installDirName":)" + json::write(json::value(p.dir)) + R"(,"minDesktopVersion":null})";
  }
  // Publishes the packages in order, each under its own artifact id.
  void publish(const std::vector<Published>& packages) {
    // Artifact ids restart at art-0 on every call, so publishing again routes the same paths anew.
    // The replacement test relies on the later route being the one that answers.
    std::string items;
    for (std::size_t i = 0; i < packages.size(); ++i) {
      auto bytes = zip_of(packages[i].files);
      auto artifact = "art-" + std::to_string(i);
      if (i) items += ",";
      items += item_json(packages[i], bytes, artifact);
      backend.route("GET", "/skills/artifacts/" + artifact, FakeResponse::text(200, bytes, "application/zip"));
    }
    backend.route("GET", "/skills/manifest", FakeResponse::text(200, R"({"items":[)" + items + "]}", "application/json"));
  }
  // The vector type is spelled out because a bare {p} could select this same overload again.
  void publish(const Published& p) { publish(std::vector<Published>{p}); }
  // Takes any bytes, even ones that are no zip, and gives them a correct checksum and signature. A
  // refusal then comes from the checks on the content, not from the signature.
  void publish_zip(const std::string& bytes) {
    Published p;
    backend.route("GET", "/skills/manifest",
                  FakeResponse::text(200, R"({"items":[)" + item_json(p, bytes, "art-0") + "]}", "application/json"));
    backend.route("GET", "/skills/artifacts/art-0", FakeResponse::text(200, bytes, "application/zip"));
  }
  Outcome install(const std::string& client, const std::string& id = "pdf-tools") {
    return app.invoke(table, "skill_install", {{"skillId", id}, {"client", client}});
  }
  // Sorted because directory iteration has no set order. Hidden names are included, so comparing
  // the whole list also shows that no staging or backup folder stayed behind. Throws if the folder
  // does not exist.
  std::vector<std::string> listing(const fs::path& dir) const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  json::value status() {
    auto r = app.invoke(table, "skills_installed_status");
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
};

TEST_F(SkillsTest, FirstInstallThenAReplacement) {
  sign_in();
  // The entry a/../b.txt climbs but stays inside the package, so it is accepted and lands as
  // b.txt. The file old.txt is there for the second install to remove.
  publish(Published{.files = {{"SKILL.md", "# PDF"}, {"a/../b.txt", "b"}, {"old.txt", "old"}}});
  // The two clock readings bracket the install, so the time in the marker can be checked without a
  // fixed clock.
  const auto before = std::chrono::system_clock::now();
  auto r = install("claude-code");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.ok) << r.error;
  const auto installed = claude / "pdf-tools";
  EXPECT_EQ(json::write(r.value), json::write(json::object{{"skillId", "pdf-tools"},
                                                           {"client", "claude-code"},
                                                           {"skillVersion", "1.0.0"},
                                                           {"installedPath", installed.string()}}));
  EXPECT_EQ(listing(claude), std::vector<std::string>{"pdf-tools"});
  EXPECT_EQ(read_text(installed / "SKILL.md"), "# PDF");
  EXPECT_EQ(read_text(installed / "b.txt"), "b");

  // The marker's exact layout, with the clock in milliseconds.
  const auto marker = read_text(installed / ".velqor-skill.json");
  const std::string head = "{\n  \"skillId\": \"pdf-tools\",\n  \"skillVersion\": \"1.0.0\",\n  \"artifactId\": \"art-0\",\n  \"installedAtMs\": ";
  ASSERT_TRUE(marker.starts_with(head)) << marker;
  ASSERT_TRUE(marker.ends_with("\n}")) << marker;
  // The digits lie between the head and the closing newline and brace, so the count is the full
  // size less the head and those 2 characters.
  const auto ms = std::stoull(marker.substr(head.size(), marker.size() - head.size() - 2));
  const auto ms_of = [](auto t) {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  // The readings are cut to whole milliseconds like the marker. Comparing finer values could put a
  // marker written within the same millisecond before the start.
  EXPECT_GE(ms, ms_of(before));
  EXPECT_LE(ms, ms_of(after));

  // A second install replaces the folder and leaves no backup; a package's
  // own marker is replaced by the installer's.
  publish(Published{.version = "1.1.0",
                    .files = {{"SKILL.md", "# PDF 2"}, {".velqor-skill.json", R"({"skillId":"forged"})"}}});
  r = install("claude-code");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("installedPath"), json::value(installed.string()));
  EXPECT_EQ(r.value.at("skillVersion"), json::value("1.1.0"));
  EXPECT_EQ(listing(claude), std::vector<std::string>{"pdf-tools"});
  // The second package has no old.txt, so finding it here would mean the folders had been merged
  // instead of replaced.
  EXPECT_FALSE(fs::exists(installed / "old.txt"));
  EXPECT_EQ(read_text(installed / "SKILL.md"), "# PDF 2");
  EXPECT_TRUE(read_text(installed / ".velqor-skill.json").starts_with("{\n  \"skillId\": \"pdf-tools\",\n  \"skillVersion\": \"1.1.0\","));
}

TEST_F(SkillsTest, RefusedPackagesLeaveThePreviousInstallation) {
  sign_in();
  publish(Published{});
  ASSERT_TRUE(install("claude-code").ok);
  const auto installed = claude / "pdf-tools";
  using test::ZipEntry;
  // Every row is signed correctly and runs over the same first installation. As each one must be
  // refused, the next row still finds the original "# PDF" in place.
  struct Case {
    std::string label, bytes, error;
  } cases[] = {
      {"SKILL.md in a sub-folder", zip_of({{"docs/SKILL.md", "# no"}}), "스킬 패키지에 SKILL.md가 없습니다 — 설치를 중단합니다"},
      {"SKILL.md a folder", test::build_zip({ZipEntry::folder("SKILL.md/"), ZipEntry::file("x", "x")}),
       "스킬 패키지에 SKILL.md가 없습니다 — 설치를 중단합니다"},
      {"climbing entry", zip_of({{"SKILL.md", "# x"}, {"../x", "x"}}), "안전하지 않은 zip 경로입니다: ../x"},
      {"link entry", test::build_zip({ZipEntry::file("SKILL.md", "# x"), ZipEntry::unix_link("docs", "/etc")}),
       "심볼릭 링크 zip 항목은 허용하지 않습니다: docs"},
      {"not a zip", "plain bytes", "스킬 패키지 zip 파싱 실패: Not a zip archive"},
  };
  for (auto& c : cases) {
    publish_zip(c.bytes);
    auto r = install("claude-code");
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(listing(claude), std::vector<std::string>{"pdf-tools"}) << c.label;
    EXPECT_EQ(read_text(installed / "SKILL.md"), "# PDF") << c.label;
  }
}

TEST_F(SkillsTest, ASymlinkedHomeIsRefused) {
  sign_in();
  publish(Published{});
  auto real = env.root() / "real-home";
  fs::create_directories(real);
  auto linked = env.root() / "linked-home";
  fs::create_directory_symlink(real, linked);
  // The link itself becomes the home folder. The refusal has to name the link, and the real folder
  // behind it has to stay empty, so nothing was written through it.
  env.set("USERPROFILE", linked.string());
  auto r = install("claude-code");
  EXPECT_EQ(r.error, std::string(plugins::kLinkTargetRefused) + linked.string());
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(SkillsTest, ArgumentsAndOrder) {
  // Two entries share the id pdf-tools. The first is for claude-code alone, while the second would
  // also allow codex, so the refusal for codex below shows that the first match decides and the
  // search does not go on.
  publish({Published{.id = "pdf-tools", .version = "1.0.0", .targets = R"(["claude-code"])"},
           Published{.id = "pdf-tools", .version = "9.9.9"},
           Published{.id = "csv-tools", .dir = "csv-tools", .targets = R"(["codex"])"}});
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string id, client;
    std::string answer;  // the error, or the installed path
    bool ok = false;
    bool asks = false;  // whether any request is sent
  };
  const auto codex = env.home() / ".codex" / "skills";
  // The rows run in order and build on each other: a sign-in or a changed variable stays for later
  // rows, so they can't be reordered freely. Together they fix the order of checks as client name,
  // sign-in, home folder, then the manifest request. Blanks around the client are dropped but its
  // case counts, while a blank in the skill id is kept and makes it unknown.
  const Case cases[] = {
      {"capital client signed out", [] {}, "pdf-tools", "Codex", "지원하지 않는 스킬 클라이언트입니다: Codex"},
      {"signed out", [] {}, "pdf-tools", "codex", "로그인이 필요합니다"},
      {"capital client signed in", [&] { sign_in(); }, "pdf-tools", "Codex", "지원하지 않는 스킬 클라이언트입니다: Codex"},
      {"no home", [&] {
         env.set("USERPROFILE", std::nullopt);
         env.set("HOME", std::nullopt);
         // Setting CODEX_HOME does not replace the missing home folder: the install is still
         // refused. The value stays set and gives the target path in the CODEX_HOME row further
         // down.
         env.set("CODEX_HOME", (env.root() / "codex-home").string());
       },
       "pdf-tools", "codex", "사용자 홈 디렉터리를 찾을 수 없습니다."},
      {"empty home values", [&] {
         env.set("USERPROFILE", "");
         env.set("HOME", "");
       },
       "pdf-tools", "claude-code", "사용자 홈 디렉터리를 찾을 수 없습니다."},
      {"home back, skill id with a blank", [&] { env.set("HOME", env.home().string()); }, "pdf-tools ", "claude-code",
       "배포 중인 스킬이 아닙니다: pdf-tools ", false, true},
      {"not a target client", [] {}, "csv-tools", "claude-code", "claude-code는 이 스킬의 설치 대상이 아닙니다", false, true},
      {"the first listed package", [] {}, "pdf-tools", " codex ", "codex는 이 스킬의 설치 대상이 아닙니다", false, true},
      {"CODEX_HOME", [] {}, "csv-tools", "\tcodex ", (env.root() / "codex-home" / "skills" / "csv-tools").string(), true,
       true},
      {"CODEX_HOME empty", [&] { env.set("CODEX_HOME", ""); }, "csv-tools", " codex", (codex / "csv-tools").string(),
       true, true},
  };
  for (auto& c : cases) {
    c.setup();
    // Cleared after the setup, so that requests made by signing in are not counted as the
    // install's own.
    backend.clear_requests();
    auto r = install(c.client, c.id);
    EXPECT_EQ(r.ok, c.ok) << c.label << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.value.at("installedPath"), json::value(c.answer)) << c.label;
      // The answer carries the cleaned name, though both successful rows pass codex with blanks
      // around it.
      EXPECT_EQ(r.value.at("client"), json::value("codex")) << c.label;
    } else {
      EXPECT_EQ(r.error, c.answer) << c.label;
    }
    EXPECT_EQ(!backend.requests().empty(), c.asks) << c.label;
  }
}

TEST_F(SkillsTest, AnUnusableSigningKeyRefusesBeforeAnyRequest) {
  sign_in();
  publish(Published{});
  struct Case {
    std::string label, key, error;
  } cases[] = {
      {"empty, as in a default build", "", "스킬 서명 공개키 길이가 잘못되었습니다"},
      {"31 bytes", base64::encode(keys.public_key.substr(0, 31)), "스킬 서명 공개키 길이가 잘못되었습니다"},
      {"not Base64", "not base64!", "스킬 서명 공개키 디코드 실패: "},
      {"off the curve", base64::encode(std::string(1, '\2') + std::string(31, '\0')),
       "스킬 서명 공개키 파싱 실패: 곡선 위의 점이 아닙니다"},
  };
  for (auto& c : cases) {
    // A separate table for each key, because the fixture's own table is already registered with
    // the good one.
    CommandTable with_key;
    register_skill_commands_with_key(with_key, c.key);
    backend.clear_requests();
    auto r = app.invoke(with_key, "skill_install", {{"skillId", "pdf-tools"}, {"client", "claude-code"}});
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_TRUE(r.error.starts_with(c.error) && (c.error.ends_with(": ") ? r.error.size() > c.error.size() : r.error == c.error))
        << c.label << ": " << r.error;
    EXPECT_TRUE(backend.requests().empty()) << c.label;
    // The screen learns the same text before anyone clicks.
    auto state = app.invoke(with_key, "skills_signing_key_status");
    ASSERT_TRUE(state.ok) << state.error;
    // The status command itself succeeds and reports the bad key as data, with the very text that
    // the install failed with.
    EXPECT_EQ(json::write(state.value), json::write(json::object{{"usable", false}, {"error", r.error}})) << c.label;
  }
  // The refusals did not even create the skills folder. The fixture's usable key then gives the
  // opposite status, with a null error.
  EXPECT_FALSE(fs::exists(claude));
  auto state = app.invoke(table, "skills_signing_key_status");
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(json::write(state.value), R"({"usable":true,"error":null})");
}

TEST_F(SkillsTest, BackEndFailures) {
  sign_in();
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"manifest status", [&] { backend.route("GET", "/skills/manifest", FakeResponse::text(500, "down")); },
       "스킬 매니페스트 조회 실패 (HTTP 500)"},
      {"manifest record", [&] {
         backend.route("GET", "/skills/manifest",
                       FakeResponse::text(200, R"({"items":[{"skillId":"pdf-tools"}]})", "application/json"));
       },
       "스킬 매니페스트 파싱 실패: items[0]: missing field `skillVersion`"},
      {"repeated key", [&] {
         backend.route("GET", "/skills/manifest", FakeResponse::text(200, R"({"items":[],"items":[]})", "application/json"));
       },
       "스킬 매니페스트 파싱 실패: duplicate field `items`"},
      {"artifact status", [&] {
         // Publishing restores the manifest that the rows above broke. It also routes art-0, so
         // the failing artifact route has to be set after it.
         publish(Published{});
         backend.route("GET", "/skills/artifacts/art-0", FakeResponse::text(404, "gone"));
       },
       "스킬 패키지 다운로드 실패 (HTTP 404)"},
  };
  for (auto& c : cases) {
    c.setup();
    auto r = install("claude-code");
    EXPECT_EQ(r.error, c.error) << c.label;
  }
  auto manifest = backend.requests("GET", "/skills/manifest");
  ASSERT_FALSE(manifest.empty());
  // The first manifest request stands for the others: it carries the desktop version in the query
  // and the account's token as a bearer header.
  EXPECT_EQ(manifest[0].query, "desktopVersion=0.1.39");
  EXPECT_EQ(manifest[0].header("authorization"), "Bearer acc-1");
  EXPECT_FALSE(fs::exists(claude / "pdf-tools"));
}

TEST_F(SkillsTest, InstalledStatus) {
  // No sign-in happens in this test, so the status comes from the disk alone, and missing skills
  // folders give an empty list instead of an error.
  EXPECT_EQ(json::write(status()), "[]");
  const auto marker = [](std::string id, std::string version) {
    return R"({"skillId":")" + id + R"(","skillVersion":")" + version + R"(","artifactId":"a","installedAtMs":1})";
  };
  const auto codex = env.home() / ".codex" / "skills";
  write_text(claude / "pdf-tools" / ".velqor-skill.json", marker("pdf-tools", "1.0.0"));
  // The id is read from the marker, not from the folder name, so this is reported as pdf-tools.
  // Blanks and a newline after the JSON are allowed, whereas the " x" in the trailing folder below
  // makes its marker unreadable.
  write_text(codex / "renamed" / ".velqor-skill.json", marker("pdf-tools", "2.0.0") + " \n");
  // This marker and the next two are well formed. The folders are passed over for their names,
  // which the directory-name rule refuses.
  write_text(claude / "My-Skill" / ".velqor-skill.json", marker("my", "1"));
  write_text(claude / ".velqor-staging-0b6a8f7e-1d1c-4c2e-9f0e-4a1b2c3d4e5f" / ".velqor-skill.json", marker("s", "1"));
  write_text(claude / "pdf-tools.velqor-backup" / ".velqor-skill.json", marker("b", "1"));
  // From here on the names are valid and the content is at fault: a version that is a number, a
  // missing id, text after the JSON, an array, no marker, and a plain file. Each is skipped
  // without spoiling the rest of the list.
  write_text(claude / "numeric" / ".velqor-skill.json", R"({"skillId":"n","skillVersion":1})");
  write_text(claude / "no-id" / ".velqor-skill.json", R"({"skillVersion":"1"})");
  write_text(claude / "trailing" / ".velqor-skill.json", marker("t", "1") + " x");
  write_text(claude / "array" / ".velqor-skill.json", "[]");
  write_text(claude / "no-marker" / "SKILL.md", "# x");
  write_text(claude / "file", "not a folder");
  // The whole text is compared, which also fixes the order: claude-code before codex.
  EXPECT_EQ(json::write(status()),
            R"([{"skillId":"pdf-tools","client":"claude-code","skillVersion":"1.0.0"},)"
            R"({"skillId":"pdf-tools","client":"codex","skillVersion":"2.0.0"}])");
  env.set("USERPROFILE", std::nullopt);
  env.set("HOME", std::nullopt);
  // With no home folder the status is an empty list, while an install in the same state is an
  // error.
  EXPECT_EQ(json::write(status()), "[]");
}

TEST_F(SkillsTest, RemoteManifestAsItCame) {
  // A body without items, which the install command could not use, has to come back unchanged:
  // this command hands on the JSON without checking its shape.
  backend.route("GET", "/skills/manifest", FakeResponse::text(200, R"({"something":["else",1.5]})", "application/json"));
  auto r = app.invoke(table, "skills_remote_manifest");
  EXPECT_EQ(r.error, "로그인이 필요합니다");
  // The sign-in check comes before the network, so the signed-out call leaves no request behind.
  EXPECT_TRUE(backend.requests().empty());
  sign_in();
  r = app.invoke(table, "skills_remote_manifest");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"something":["else",1.5]})");
  backend.route("GET", "/skills/manifest", FakeResponse::text(503, "busy"));
  EXPECT_EQ(app.invoke(table, "skills_remote_manifest").error, "스킬 매니페스트 조회 실패 (HTTP 503)");
}

}  // namespace
}  // namespace vq::skills
