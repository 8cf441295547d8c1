// The open-file dialog: several songs at once, with the song, archive and
// all-files filters, starting in the MidiFileOpenDir folder when it is set.
// Adding files from it never starts playing and keeps the current item.
// thread: the GUI thread.
#pragma once

#include <QStringList>

#include <functional>

class QWidget;

struct OpenDialogHooks {
  // The panel's title and file-name fields are cleared (a list that had no
  // current item now starts at its first).
  std::function<void()> clear_panel_names;
  // The panel and the list window are refreshed.
  std::function<void()> refresh_panel;
};

// The dialog's filter list; the first is selected.
QStringList open_dialog_filters();
// Shows the dialog (modal) and adds what was chosen; returns the number of
// names chosen, 0 when cancelled.
int open_song_files_dialog(QWidget* parent, const OpenDialogHooks& hooks);
// Adds chosen files with expansion and restores the current item.
void add_opened_files(const QStringList& paths, const OpenDialogHooks& hooks);
