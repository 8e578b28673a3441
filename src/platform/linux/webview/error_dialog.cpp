#include "platform/error_dialog.h"

#include <csignal>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/stop_signals.h"

namespace lw::platform {

bool show_error_dialog(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // A parent that is never shown: GTK asks every dialog for one.
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  // A stop signal closes it as the button would; the caller may hold them
  // blocked until its own loop runs, so they are let through meanwhile.
  std::vector<guint> sources;
  sigset_t stop, held;
  sigemptyset(&stop);
  for (int sig : stop_signals()) {
    sigaddset(&stop, sig);
    sources.push_back(g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
      return G_SOURCE_CONTINUE;
    }, dialog));
  }
  pthread_sigmask(SIG_UNBLOCK, &stop, &held);
  gtk_dialog_run(GTK_DIALOG(dialog));
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  for (guint source : sources) g_source_remove(source);

  gtk_widget_destroy(dialog);
  gtk_widget_destroy(parent);
  while (gtk_events_pending()) gtk_main_iteration();  // the window goes from the screen now
  return true;
}

}  // namespace lw::platform
