/*
 * Implements the "dialog" plugin. The message, ask and confirm commands show a modal GTK message
 * dialog, and open and save show a native file chooser; both are parented to the shell's main
 * window once `on_start` has run. Each command reads and type-checks all its arguments first and
 * rejects with the reader's text when one is wrong. It then builds the dialog and moves the
 * responder into a heap `Pending` attached to the "response" signal. The response handler answers
 * and releases the dialog, and the handler's destroy notify then deletes the `Pending`.
 */
#include "shell/plugins/dialog.h"

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "shell/gref.h"

namespace launcher_shell {

namespace args = launcher_lib::commands::args;

namespace {

using nlohmann::json;

// What the page asked of a dialog, read whole before any widget is made, so that a wrong-typed
// argument fails with the reader's text rather than fall back to a default.
struct MessageArgs {
  // Required: when `args::string` fails, the read ends with its error.
  std::string message;
  // Absent members stay empty and later take per-command defaults.
  std::optional<std::string> title, kind, ok_label, cancel_label;
};

std::expected<MessageArgs, std::string> message_args(const json& a, std::string_view command) {
  MessageArgs read;
  auto message = args::string(a, "message", command);
  if (!message)
    return std::unexpected(std::move(message.error()));
  read.message = std::move(*message);
  // Each optional member is read the same way by writing through a pointer into `read`, and the
  // first one that fails ends the read.
  for (auto [name, slot] :
       {std::pair{"title", &read.title}, std::pair{"kind", &read.kind},
        std::pair{"okLabel", &read.ok_label}, std::pair{"cancelLabel", &read.cancel_label}}) {
    auto value = args::optional_string(a, name, command);
    if (!value)
      return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  return read;
}

// Extensions are held without the dot; the chooser puts "*." in front of each.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct ChooserArgs {
  std::optional<std::string> title, default_path;
  // Both are false when absent.
  bool directory = false, multiple = false;
  std::vector<FileFilter> filters;
};

// One filter {name?, extensions?}; a member of the wrong type is named in the reason.
std::expected<FileFilter, std::string> filter_arg(const json& f, std::string_view command) {
  // A filter that is not an object fails the whole command, with the reason naming "filters".
  if (!f.is_object())
    return std::unexpected(args::invalid("filters", command, args::type_reason(f, "a filter")));
  FileFilter filter;
  // A missing or null name leaves the name empty; the extensions are treated the same way.
  if (auto name = f.find("name"); name != f.end() && !name->is_null()) {
    if (!name->is_string())
      return std::unexpected(
          args::invalid("filters", command, "name: " + args::type_reason(*name, "a string")));
    filter.name = name->get<std::string>();
  }
  if (auto list = f.find("extensions"); list != f.end() && !list->is_null()) {
    if (!list->is_array())
      return std::unexpected(args::invalid(
          "filters", command, "extensions: " + args::type_reason(*list, "a sequence")));
    // Every element must be a string. {"name":"Images","extensions":["png","jpg"]} later becomes
    // the patterns "*.png" and "*.jpg".
    for (const auto& ext : *list) {
      if (!ext.is_string())
        return std::unexpected(
            args::invalid("filters", command, "extensions: " + args::type_reason(ext, "a string")));
      filter.extensions.push_back(ext.get<std::string>());
    }
  }
  return filter;
}

std::expected<ChooserArgs, std::string> chooser_args(const json& a, std::string_view command) {
  ChooserArgs read;
  for (auto [name, slot] :
       {std::pair{"title", &read.title}, std::pair{"defaultPath", &read.default_path}}) {
    auto value = args::optional_string(a, name, command);
    if (!value)
      return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  for (auto [name, slot] :
       {std::pair{"directory", &read.directory}, std::pair{"multiple", &read.multiple}}) {
    auto value = args::optional_bool(a, name, command);
    if (!value)
      return std::unexpected(std::move(value.error()));
    *slot = value->value_or(false);
  }
  // When present, the value must be an array; when absent, the optional is empty and no filter is
  // added.
  auto filters = args::optional_of(a, "filters", command, {json::value_t::array}, "a sequence");
  if (!filters)
    return std::unexpected(std::move(filters.error()));
  if (*filters)
    for (const auto& f : **filters) {
      auto filter = filter_arg(f, command);
      if (!filter)
        return std::unexpected(std::move(filter.error()));
      read.filters.push_back(std::move(*filter));
    }
  return read;
}

// The request a dialog answers. Owned by the dialog's response handler: it goes with the
// dialog, so a dialog that ends unanswered drops its request rather than leaking it.
struct Pending {
  std::string command;
  launcher_lib::Responder responder;
};

void connect_response(gpointer dialog, GCallback callback, Pending* pending) {
  // The destroy notify deletes the `Pending` when GLib releases the handler, which ties the
  // request's lifetime to the dialog object.
  g_signal_connect_data(
      dialog, "response", callback, pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // "message" resolves "Ok" however it closes. ask and confirm resolve true only for OK or YES, so
  // closing the window resolves false.
  if (p->command == "message")
    p->responder.resolve("Ok");
  else
    p->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  // This releases the dialog and, with it, the handler and its `Pending`, so `p` must not be used
  // after this line.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Cancel, or any close other than accept, resolves null.
  if (response != GTK_RESPONSE_ACCEPT) {
    p->responder.resolve(nullptr);
  } else if (gtk_file_chooser_get_select_multiple(chooser)) {
    json list = json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      // The name is copied into `list` before its GRef goes at the end of the iteration.
      GRef<gchar> name(static_cast<gchar*>(f->data));
      list.push_back(name.get());
    }
    g_slist_free(files);  // the names went with their GRefs
    p->responder.resolve(std::move(list));
  } else {
    // Single selection: a missing filename resolves null.
    GRef<gchar> file(gtk_file_chooser_get_filename(chooser));
    p->responder.resolve(file ? json(file.get()) : json(nullptr));
  }
  // The chooser was ours since it was made; with it go this handler and the request.
  GRef<GtkNativeDialog> done(dialog);
}

class Dialog : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // Per the services contract, the pointer stays valid until the process ends. Before this call it
  // is null and dialogs get no parent.
  void on_start(ShellServices& shell) override { shell_ = &shell; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    GtkWindow* parent = shell_ ? static_cast<GtkWindow*>(shell_->main_window()) : nullptr;
    if (c == "ask" || c == "confirm" || c == "message") {
      auto read = message_args(call.args, c);
      if (!read) {
        call.responder.reject(read.error());
        return true;
      }
      // Kind picks the icon. "warning" and "error" apply to every command; any other value gives
      // info for message and question for ask or confirm, so confirm with kind "info" shows
      // GTK_MESSAGE_QUESTION.
      const std::string kind = read->kind.value_or("info");
      GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                            : kind == "error" ? GTK_MESSAGE_ERROR
                            : c == "message"  ? GTK_MESSAGE_INFO
                                              : GTK_MESSAGE_QUESTION;
      // The message goes through "%s", so percent signs in it show literally instead of being read
      // as format directives.
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", read->message.c_str());
      // An empty title keeps GTK's default.
      if (read->title && !read->title->empty())
        gtk_window_set_title(GTK_WINDOW(dialog), read->title->c_str());
      if (c == "message") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), read->ok_label.value_or("Ok").c_str(),
                              GTK_RESPONSE_OK);
      } else {
        // ask defaults to No/Yes and confirm to Cancel/Ok; either way the affirmative button
        // carries GTK_RESPONSE_OK.
        bool yes_no = c == "ask";
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              read->cancel_label.value_or(yes_no ? "No" : "Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              read->ok_label.value_or(yes_no ? "Yes" : "Ok").c_str(),
                              GTK_RESPONSE_OK);
      }
      // The responder moves into the `Pending`, so from here only the response handler can answer.
      connect_response(dialog, G_CALLBACK(on_message_response),
                       new Pending{c, std::move(call.responder)});
      // `handle` returns at once, and the answer arrives when the user responds.
      gtk_widget_show_all(dialog);
      return true;
    }
    if (c == "open" || c == "save") {
      auto read = chooser_args(call.args, c);
      if (!read) {
        call.responder.reject(read.error());
        return true;
      }
      // directory and multiple apply only to open; save ignores both.
      bool directory = c == "open" && read->directory;
      GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = read->title.value_or(c == "save" ? "Save File" : "Open File");
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), parent, action, c == "save" ? "_Save" : "_Open", "_Cancel");
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(fc, c == "open" && read->multiple);
      // Save asks before overwriting an existing file.
      if (c == "save")
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      const std::string default_path = read->default_path.value_or("");
      if (!default_path.empty()) {
        // An existing directory becomes the current folder. Otherwise save uses the path as the
        // proposed name, and open tries to select it as a file.
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR))
          gtk_file_chooser_set_current_folder(fc, default_path.c_str());
        else if (c == "save")
          gtk_file_chooser_set_current_name(fc, default_path.c_str());
        else
          gtk_file_chooser_set_filename(fc, default_path.c_str());
      }
      for (const auto& f : read->filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        // An absent filter name sets an empty label.
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // The chooser takes ownership of the new filter.
        gtk_file_chooser_add_filter(fc, filter);
      }
      connect_response(chooser, G_CALLBACK(on_chooser_response),
                       new Pending{c, std::move(call.responder)});
      // The native chooser is not a widget; it stays alive on the reference from
      // `gtk_file_chooser_native_new` until the response handler drops it.
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return true;
    }
    // The responder stays untouched, so the host answers "not found".
    return false;
  }

 private:
  ShellServices* shell_ = nullptr;
};

}  // namespace

// Each call makes a fresh plugin with no shell until `on_start`.
PluginPtr make_dialog_plugin() {
  return std::make_unique<Dialog>();
}

}  // namespace launcher_shell
