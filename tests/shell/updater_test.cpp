/*
 * Tests the update path from signature to download. Signer makes key and signature files in
 * minisign's format with a fresh Ed25519 key, so the verifier can be shown valid, altered and
 * foreign signatures. Further tests cover the endpoint template, version order and manifest
 * reading. The last two run the real check and download coroutines against local fake servers,
 * where the manifest from the check supplies the address and signature that the download then
 * uses.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/shell/config.hpp"
#include "app/shell/minisign.hpp"
#include "app/shell/updater.hpp"
#include "support/fake_backend.hpp"
#include "util/crypto.hpp"

namespace vq::shell {
namespace {

using test::FakeResponse;

// A throw-away minisign signer for building fixtures.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t len = 32;
    pub_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub_.data()), &len);
    // Random for each signer, so a second Signer is recognised as a different key by its id.
    id_ = crypto::random_bytes(8);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  std::string public_file_b64() const {
    // The key line holds "Ed", the 8-byte id and the 32-byte key, 42 bytes or 56 Base64
    // characters. The whole two-line file is then encoded again, the form parse_minisign_key
    // takes.
    return base64::encode("untrusted comment: minisign public key: 0000\n" + base64::encode("Ed" + id_ + pub_) + "\n");
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message must be signed in a
    // single call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  static std::string blake2b(std::string_view data) {
    std::string out(64, '\0');
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(), nullptr);
    return out;
  }
  // Base64 of a signature file over `data`.
  std::string signature_b64(std::string_view data, bool prehashed, std::string trusted = "timestamp:1 file:pkg",
                            std::string_view id_override = {}) const {
    // The prehashed form signs the 64-byte BLAKE2b digest instead of the data and is marked "ED"
    // rather than "Ed". The verifier needs that mark to know which of the two to check.
    std::string sig = sign(prehashed ? blake2b(data) : std::string(data));
    // An override changes the id in the file but not the signing key, which lets a test reach the
    // id check alone.
    std::string id = id_override.empty() ? id_ : std::string(id_override);
    // Covers the signature followed by the trusted comment, which ties the two together: an edited
    // comment fails here although the package signature still holds.
    std::string global = sign(sig + trusted);
    return base64::encode("untrusted comment: signature\n" + base64::encode((prehashed ? "ED" : "Ed") + id + sig) +
                          "\ntrusted comment: " + trusted + "\n" + base64::encode(global) + "\n");
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pub_;
  std::string id_;
};

TEST(Minisign, VerifiesAndRejects) {
  Signer s;
  auto key = parse_minisign_key(s.public_file_b64());
  ASSERT_TRUE(key);
  const std::string pkg = "package bytes";
  // An empty result means verified; otherwise it holds the error text. Both the plain and the
  // prehashed form must pass.
  EXPECT_FALSE(minisign_verify(*key, s.signature_b64(pkg, false), pkg));
  EXPECT_FALSE(minisign_verify(*key, s.signature_b64(pkg, true), pkg));

  // Tampered trusted comment: rebuild the file with a changed comment line.
  auto good = *base64::decode(s.signature_b64(pkg, true));
  auto tampered = good;
  tampered.replace(tampered.find("file:pkg"), 8, "file:evil");

  // The cases separate the checks by their message. Changed or empty data fails the signature, a
  // foreign id is reported as a different key, and an edited comment fails on its own. The last
  // two do not get as far as a key: one is not Base64, the other lacks lines.
  struct Case {
    std::string signature;
    std::string data;
    std::string error;
  } cases[] = {
      {s.signature_b64(pkg, true), "package byteS", "signature verification failed"},
      {s.signature_b64(pkg, false), "", "signature verification failed"},
      {Signer().signature_b64(pkg, true), pkg, "signature made with a different key"},
      {s.signature_b64(pkg, true, "t", "12345678"), pkg, "signature made with a different key"},
      {base64::encode(tampered), pkg, "trusted comment verification failed"},
      {"not base64!", pkg, "signature is not valid Base64"},
      {base64::encode("just one line\n"), pkg, "malformed signature"},
  };
  for (const auto& c : cases) {
    auto err = minisign_verify(*key, c.signature, c.data);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(*err, c.error);
  }
}

TEST(Minisign, ConfiguredKeyIsAMinisignKey) {
  EXPECT_EQ(updater_public_key().size(), 152u);
  EXPECT_TRUE(parse_minisign_key(updater_public_key()));
  // The outer Base64 and the comment line are well formed, but four Base64 characters carry at
  // most three bytes, far short of the 42 a key line needs.
  EXPECT_FALSE(parse_minisign_key(base64::encode("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(parse_minisign_key("%%%"));
}

TEST(Updater, EndpointAndVersions) {
  EXPECT_EQ(updater_endpoint_template(),
            "https://api.velqor.studio/releases/studio/update/{{target}}-{{arch}}/{{current_version}}");
  EXPECT_EQ(fill_update_endpoint(updater_endpoint_template(), "linux", "x86_64", "0.1.39"),
            "https://api.velqor.studio/releases/studio/update/linux-x86_64/0.1.39");
  // cmp is the sign of a against b. Parts compare as numbers, so 0.2.0 comes before 0.10.0; a
  // pre-release comes before its release; a leading "v" and build data after "+" do not count.
  // Text without three numeric parts gives no order at all, which is different from 0.
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> cmp;
  } cases[] = {
      {"0.1.40", "0.1.39", 1}, {"0.1.39", "0.1.39", 0}, {"0.2.0", "0.10.0", -1}, {"1.0.0-beta", "1.0.0", -1},
      {"v1.0.0", "1.0.0", 0},  {"1.0", "1.0.0", std::nullopt}, {"1.0.x", "1.0.0", std::nullopt},
      {"1.0.0+build", "1.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
}

TEST(Updater, ManifestReading) {
  auto flat = json::parse(R"({"version":"0.1.40","notes":"고침","pub_date":"2026-01-01T00:00:00Z","url":"https://x/p","signature":"c2ln"})");
  auto info = read_update_manifest(flat, "linux-x86_64", "0.1.39");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "https://x/p");
  EXPECT_EQ(json::write(update_info_json(info)),
            R"({"available":true,"currentVersion":"0.1.39","version":"0.1.40","date":"2026-01-01T00:00:00Z","body":"고침"})");
  // The offered version equals the running one, so there is no update, and this is not an error.
  EXPECT_FALSE(read_update_manifest(flat, "linux-x86_64", "0.1.40"));
  EXPECT_EQ(json::write(update_info_json(std::nullopt)), "null");

  auto per_platform = json::parse(
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/l","signature":"s"},"windows-x86_64":{"url":"https://x/w","signature":"s"}}})");
  // The "platforms" entry is picked by the target-arch key, so the Linux address is returned and
  // not the Windows one.
  EXPECT_EQ(read_update_manifest(per_platform, "linux-x86_64", "0.1.39")->url, "https://x/l");
  // A newer version without an entry for this platform throws instead of passing as "no update".
  EXPECT_THROW(read_update_manifest(per_platform, "linux-aarch64", "0.1.39"), Error);
  // In turn: not an object, no version, a version that cannot be read, and no signature.
  for (auto bad : {R"([])", R"({"url":"u"})", R"({"version":"new","url":"u","signature":"s"})",
                   R"({"version":"9.0.0","url":"u"})"})
    EXPECT_THROW(read_update_manifest(json::parse(bad), "linux-x86_64", "0.1.39"), Error) << bad;
}

TEST(Updater, ChecksDownloadsAndVerifiesAgainstTheEndpoint) {
  test::FakeBackend backend;
  Runtime rt(2);
  // Blocks the test's thread until the coroutine ends on the runtime. get() rethrows what the
  // coroutine threw, which the catch blocks below depend on.
  auto run = [&](auto aw) { return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get(); };
  const std::string tmpl = backend.url("/releases/studio/update/{{target}}-{{arch}}/{{current_version}}");
  // Built from the same target and arch as the running program, since check_for_update fills the
  // template with them; a fixed path would match on one platform alone.
  const std::string path = "/releases/studio/update/" + update_target() + "-" + update_arch() + "/0.1.39";
  Signer s;
  const std::string package = "a release package";

  // Status 204 is the server's way to say there is nothing newer, so the result is empty and
  // nothing is thrown.
  backend.route("GET", path, FakeResponse::empty(204));
  EXPECT_FALSE(run(check_for_update(tmpl, "0.1.39")));

  backend.route("GET", path,
                FakeResponse::json(200, json::object{{"version", "0.1.40"},
                                                     {"url", backend.url("/pkg")},
                                                     {"signature", s.signature_b64(package, true)}}));
  backend.route("GET", "/pkg", FakeResponse::text(200, package, "application/octet-stream"));
  auto info = run(check_for_update(tmpl, "0.1.39"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.1.40");

  // Turns the outcome into text so that each ending can be compared. "installed" would mean the
  // call returned normally, which none of the cases below expects.
  auto install = [&](const UpdateInfo& i, const std::string& key) -> std::string {
    try {
      run(download_and_install(i, key));
      return "installed";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // A verified package is still not installed on this platform.
  EXPECT_EQ(install(*info, s.public_file_b64()), std::string(kInstallUnsupported));
  // The package is unchanged but the key belongs to another signer, so the refusal comes from the
  // key id.
  EXPECT_EQ(install(*info, Signer().public_file_b64()),
            "update signature rejected: signature made with a different key");
  // One extra byte in the package, with the manifest and its signature left as they were, must be
  // enough for a refusal.
  backend.route("GET", "/pkg", FakeResponse::text(200, package + "!", "application/octet-stream"));
  EXPECT_EQ(install(*info, s.public_file_b64()), "update signature rejected: signature verification failed");

  backend.route("GET", path, FakeResponse::text(500, "down"));
  try {
    run(check_for_update(tmpl, "0.1.39"));
    // Needed because a check that returns normally would skip the catch block and let the test
    // pass in silence.
    ADD_FAILURE() << "a failed check must not pass";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "update check failed (HTTP 500)");
  }
}

// The updater's requests follow a redirect only within the address's own
// origin: a hop to another port of this machine (or anywhere else) ends the
// check or the download without asking there.
TEST(Updater, RedirectsStayWithinTheirOrigin) {
  test::FakeBackend backend, elsewhere;
  Runtime rt(2);
  auto run = [&](auto aw) { return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get(); };
  auto failure = [&](auto aw) -> std::string {
    try {
      run(std::move(aw));
      return "passed";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string tmpl = backend.url("/releases/studio/update/{{target}}-{{arch}}/{{current_version}}");
  const std::string path = "/releases/studio/update/" + update_target() + "-" + update_arch() + "/0.1.39";
  Signer s;
  const std::string package = "a release package";
  const json::value manifest = json::object{
      {"version", "0.1.40"}, {"url", backend.url("/pkg")}, {"signature", s.signature_b64(package, true)}};
  // The other server offers a valid manifest and package, so a hop that was followed would show up
  // as a different result and not as some unrelated error.
  elsewhere.route("GET", "/manifest", FakeResponse::json(200, manifest));
  elsewhere.route("GET", "/pkg", FakeResponse::text(200, package, "application/octet-stream"));

  backend.route("GET", path, FakeResponse::redirect(302, elsewhere.url("/manifest")));
  EXPECT_EQ(failure(check_for_update(tmpl, "0.1.39")), "redirect to another origin refused");
  // A path without a host stays on the same origin and is followed, which shows that redirects as
  // such are not refused.
  backend.route("GET", path, FakeResponse::redirect(302, "/manifest"));
  backend.route("GET", "/manifest", FakeResponse::json(200, manifest));
  auto info = run(check_for_update(tmpl, "0.1.39"));
  ASSERT_TRUE(info);

  backend.route("GET", "/pkg", FakeResponse::redirect(307, elsewhere.url("/pkg")));
  EXPECT_EQ(failure(download_and_install(*info, s.public_file_b64())), "redirect to another origin refused");
  // The refusal must come before any contact: the other server has seen no request from either the
  // check or the download.
  EXPECT_TRUE(elsewhere.requests().empty());
  backend.route("GET", "/pkg", FakeResponse::redirect(307, "/pkg-moved"));
  backend.route("GET", "/pkg-moved", FakeResponse::text(200, package, "application/octet-stream"));
  // Reaching the unsupported-platform error shows that the package was fetched from its new path
  // and that its signature passed.
  EXPECT_EQ(failure(download_and_install(*info, s.public_file_b64())), std::string(kInstallUnsupported));
}

}  // namespace
}  // namespace vq::shell
