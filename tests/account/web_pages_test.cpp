// The pricing page, the terms page and tool downloads, opened through a
// browser stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/web_pages.hpp"
#include "auth/auth_fixture.hpp"
#include "support/recording_opener.hpp"

namespace vq {
namespace {

// Runs the commands that open web pages and checks either the exact URL handed to the opener or
// the error text returned. The fixture registers a recording opener as platform::Opener, so
// browser->urls() lists what would have been opened, and the tests clear it before each table
// case. The pricing origin comes from VELQOR_STUDIO_WEB_URL, which is changed between calls on one
// running app, so a new value must count from the next call. The variable belongs to the whole
// process, so the destructor unsets it to keep it out of later tests.
struct WebPages : test::AuthFixture {
  std::shared_ptr<test::RecordingOpener> browser = std::make_shared<test::RecordingOpener>();
  WebPages() { app.app()->manage<platform::Opener>(browser); }
  ~WebPages() override { ::unsetenv("VELQOR_STUDIO_WEB_URL"); }
};

TEST_F(WebPages, PricingOverTheConfiguredOrigin) {
  const std::string host_text = "Studio 웹 URL은 studio.velqor.studio만 허용합니다";
  struct Case {
    // nullopt unsets the variable, while an empty string sets it to nothing; both must lead to the
    // built-in origin.
    std::optional<std::string> env;
    std::string outcome;  // the opened URL, or "ERR:" + the text
  };
  // Accepted origins come out normalized: outer blanks and trailing slashes go, the host is
  // lowercased, and port 443 is dropped as the https default while 8443 stays. A bare "?" or "#"
  // is refused even with nothing after it.
  const std::vector<Case> cases = {
      {std::nullopt, "https://studio.velqor.studio/pricing"},
      {"", "https://studio.velqor.studio/pricing"},
      {"   ", "https://studio.velqor.studio/pricing"},
      {"https://studio.velqor.studio///", "https://studio.velqor.studio/pricing"},
      {"  https://studio.velqor.studio/  ", "https://studio.velqor.studio/pricing"},
      {"http://studio.velqor.studio", "ERR:Studio 웹 URL은 https만 허용합니다"},
      {"https://studio.velqor.studio/app", "ERR:Studio 웹 URL에는 path를 포함할 수 없습니다"},
      {"https://studio.velqor.studio?", "ERR:Studio 웹 URL에는 query/hash를 포함할 수 없습니다"},
      {"https://studio.velqor.studio#", "ERR:Studio 웹 URL에는 query/hash를 포함할 수 없습니다"},
      {"https://me@studio.velqor.studio", "ERR:Studio 웹 URL 형식이 올바르지 않습니다"},
      {"studio.velqor.studio", "ERR:Studio 웹 URL 형식이 올바르지 않습니다"},
      {"https://STUDIO.Velqor.Studio", "https://studio.velqor.studio/pricing"},
      {"https://studio.velqor.studio.", "https://studio.velqor.studio./pricing"},
      {"https://beta.studio.velqor.studio", "ERR:" + host_text},
      {"https://velqor.studio", "ERR:" + host_text},
      {"https://studio.velqor.studio:8443", "https://studio.velqor.studio:8443/pricing"},
      {"https://studio.velqor.studio:443/", "https://studio.velqor.studio/pricing"},
      {"\xff\xfe", "https://studio.velqor.studio/pricing"},  // not Unicode: the built-in origin
  };
  for (const auto& c : cases) {
    browser->clear();
    if (c.env) ::setenv("VELQOR_STUDIO_WEB_URL", c.env->c_str(), 1);
    else ::unsetenv("VELQOR_STUDIO_WEB_URL");
    auto r = invoke("account_open_pricing");
    const std::string label = c.env.value_or("(unset)");
    if (c.outcome.starts_with("ERR:")) {
      EXPECT_EQ(r.error, c.outcome.substr(4)) << label;
      // A refused origin must be caught before the opener is called, so the error text alone is
      // not enough.
      EXPECT_TRUE(browser->urls().empty()) << label;
    } else {
      ASSERT_TRUE(r.ok) << label << ": " << r.error;
      EXPECT_TRUE(r.value.is_null());
      // Comparing the whole list also proves that the page was opened once, not twice.
      EXPECT_EQ(browser->urls(), std::vector<std::string>{c.outcome}) << label;
    }
  }
}

TEST_F(WebPages, TermsAndDownloads) {
  ASSERT_TRUE(invoke("account_open_legal").ok);
  EXPECT_EQ(browser->urls(), std::vector<std::string>{"https://velqor.studio/terms"});

  const std::string prefix = "/tools/downloads/";
  const std::string refused = "허용되지 않은 다운로드 경로입니다";
  struct Case {
    std::string path;
    bool opens;
  };
  // After the prefix come 1 to 100 characters: 100 times 'a' opens and 101 times is refused. The
  // prefix is matched with its case and leading slash.
  const std::vector<Case> cases = {
      {prefix + "velqor-cad-tools_2", true},
      {prefix + std::string(100, 'a'), true},
      {prefix, false},
      {prefix + std::string(101, 'a'), false},
      {prefix + "a.zip", false},
      {prefix + "a/b", false},
      {prefix + "a b", false},
      {prefix + "a%2e", false},
      {prefix + "도구", false},
      {"tools/downloads/a", false},
      {"/Tools/Downloads/a", false},
      {"/tools/download/a", false},
  };
  for (const auto& c : cases) {
    browser->clear();
    auto r = invoke("tools_download_open", {{"path", c.path}});
    if (c.opens) {
      ASSERT_TRUE(r.ok) << c.path << ": " << r.error;
      // Downloads are opened on the back end's own base URL, unlike the terms page with its fixed
      // address.
      EXPECT_EQ(browser->urls(), std::vector<std::string>{backend.base_url() + c.path});
    } else {
      EXPECT_EQ(r.error, refused) << c.path;
      EXPECT_TRUE(browser->urls().empty());
    }
  }
  EXPECT_FALSE(invoke("tools_download_open").ok);

  // The failure stays set for the three calls below, and each command puts the same Korean prefix
  // before the opener's text.
  browser->failure = "no handler";
  EXPECT_EQ(invoke("account_open_legal").error, "브라우저 열기 실패: no handler");
  EXPECT_EQ(invoke("tools_download_open", {{"path", prefix + "x"}}).error, "브라우저 열기 실패: no handler");
  EXPECT_EQ(invoke("account_open_pricing").error, "브라우저 열기 실패: no handler");
}

}  // namespace
}  // namespace vq
