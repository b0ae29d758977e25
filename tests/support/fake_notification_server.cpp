/*
 * Runs a private D-Bus daemon as a child process and plays the desktop notification service on it,
 * so that a client's calls can be recorded and answered. The constructor starts the daemon, then a
 * thread that connects, publishes the object, takes the name and runs a GLib main loop; it returns
 * only once that thread has reported success or an error. Method calls arrive on that thread and
 * fill the received list, which tests read or wait on under the shared mutex. When error() is not
 * empty there is no working service, so check it before using the rest.
 */
#include "support/fake_notification_server.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// A session bus of its own: nothing is activated on it.
std::string bus_config(const std::filesystem::path& socket) {
  std::ostringstream c;
  c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    << "<busconfig><type>session</type><listen>unix:path=" << socket.string() << "</listen>"
    << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
    << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  return c.str();
}

// Takes the first executable match in PATH order; an empty result means none was found.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace

// The server thread sets `connection`, `node` and `error` before it raises `started` under the
// mutex. The constructor waits for that flag, so other threads can read the three afterwards
// without locking.
struct FakeNotificationServer::State {
  std::vector<std::string> caps;
  std::string address;
  std::string error;
  std::unique_ptr<ChildProcess> daemon;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;

  mutable std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::vector<ReceivedNotification> received;
  // Starts at 1 because Notify uses 0 for "replaces nothing".
  std::uint32_t next_id = 1;

  // Runs on the server thread, inside its main loop; `data` is the State given at registration.
  static void on_call(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string name(method);
    if (name == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : s->caps) g_variant_builder_add(&b, "s", c.c_str());
      // Building the value also clears the builder, so it needs no cleanup here.
      g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &b));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "stand-in", "velqor-tests", "1.0", "1.2"));
    } else if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The "&s" strings point into `params` and must not be freed, while the iterator and the
      // hints are owned here and released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      ReceivedNotification n;
      n.app_name = app;
      n.summary = summary;
      n.body = body;
      const gchar* a = nullptr;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard l(s->m);
        // A replacement keeps the client's id and uses up no new one: calls with replaces 0, 0, 1
        // get ids 1, 2, 1. It is still appended, so the list then holds three entries.
        n.id = replaces ? replaces : s->next_id++;
        s->received.push_back(n);
      }
      // Waiters wake before the reply goes out, so a test may see the notification while the
      // client is still waiting for its id.
      s->cv.notify_all();
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", n.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      // The signal goes out before the method's reply, with no destination, so it is a broadcast.
      // The id is not checked against the received notifications.
      g_dbus_connection_emit_signal(conn, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                    nullptr);
      g_dbus_method_invocation_return_value(call, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // On the server's thread: connect, publish the object, take the name.
  std::string serve() {
    GError* err = nullptr;
    // The daemon needs time to create its socket, so this retries every 20 ms, 250 times or about
    // five seconds in sleeps. Only the last try (i == 249) collects the error, since a GError must
    // be null when it is handed in and earlier failures would have filled it.
    for (int i = 0; i < 250 && !connection; ++i) {
      connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, i == 249 ? &err : nullptr);
      if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connection) {
      std::string why = err ? err->message : "no bus";
      if (err) g_error_free(err);
      return "cannot connect to the private bus: " + why;
    }
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Published before the name is requested, so a client that sees the name owned finds the
    // object already there.
    if (!g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr))
      return "cannot publish the notification object";
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kName, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
      std::string why = err ? err->message : "RequestName failed";
      if (err) g_error_free(err);
      return why;
    }
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    return owner == 1 ? "" : "the name is taken";
  }
};

FakeNotificationServer::FakeNotificationServer(const std::filesystem::path& dir, std::vector<std::string> caps)
    : s_(std::make_unique<State>()) {
  s_->caps = std::move(caps);
  auto daemon = find_program("dbus-daemon");
  // Leaves with no thread, context or daemon; the destructor therefore tests each of them before
  // releasing it.
  if (daemon.empty()) {
    s_->error = "dbus-daemon is not installed";
    return;
  }
  std::filesystem::create_directories(dir);
  auto socket = dir / "bus";
  auto config = dir / "bus.conf";
  // The daemon reads this file at startup, so it has to exist before the child is launched.
  write_text(config, bus_config(socket));
  s_->address = "unix:path=" + socket.string();
  // Without --nofork the daemon could detach from this child, and the destructor's signal would
  // miss it.
  s_->daemon = std::make_unique<ChildProcess>(daemon, std::vector<std::string>{"--config-file=" + config.string(),
                                                                               "--nofork", "--nopidfile"});
  s_->context = g_main_context_new();
  s_->loop = g_main_loop_new(s_->context, FALSE);
  s_->thread = std::thread([s = s_.get()] {
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so this must come before serve().
    g_main_context_push_thread_default(s->context);
    auto why = s->serve();
    {
      std::lock_guard l(s->m);
      s->error = why;
      s->started = true;
    }
    s->cv.notify_all();
    // After a failure the loop is never entered and the thread simply ends, ready to be joined.
    if (why.empty()) g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  std::unique_lock l(s_->m);
  s_->cv.wait(l, [&] { return s_->started; });
}

FakeNotificationServer::~FakeNotificationServer() {
  if (s_->thread.joinable()) {
    // Quits from inside the context instead of directly: a quit made before g_main_loop_run()
    // begins would be lost, while a queued one waits until the loop runs.
    g_main_context_invoke(
        s_->context, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s_->loop);
    s_->thread.join();
  }
  // With the thread joined, nothing dispatches calls any more. The connection closes while the
  // daemon is still up, and the daemon is stopped last.
  if (s_->connection) {
    g_dbus_connection_close_sync(s_->connection, nullptr, nullptr);
    g_object_unref(s_->connection);
  }
  if (s_->node) g_dbus_node_info_unref(s_->node);
  if (s_->loop) g_main_loop_unref(s_->loop);
  if (s_->context) g_main_context_unref(s_->context);
  if (s_->daemon) {
    s_->daemon->signal(SIGTERM);
    s_->daemon->wait(std::chrono::seconds(5));
  }
}

const std::string& FakeNotificationServer::error() const { return s_->error; }

std::string FakeNotificationServer::bus_address() const { return s_->address; }

std::vector<ReceivedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard l(s_->m);
  return s_->received;
}

// Counts everything received since the start, replacements included, not just what arrives during
// the wait; false means the time ran out first.
bool FakeNotificationServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->m);
  return s_->cv.wait_for(l, timeout, [&] { return s_->received.size() >= count; });
}

// Broadcasts the signal from the caller's thread, without checking that `id` was handed out. It
// needs the connection, so the constructor must have succeeded.
void FakeNotificationServer::invoke_action(std::uint32_t id, const std::string& key) {
  g_dbus_connection_emit_signal(s_->connection, nullptr, kPath, kName, "ActionInvoked",
                                g_variant_new("(us)", id, key.c_str()), nullptr);
}

}  // namespace vq::test
