// The native "save as" dialog: a GtkFileChooserNative shown on the GTK main
// loop while the asking blocking task waits for the user's answer.
#include "platform/save_dialog.hpp"

#include <future>
#include <set>

#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"

namespace vq::desktop {

namespace {

// The title Windows gives its own save dialog.
constexpr const char* kTitle = "다른 이름으로 저장";
constexpr const char* kAccept = "저장(_S)";
constexpr const char* kCancel = "취소(_C)";

using Answer = std::optional<std::filesystem::path>;

struct OpenDialog {
  std::promise<Answer> answer;
  GtkFileChooserNative* dialog = nullptr;
};

std::set<OpenDialog*> g_open;  // main thread only

void finish(OpenDialog* d, Answer answer) {
  g_open.erase(d);
  if (d->dialog) {
    g_signal_handlers_disconnect_by_data(d->dialog, d);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->dialog));
    g_object_unref(d->dialog);
  }
  d->answer.set_value(std::move(answer));
  delete d;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  Answer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only a local file has a file name; anything else counts as no choice.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  finish(static_cast<OpenDialog*>(data), std::move(chosen));
}

// "*.[dD][wW][gG]": GTK's patterns care about letter case, the filter should not.
std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower != upper) out += std::string{'[', lower, upper, ']'};
    else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += std::string{'[', c, ']'};
    else out += c;
  }
  return out;
}

void show(OpenDialog* d, const platform::SaveDialogRequest& request) {
  Shell& s = shell();
  if (s.exiting) {
    finish(d, std::nullopt);
    return;
  }
  d->dialog = gtk_file_chooser_native_new(kTitle, s.window, GTK_FILE_CHOOSER_ACTION_SAVE, kAccept, kCancel);
  auto* chooser = GTK_FILE_CHOOSER(d->dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_label.c_str());
  gtk_file_filter_add_pattern(filter, any_case_pattern(request.extension).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  g_signal_connect(d->dialog, "response", G_CALLBACK(on_response), d);
  g_open.insert(d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->dialog));
}

class GtkSaveDialog : public platform::SaveDialog {
 public:
  // Called on a blocking task, never on the GTK main thread.
  Answer choose(const platform::SaveDialogRequest& request) override {
    // Once the exit path has begun, the main loop may never run the dialog.
    if (auto app = shell().app; app && app->quit_requested.load()) return std::nullopt;
    auto* d = new OpenDialog;
    auto answer = d->answer.get_future();
    post_to_main([d, request] { show(d, request); });
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<platform::SaveDialog> make_save_dialog() { return std::make_shared<GtkSaveDialog>(); }

void close_save_dialogs() {
  auto open = g_open;
  for (auto* d : open) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d->dialog));
    finish(d, std::nullopt);
  }
}

}  // namespace vq::desktop
