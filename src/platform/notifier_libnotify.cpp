// Plain notifications through libnotify, opened at the first use so that
// the MCP stdio mode never loads GLib.
#include <libnotify/notify.h>

#include <mutex>

#include "platform/notifier.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

constexpr const char* kAppName = "VELQOR Studio";

// Pointers to the libnotify and GLib functions used here. Taking each type from the headers with
// decltype keeps the signatures checked without linking against the libraries.
struct Libnotify {
  decltype(notify_is_initted)* is_initted;
  decltype(notify_init)* init;
  decltype(notify_get_server_caps)* server_caps;
  decltype(notify_notification_new)* notification_new;
  decltype(notify_notification_show)* show;
  decltype(g_object_unref)* object_unref;
  decltype(g_list_free_full)* list_free_full;
  decltype(g_free)* free;
  decltype(g_error_free)* error_free;
};

// Throws vq::Error when the library is missing; a later call tries again.
const Libnotify& libnotify() {
  // Initialised once even when threads race for it. An exception from the lambda leaves the static
  // uninitialised.
  static const Libnotify api = [] {
    SharedLibrary lib("libnotify.so.4");
    return Libnotify{lib.fn<decltype(notify_is_initted)>("notify_is_initted"),
                     lib.fn<decltype(notify_init)>("notify_init"),
                     lib.fn<decltype(notify_get_server_caps)>("notify_get_server_caps"),
                     lib.fn<decltype(notify_notification_new)>("notify_notification_new"),
                     lib.fn<decltype(notify_notification_show)>("notify_notification_show"),
                     lib.fn<decltype(g_object_unref)>("g_object_unref"),
                     lib.fn<decltype(g_list_free_full)>("g_list_free_full"),
                     lib.fn<decltype(g_free)>("g_free"),
                     lib.fn<decltype(g_error_free)>("g_error_free")};
  }();
  return api;
}

class LibnotifyNotifier final : public Notifier {
 public:
  // Asks the server for its capabilities on every call, so the body is escaped for the server that
  // is running now. The library is resolved before the lock is taken, so a missing one throws
  // without holding it.
  void notify(const std::string& title, const std::string& body) override {
    const Libnotify& api = libnotify();
    // Keeps the check and the initialisation below together, so two threads sharing this notifier
    // cannot both initialise.
    std::lock_guard l(m_);
    if (!api.is_initted() && !api.init(kAppName)) throw Error("notification service unavailable");
    std::vector<std::string> caps;
    GList* list = api.server_caps();
    for (GList* i = list; i; i = i->next) caps.emplace_back(static_cast<const char*>(i->data));
    // The caller owns both the list and its strings, hence the full free; caps already holds
    // copies.
    if (list) api.list_free_full(list, api.free);
    auto text = notification_body(body, caps);
    NotifyNotification* n = api.notification_new(title.c_str(), text.empty() ? nullptr : text.c_str(), nullptr);
    GError* err = nullptr;
    gboolean ok = api.show(n, &err);
    // Dropped before the result is looked at, so the success and failure paths both release it;
    // err is a separate object and stays valid.
    api.object_unref(n);
    if (!ok) {
      // Copied into a string first, since freeing the error also frees its message.
      std::string message = err && err->message ? err->message : "notification failed";
      if (err) api.error_free(err);
      throw Error(message);
    }
  }

 private:
  std::mutex m_;
};

// The choice for systems without a desktop shell: has_toast steers callers to plain, and a toast
// requested anyway throws instead of being lost silently.
class PlainSystemNotifier final : public SystemNotifier {
 public:
  bool has_toast() const override { return false; }
  void toast(const std::string&, const std::string&, std::function<void()>) override {
    throw Error("no desktop shell for toasts");
  }
  void plain(const std::string& title, const std::string& body) override { plain_->notify(title, body); }

 private:
  std::shared_ptr<Notifier> plain_ = make_libnotify_notifier();
};

}  // namespace

// Each input character is looked at once, so the ampersand that begins an entity is not escaped
// again. With markup on, R&D grows from 3 characters to 7; an empty capability list leaves the
// body as it is.
std::string notification_body(std::string_view body, const std::vector<std::string>& server_caps) {
  bool markup = false;
  for (const auto& c : server_caps) markup = markup || c == "body-markup";
  if (!markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

std::shared_ptr<SystemNotifier> make_plain_system_notifier() { return std::make_shared<PlainSystemNotifier>(); }

}  // namespace vq::platform
