#pragma once
// The system notification raised by the user interface (`notify_system`).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "platform/notifier.hpp"

namespace vq::account {

inline constexpr std::string_view kNotifyTitleEmpty = "알림 제목이 비어 있습니다";
inline constexpr std::string_view kNotifyFailed = "알림 표시 실패: ";
inline constexpr std::string_view kToastFallbackLog = "[notify] WinRT 토스트 실패, 플러그인 폴백: ";
// The notice of a data folder the descriptors cannot be written to.
inline constexpr std::string_view kDataFolderUnwritable =
    "데이터 폴더에 저장할 수 없습니다. 디스크가 가득 찼을 수 있습니다. 공간이 생기면 CAD 플러그인 연결 정보를 "
    "자동으로 다시 저장합니다.";

struct NotificationText {
  std::string title;
  std::string body;
};

// Title and body trimmed and cut to 80 and 200 scalars; throws the empty
// title's refusal.
NotificationText clean_notification(std::string_view title, std::string_view body);

// A toast whose click brings the window forward, or the plain notification
// when the toast fails; the failure text when neither could be shown.
awaitable<std::optional<std::string>> show_system_notification(std::shared_ptr<platform::SystemNotifier> notifier,
                                                               std::weak_ptr<App> app, NotificationText text);

// Tells the user once per process (whoever calls it, however often) that the
// data folder cannot be written; the error text is not shown.
std::function<void(const std::string& error)> data_folder_notice(const AppPtr& app);

void register_notify_commands(CommandTable& t);

}  // namespace vq::account
