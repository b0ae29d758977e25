/*
 * Shows system notifications, as a toast where the notifier has one and otherwise in the plain
 * form. show_system_notification does the work on a blocking thread and returns the error text
 * instead of throwing it. The notify_system command turns that text into an error for its caller,
 * while the data folder notice runs in the background and just logs it.
 */
#include "account/notify.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "app/shell/config.hpp"
#include "platform/notifier.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::size_t kMaxTitle = 80;
constexpr std::size_t kMaxBody = 200;

// The error text of a notification call, or nothing when it showed.
template <typename F>
std::optional<std::string> attempt(F&& show) {
  // The failure comes back as a value, so a failed toast can be followed by the plain form without
  // a try around each call.
  try {
    show();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

NotificationText clean_notification(std::string_view title, std::string_view body) {
  // Long text is cut, not refused: a title of 90 characters keeps its first 80. An empty body is
  // allowed, an empty title is not.
  NotificationText t{std::string(text::cut_scalars(text::trim(title), kMaxTitle)),
                     std::string(text::cut_scalars(text::trim(body), kMaxBody))};
  if (t.title.empty()) throw Error(std::string(kNotifyTitleEmpty));
  return t;
}

awaitable<std::optional<std::string>> show_system_notification(std::shared_ptr<platform::SystemNotifier> notifier,
                                                               std::weak_ptr<App> app, NotificationText text) {
  if (notifier->has_toast()) {
    // A click brings the window forward, whatever the server passes along.
    auto on_click = [app] {
      if (auto a = app.lock()) a->window().show_main_window();
    };
    auto toast = [&] { return attempt([&] { notifier->toast(text.title, text.body, on_click); }); };
    auto failure = co_await run_blocking(toast);
    if (!failure) co_return std::nullopt;
    log::line(std::string(kToastFallbackLog) + *failure);
  }
  auto plain = [&] { return attempt([&] { notifier->plain(text.title, text.body); }); };
  co_return co_await run_blocking(plain);
}

std::function<void(const std::string& error)> data_folder_notice(const AppPtr& app) {
  // Shared by pointer, so copies of the returned function use one flag and the notice is tried
  // once in all.
  auto shown = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<App> weak = app;
  return [shown, weak](const std::string&) {
    auto a = weak.lock();
    // The app is tested first, so a call without a living app does not use up the single try.
    // exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // just one goes on.
    if (!a || shown->exchange(true)) return;
    auto notifier = a->try_state<platform::SystemNotifier>();
    if (!notifier) return;
    NotificationText text{std::string(shell::kProductName), std::string(kDataFolderUnwritable)};
    // Nobody waits for this task, so its completion handler is where a failure or an exception
    // gets logged.
    asio::co_spawn(a->executor(), show_system_notification(notifier, weak, std::move(text)),
                   [](std::exception_ptr e, std::optional<std::string> failure) {
                     if (e) failure = "the notification task failed";
                     if (failure) log::line("[notify] data folder notice not shown: " + *failure);
                   });
  };
}

void register_notify_commands(CommandTable& t) {
  t.async("notify_system", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto text = clean_notification(c.text("title"), c.text("body"));
    auto notifier = c.state<platform::SystemNotifier>("notifier");
    auto op = show_system_notification(notifier, c.app_ptr(), std::move(text));
    if (auto failure = co_await std::move(op)) throw Error(std::string(kNotifyFailed) + *failure);
    co_return nullptr;
  });
}

}  // namespace vq::account
