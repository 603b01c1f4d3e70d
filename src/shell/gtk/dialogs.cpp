// The system dialogs the program shows: Save As.
#include <gtk/gtk.h>

#include <string>

#include "shell/gtk/internal.hpp"

namespace tessivane::shell {

namespace {

bool has_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  return dot != std::string::npos && dot != 0 && dot + 1 < base.size();
}

SaveDialogAnswer run_save_dialog(const std::string& owner_label, const std::string& folder,
                                 const std::string& suggested_name) {
  GtkWindow* owner = nullptr;
  if (gtk::Frame* f = gtk::find_frame(owner_label)) owner = GTK_WINDOW(f->window);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save As", owner, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) return {std::nullopt, "the save window did not open"};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The owner is always on top; the dialog must not open behind it.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* png = gtk_file_filter_new();
  gtk_file_filter_set_name(png, "PNG image");
  gtk_file_filter_add_pattern(png, "*.png");
  gtk_file_chooser_add_filter(chooser, png);  // the chooser takes the filter
  gtk_file_chooser_set_filter(chooser, png);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());

  SaveDialogAnswer answer;
  for (;;) {
    if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) break;
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (!name || !*name) {
      g_free(name);
      break;
    }
    std::string path = name;
    g_free(name);
    if (!has_extension(path)) {
      // A name typed without an extension is saved as PNG. When that file
      // exists, the dialog comes back with the full name so that its own
      // question about replacing it is asked.
      path += ".png";
      if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        gchar* base = g_path_get_basename(path.c_str());
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(base);
        continue;
      }
    }
    answer.path = std::move(path);
    break;
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace

SaveDialogAnswer save_file_dialog(const std::string& owner_label, const std::string& folder,
                                  const std::string& suggested_name) {
  SaveDialogAnswer out;
  run_on_main([&] { out = run_save_dialog(owner_label, folder, suggested_name); });
  return out;
}

}  // namespace tessivane::shell
