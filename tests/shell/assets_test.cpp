/*
 * Follows a web file from a folder on disk to the answer a page request gets. A folder is packed
 * into a table, a store finds files in it by exact key, a request path is resolved to such a key,
 * and serving adds the content type and, for HTML, a content security policy. Nonces come from a
 * callback the tests supply, so policies and rewritten pages can be compared as exact text.
 */
#include <gtest/gtest.h>

#include "app/shell/asset_pack.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/config.hpp"
#include "support/temp_env.hpp"

namespace vq::shell {
namespace {

const std::filesystem::path kFixture = std::filesystem::path(VELQOR_SOURCE_DIR) / "tests/shell/fixture-dist";

// Members initialise in declaration order and store is built from packed.table(), so packed has to
// stay first.
struct Fixture {
  PackedAssets packed = PackedAssets::from_folder(kFixture, 5);
  AssetStore store{packed.table()};
};

TEST(Assets, EveryFileRoundTripsAndUnknownKeysMiss) {
  Fixture f;
  EXPECT_EQ(f.store.size(), 7u);
  for (auto key : f.store.keys()) {
    auto bytes = f.store.get(key);
    ASSERT_TRUE(bytes) << key;
    // Keys start with a slash, which is cut off here: joining a path with "/index.html" would drop
    // kFixture and read from the file system's root.
    EXPECT_EQ(*bytes, test::read_text(kFixture / std::string(key.substr(1)))) << key;
  }
  // The store matches exactly: wrong case, a cut-off extension, a missing leading slash and a bare
  // folder name miss. Fallbacks belong to resolve_asset_key.
  for (auto miss : {"/assets/INDEX-abc.js", "/index.htm", "index.html", "", "/assets"})
    EXPECT_FALSE(f.store.get(miss)) << miss;
}

TEST(Assets, PerfectHashPlacesManyKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 700; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  std::vector<std::size_t> slot_of;
  auto seeds = perfect_hash_layout(keys, slot_of);
  std::vector<bool> used(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The hash with seed 0 picks an entry of seeds; hashing again with that seed, modulo the key
    // count, gives the slot.
    auto s = asset_key_hash(keys[i], seeds[asset_key_hash(keys[i], 0) % seeds.size()]) % keys.size();
    EXPECT_EQ(s, slot_of[i]);
    // There are as many slots as keys, so 700 keys without a shared slot fill the table with no
    // gaps.
    EXPECT_FALSE(used[s]);
    used[s] = true;
  }
}

TEST(Assets, RequestPathsResolveWithFallbacks) {
  Fixture f;
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc.css/", "/assets/index-abc.css"},
      {"/guide", "/index.html"},
      {"/workshare/project/42", "/index.html"},
      {"/try-live", "/try-live.html"},
      {"/try-live/", "/try-live.html"},
      {"/icons/revit%2Esvg", "/icons/revit.svg"},
      {"/icons/revit%2esvg", "/icons/revit.svg"},
      {"icons/revit.svg", "/icons/revit.svg"},
      {"/icons/revit.svg%", "/index.html"},
      {"/Icons/revit.svg", "/index.html"},
  };
  // "/try-live" finds its page by adding ".html", while "/guide" has no file and gets the index.
  // "%2E" and "%2e" both decode to a dot; a lone "%" at the end is no escape, so that name matches
  // no file and also ends at the index.
  for (const auto& c : cases) {
    auto key = resolve_asset_key(f.store, c.request);
    ASSERT_TRUE(key) << c.request;
    EXPECT_EQ(*key, c.key) << c.request;
  }
}

TEST(Assets, MissingIndexGivesNotFoundWithTheDecodedPath) {
  test::TempEnv env;
  auto dist = env.root() / "dist";
  test::write_text(dist / "app.js", "1");
  auto packed = PackedAssets::from_folder(dist, 1);
  AssetStore store(packed.table());
  auto counter = [] { return std::uint64_t{1}; };
  struct Case {
    const char* request;
    // The error names the decoded path without its outer slashes. The byte FF is not valid UTF-8
    // and becomes U+FFFD, written EF BF BD; the literal is split before "b" because the hex escape
    // would otherwise take that letter as another digit.
    const char* error;
  } cases[] = {
      {"/guide/", "asset not found: guide"},
      {"/", "asset not found: index.html"},
      {"/%ED%95%9C", "asset not found: 한"},
      {"/a%FFb", "asset not found: a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(store, c.request, content_security_policy(), counter);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_TRUE(serve_asset(store, "/app.js", content_security_policy(), counter).found);
}

TEST(Assets, ConfiguredPolicyText) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; "
            "media-src 'self' data: blob: https://velqor.studio https://api.velqor.studio https://studio.velqor.studio; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:1420 ws://localhost:1420 ws://127.0.0.1:1420 "
            "https://api.velqor.studio https://studio.velqor.studio; "
            "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
}

constexpr const char* kGlobalHashes =
    "'sha256-1jcds1C3WMrtOAno0oRQkysi8DTWn5OD+3XNvda8q+s=' "
    "'sha256-NFijYF1DR26WqG8jUNOT6JJ9fr/u9Z7qWSE+S2tpS9s=' "
    "'sha256-M/1/q1tKZiNgYJo2liZEpXO5Ijd4K0qJDSzeLigNKC0='";

TEST(Assets, PagePoliciesCarryNoncesAndHashes) {
  Fixture f;
  std::uint64_t next = 41;
  auto nonce = [&] { return ++next; };
  const std::string tail =
      "; img-src 'self' data: blob:; "
      "media-src 'self' data: blob: https://velqor.studio https://api.velqor.studio https://studio.velqor.studio; "
      "font-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:1420 ws://localhost:1420 ws://127.0.0.1:1420 "
      "https://api.velqor.studio https://studio.velqor.studio; "
      "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

  auto index = serve_asset(f.store, "/", content_security_policy(), nonce);
  ASSERT_TRUE(index.found);
  ASSERT_TRUE(index.csp);
  EXPECT_EQ(*index.csp, std::string("default-src 'self'; script-src 'self' 'nonce-42' 'nonce-43' ") + kGlobalHashes +
                            " 'sha256-Y6ks+ziXz68Es9YXAxxkwDRBk0JY2cxIvZ+tSawA5c4='; style-src 'self' 'unsafe-inline'" +
                            tail);
  EXPECT_NE(index.body.find(R"(<script nonce="42">window.boot = 1;</script>)"), std::string::npos);
  EXPECT_NE(index.body.find(R"(src="/assets/index-abc.js" nonce="43")"), std::string::npos);
  EXPECT_EQ(index.body.find("__VELQOR_SCRIPT_NONCE__"), std::string::npos);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");

  auto live = serve_asset(f.store, "/try-live", content_security_policy(), nonce);
  ASSERT_TRUE(live.csp);
  EXPECT_EQ(*live.csp, std::string("default-src 'self'; script-src 'self' ") + kGlobalHashes +
                           "; style-src 'self' 'unsafe-inline'" + tail);

  // Fresh nonces per request.
  auto again = serve_asset(f.store, "/index.html", content_security_policy(), nonce);
  // The counter starts at 41 and increments first, so the index took 42 and 43. The try-live page
  // took none, which leaves 44 and 45 for this request.
  EXPECT_NE(again.csp->find("'nonce-44' 'nonce-45'"), std::string::npos);
}

TEST(Assets, StylePlaceholderAndMissingDirectives) {
  std::string page = R"(<style nonce="__VELQOR_STYLE_NONCE__"></style>)";
  auto one = [] { return std::uint64_t{7}; };
  // page_policy also rewrites page, putting the nonce in place of the placeholder. style-src keeps
  // what it has and gains 'self' and the nonce; no script-src appears because no script needs one.
  EXPECT_EQ(page_policy("default-src 'none'; style-src 'unsafe-inline'", page, {}, one),
            "default-src 'none'; style-src 'unsafe-inline' 'self' 'nonce-7'");
  EXPECT_EQ(page, R"(<style nonce="7"></style>)");
  std::string plain = "<p></p>";
  // A hash needs a script-src to stand in, so a missing one is created starting from 'self'. With
  // nothing to add, as in the next call, the policy comes back unchanged.
  EXPECT_EQ(page_policy("default-src 'none'", plain, {"'sha256-x'"}, one), "default-src 'none'; script-src 'self' 'sha256-x'");
  EXPECT_EQ(page_policy("default-src 'none'; script-src 'self'", plain, {}, one), "default-src 'none'; script-src 'self'");
}

TEST(Assets, OtherAssetsAreServedVerbatimWithoutPolicy) {
  Fixture f;
  auto nonce = [] { return std::uint64_t{1}; };
  struct Case {
    const char* request;
    const char* file;
    const char* type;
  } cases[] = {
      {"/assets/index-abc.js", "assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "assets/index-abc.css", "text/css; charset=utf-8"},
      {"/icons/revit.svg", "icons/revit.svg", "image/svg+xml"},
      {"/community-sw.js", "community-sw.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(f.store, c.request, content_security_policy(), nonce);
    ASSERT_TRUE(r.found) << c.request;
    EXPECT_EQ(r.body, test::read_text(kFixture / c.file));
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_FALSE(r.csp);
  }
}

TEST(Assets, InlineScriptsIgnoreExternalOnes) {
  // Tag names match in any case, and a src attribute marks a script as external; data-src does
  // not, so c() is still listed.
  auto s = inline_scripts(R"(<SCRIPT>a()</SCRIPT><script src="x.js"></script><script type="module">b()</script>)"
                          R"(<script data-src="y">c()</script>)");
  EXPECT_EQ(s, (std::vector<std::string>{"a()", "b()", "c()"}));
}

}  // namespace
}  // namespace vq::shell
