#include "shell/plugins/dialog.h"

#include <gtk/gtk.h>

#include <memory>

#include "commands/args.h"
#include "shell/gref.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

using nlohmann::json;

std::string text(const json& a, const char* key, std::string fallback = {}) {
  if (a.is_object() && a.contains(key) && a[key].is_string())
    return a[key].get<std::string>();
  return fallback;
}

bool flag(const json& a, const char* key) {
  return a.is_object() && a.contains(key) && a[key].is_boolean() && a[key].get<bool>();
}

// The request a dialog answers. Owned by the dialog's response handler: it goes with the
// dialog, so a dialog that ends unanswered drops its request rather than leaking it.
struct Pending {
  std::string command;
  launcher_lib::Responder responder;
};

void connect_response(gpointer dialog, GCallback callback, Pending* pending) {
  g_signal_connect_data(
      dialog, "response", callback, pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->command == "message")
    p->responder.resolve("Ok");
  else
    p->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    p->responder.resolve(nullptr);
  } else if (gtk_file_chooser_get_select_multiple(chooser)) {
    json list = json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      GRef<gchar> name(static_cast<gchar*>(f->data));
      list.push_back(name.get());
    }
    g_slist_free(files);  // the names went with their GRefs
    p->responder.resolve(std::move(list));
  } else {
    GRef<gchar> file(gtk_file_chooser_get_filename(chooser));
    p->responder.resolve(file ? json(file.get()) : json(nullptr));
  }
  // The chooser was ours since it was made; with it go this handler and the request.
  GRef<GtkNativeDialog> done(dialog);
}

class Dialog : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void on_start(ShellServices& shell) override { shell_ = &shell; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    GtkWindow* parent = shell_ ? static_cast<GtkWindow*>(shell_->main_window()) : nullptr;
    if (c == "ask" || c == "confirm" || c == "message") {
      auto message = args::string(call.args, "message", c);
      if (!message) {
        call.responder.reject(message.error());
        return true;
      }
      std::string kind = text(call.args, "kind", "info");
      GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                            : kind == "error" ? GTK_MESSAGE_ERROR
                            : c == "message"  ? GTK_MESSAGE_INFO
                                              : GTK_MESSAGE_QUESTION;
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", message->c_str());
      std::string title = text(call.args, "title");
      if (!title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      if (c == "message") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), text(call.args, "okLabel", "Ok").c_str(),
                              GTK_RESPONSE_OK);
      } else {
        bool yes_no = c == "ask";
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              text(call.args, "cancelLabel", yes_no ? "No" : "Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              text(call.args, "okLabel", yes_no ? "Yes" : "Ok").c_str(),
                              GTK_RESPONSE_OK);
      }
      connect_response(dialog, G_CALLBACK(on_message_response),
                       new Pending{c, std::move(call.responder)});
      gtk_widget_show_all(dialog);
      return true;
    }
    if (c == "open" || c == "save") {
      bool directory = c == "open" && flag(call.args, "directory");
      GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = text(call.args, "title", c == "save" ? "Save File" : "Open File");
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), parent, action, c == "save" ? "_Save" : "_Open", "_Cancel");
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(fc, c == "open" && flag(call.args, "multiple"));
      if (c == "save")
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      std::string default_path = text(call.args, "defaultPath");
      if (!default_path.empty()) {
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR))
          gtk_file_chooser_set_current_folder(fc, default_path.c_str());
        else if (c == "save")
          gtk_file_chooser_set_current_name(fc, default_path.c_str());
        else
          gtk_file_chooser_set_filename(fc, default_path.c_str());
      }
      if (call.args.is_object() && call.args.contains("filters") && call.args["filters"].is_array())
        for (const auto& f : call.args["filters"]) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, text(f, "name").c_str());
          if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
            for (const auto& ext : f["extensions"])
              if (ext.is_string())
                gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
          gtk_file_chooser_add_filter(fc, filter);
        }
      connect_response(chooser, G_CALLBACK(on_chooser_response),
                       new Pending{c, std::move(call.responder)});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return true;
    }
    return false;
  }

 private:
  ShellServices* shell_ = nullptr;
};

}  // namespace

PluginPtr make_dialog_plugin() {
  return std::make_unique<Dialog>();
}

}  // namespace launcher_shell
