// The system notification: the cleaned title and body, the toast whose click
// brings the window forward, and the plain notification behind it.
#include <gtest/gtest.h>

#include <mutex>

#include "account/notify.hpp"
#include "app/setup.hpp"
#include "platform/notifier.hpp"
#include "support/app_fixture.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::repeat;

struct Shown {
  std::string kind;  // "toast" or "plain"
  std::string title;
  std::string body;
};

// Records what it shows; each path can be made to fail.
struct FakeNotifier : platform::SystemNotifier {
  bool toasts = true;
  std::string toast_error, plain_error;
  std::mutex m;
  std::vector<Shown> shown;
  std::function<void()> click;

  bool has_toast() const override { return toasts; }
  void toast(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    if (!toast_error.empty()) throw Error(toast_error);
    std::lock_guard l(m);
    shown.push_back({"toast", title, body});
    click = std::move(on_click);
  }
  void plain(const std::string& title, const std::string& body) override {
    if (!plain_error.empty()) throw Error(plain_error);
    std::lock_guard l(m);
    shown.push_back({"plain", title, body});
  }
};

struct CountingWindow : WindowOps {
  bool has_main_window() override { return true; }
  void show_main_window() override { ++shows; }
  std::atomic<int> shows{0};
};

struct Notify : ::testing::Test {
  test::AppFixture app;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();

  Notify() {
    app.app()->manage<platform::SystemNotifier>(notifier);
    app.app()->set_window(window);
  }
  Outcome invoke(std::string title, std::string body) {
    return app.invoke(command_table(), "notify_system", {{"title", title}, {"body", body}});
  }
};

TEST_F(Notify, CleansTitleAndBody) {
  struct Case {
    std::string title, body;
    std::string shown_title, shown_body;  // shown_title empty: refused
  };
  const std::vector<Case> cases = {
      {"   ", "본문", "", ""},
      {" \t \t", "본문", "", ""},
      {"", "", "", ""},
      {"  완료  ", "", "완료", ""},
      {repeat("a", 100), repeat("b", 300), repeat("a", 80), repeat("b", 200)},
      {repeat("가", 100), " " + repeat("나", 300) + " ", repeat("가", 80), repeat("나", 200)},
      {"\u3000" + repeat("가", 80) + "\t", "\n짧은 본문\n", repeat("가", 80), "짧은 본문"},
      {"A & <B>", "\"x\" 'y' <&>", "A & <B>", "\"x\" 'y' <&>"},
  };
  for (const auto& c : cases) {
    notifier->shown.clear();
    auto r = invoke(c.title, c.body);
    if (c.shown_title.empty()) {
      EXPECT_EQ(r.error, "알림 제목이 비어 있습니다") << c.title;
      EXPECT_TRUE(notifier->shown.empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json::write(r.value), "null");
    ASSERT_EQ(notifier->shown.size(), 1u) << c.title;
    EXPECT_EQ(notifier->shown[0].kind, "toast");
    EXPECT_EQ(notifier->shown[0].title, c.shown_title);
    EXPECT_EQ(notifier->shown[0].body, c.shown_body);
  }
  // Both members are required texts.
  notifier->shown.clear();
  EXPECT_FALSE(app.invoke(command_table(), "notify_system", {{"title", "t"}}).ok);
  EXPECT_FALSE(app.invoke(command_table(), "notify_system", {{"title", 1}, {"body", ""}}).ok);
  EXPECT_TRUE(notifier->shown.empty());
}

TEST_F(Notify, ClickBringsTheWindowForward) {
  ASSERT_TRUE(invoke("작업 완료", "에이전트 작업이 끝났습니다.").ok);
  ASSERT_TRUE(notifier->click);
  EXPECT_EQ(window->shows, 0);
  notifier->click();
  EXPECT_EQ(window->shows, 1);
}

TEST_F(Notify, FallsBackToThePlainNotification) {
  // The toast fails: one log line, the plain notification, no error.
  notifier->toast_error = "bus closed";
  {
    log::Capture logs;
    auto r = invoke(" 제목 ", " 본문 ");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json::write(r.value), "null");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[notify] WinRT 토스트 실패, 플러그인 폴백: bus closed"});
  }
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].kind, "plain");
  EXPECT_EQ(notifier->shown[0].title, "제목");
  EXPECT_EQ(notifier->shown[0].body, "본문");

  // Both fail: the plain notification's error.
  notifier->plain_error = "no server";
  EXPECT_EQ(invoke("제목", "본문").error, "알림 표시 실패: no server");

  // No toast here (no desktop shell): straight to the plain path, no log line.
  notifier->shown.clear();
  notifier->toasts = false;
  notifier->toast_error.clear();
  notifier->plain_error.clear();
  log::Capture logs;
  ASSERT_TRUE(invoke("제목", "본문").ok);
  EXPECT_TRUE(logs.lines().empty());
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].kind, "plain");
}

TEST(NotificationBody, EscapesMarkupOnlyForServersThatReadIt) {
  const std::vector<std::string> markup = {"actions", "body", "body-markup"};
  const std::vector<std::string> plain = {"actions", "body"};
  EXPECT_EQ(platform::notification_body("<&> \"'", markup), "&lt;&amp;&gt; \"'");
  EXPECT_EQ(platform::notification_body("a &amp; <b>b</b>", markup), "a &amp;amp; &lt;b&gt;b&lt;/b&gt;");
  EXPECT_EQ(platform::notification_body("<&> \"'", plain), "<&> \"'");
  EXPECT_EQ(platform::notification_body("", markup), "");
}

}  // namespace
}  // namespace vq
