// The system notification: the cleaned title and body, the toast whose click
// brings the window forward, and the plain notification behind it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "account/notify.hpp"
#include "studio/setup.hpp"
#include "platform/notifier.hpp"
#include "support/app_fixture.hpp"
#include "support/recording_notifier.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::repeat;

using FakeNotifier = test::RecordingNotifier;

// Sends notifications through the notify_system command and the data-folder notice to a recording
// notifier, and checks the text shown, the path taken and what a click does. The fixture hands
// that notifier and this window to the app before a test body runs. Tests then steer the notifier
// by its error texts and its toasts flag, and fire the stored click to see the window counted as
// shown. The last test calls the body escaping directly.
struct CountingWindow : WindowOps {
  bool has_main_window() override { return true; }
  void show_main_window() override { ++shows; }
  // Atomic, so a show that comes from another thread is counted without a data race.
  std::atomic<int> shows{0};
};

// Keeps its own shared pointers to both fakes, so a test can inspect and change the same objects
// the app uses.
struct Notify : ::testing::Test {
  test::AppFixture app;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();

  Notify() {
    app.app()->manage<platform::SystemNotifier>(notifier);
    app.app()->set_window(window);
  }
  // Fits two string arguments only; the tests for a missing or mistyped member call app.invoke
  // themselves.
  Outcome invoke(std::string title, std::string body) {
    return app.invoke(command_table(), "notify_system", {{"title", title}, {"body", body}});
  }
};

TEST_F(Notify, CleansTitleAndBody) {
  struct Case {
    std::string title, body;
    std::string shown_title, shown_body;  // shown_title empty: refused
  };
  // Titles are cut to 80 characters and bodies to 200, counted as characters: 80 Hangul syllables
  // are 240 bytes. Trimming comes before the cut, since a leading blank still leaves 200 syllables
  // of the body. The ideographic space U+3000 is trimmed as well. Markup characters reach the
  // notifier unescaped, and an empty body is allowed.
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
    // Stops the test on a wrong count, because the lines below read shown[0].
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
  // Showing the toast must not raise the window by itself.
  EXPECT_EQ(window->shows, 0);
  notifier->click();
  EXPECT_EQ(window->shows, 1);
}

TEST_F(Notify, FallsBackToThePlainNotification) {
  // The toast fails: one log line, the plain notification, no error.
  notifier->toast_error = "bus closed";
  {
    // The block ends this capture before the test opens its second one.
    log::Capture logs;
    auto r = invoke(" 제목 ", " 본문 ");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json::write(r.value), "null");
    // Comparing the whole list also rules out a second log line.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[notify] WinRT 토스트 실패, 플러그인 폴백: bus closed"});
  }
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].kind, "plain");
  EXPECT_EQ(notifier->shown[0].title, "제목");
  EXPECT_EQ(notifier->shown[0].body, "본문");

  // Both fail: the plain notification's error.
  notifier->plain_error = "no server";
  // toast_error is still set, so both paths fail, and the caller gets the plain path's cause
  // instead of "bus closed".
  EXPECT_EQ(invoke("제목", "본문").error, "알림 표시 실패: no server");

  // No toast here (no desktop shell): straight to the plain path, no log line.
  notifier->shown.clear();
  notifier->toasts = false;
  // With both errors cleared, the missing toast support is the sole reason left for the plain
  // path.
  notifier->toast_error.clear();
  notifier->plain_error.clear();
  log::Capture logs;
  ASSERT_TRUE(invoke("제목", "본문").ok);
  EXPECT_TRUE(logs.lines().empty());
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].kind, "plain");
}

// However many descriptor writes fail, and from whichever writer, the user is
// told once; a click brings the window forward as for any toast.
TEST_F(Notify, DataFolderNoticeIsShownOnce) {
  auto notice = account::data_folder_notice(app.app());
  // A copy must share the told-once state with its original: the six calls below may give one
  // toast.
  auto again = notice;
  for (int i = 0; i < 3; ++i) {
    notice("No space left on device");
    again("No space left on device");
  }
  auto shown = [&] { return notifier->snapshot().size(); };
  // The notice may be shown after the call has returned, so this polls for up to 200 x 10 ms, two
  // seconds.
  for (int i = 0; i < 200 && shown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for a wrong second toast to turn up before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto all = notifier->snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "toast");
  EXPECT_EQ(all[0].title, "VELQOR Studio");
  EXPECT_EQ(all[0].body, account::kDataFolderUnwritable);
  ASSERT_TRUE(notifier->click);
  notifier->click();
  EXPECT_EQ(window->shows, 1);
}

TEST(NotificationBody, EscapesMarkupOnlyForServersThatReadIt) {
  const std::vector<std::string> markup = {"actions", "body", "body-markup"};
  const std::vector<std::string> plain = {"actions", "body"};
  EXPECT_EQ(platform::notification_body("<&> \"'", markup), "&lt;&amp;&gt; \"'");
  // Text that already looks escaped is escaped again, so the reader sees exactly what was passed:
  // "&amp;" becomes "&amp;amp;".
  EXPECT_EQ(platform::notification_body("a &amp; <b>b</b>", markup), "a &amp;amp; &lt;b&gt;b&lt;/b&gt;");
  // The capability "body" alone does not mean markup is read; escaping here would show the
  // entities to the user.
  EXPECT_EQ(platform::notification_body("<&> \"'", plain), "<&> \"'");
  EXPECT_EQ(platform::notification_body("", markup), "");
}

}  // namespace
}  // namespace vq
