#include "gui/open_dialog.h"

#include <QFileDialog>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/shell/ini_settings.h"
#include "gui/shell/playlist.h"

QStringList open_dialog_filters() {
  // Every kind the player reads, archives and wrapped songs included, so the
  // first filter never hides a song.
  return {"midi file (*.mid *.midi *.smf *.kar *.rmi *.rcp *.r36 *.g18 *.g36 *.mod *.lzh *.zip *.gz *.tgz *.tar "
          "*.tar.gz)",
          "archive file (*.lzh *.zip *.gz *.tgz *.tar *.tar.gz)", "all files (*)"};
}

void add_opened_files(const QStringList& paths, const OpenDialogHooks& hooks) {
  if (paths.isEmpty()) return;
  PlaylistItem* before = current_item();
  std::vector<std::string> names;
  for (const QString& p : paths) names.push_back(p.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& n : names) argv.push_back(n.data());
  add_songs((int)argv.size(), argv.data(), true);
  // Adding never moves what plays or will play next.
  set_current_item(before);
  if (before == nullptr) {
    set_current_item(first_item());
    if (hooks.clear_panel_names) hooks.clear_panel_names();
  }
  refresh_positions();
  if (hooks.refresh_panel) hooks.refresh_panel();
  refresh_list_window();
}

int open_song_files_dialog(QWidget* parent, const OpenDialogHooks& hooks) {
  QFileDialog dialog(parent);
  dialog.setWindowTitle(QString());
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Our own dialog, the same on every desktop (and under test).
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ReadOnly, true);
  dialog.setNameFilters(open_dialog_filters());
  dialog.selectNameFilter(open_dialog_filters().first());
  if (gui_settings.MidiFileOpenDir[0] != '\0')
    dialog.setDirectory(QString::fromLocal8Bit(gui_settings.MidiFileOpenDir));
  if (dialog.exec() != QDialog::Accepted) return 0;
  // The folder is remembered (the settings file keeps it at exit).
  const QByteArray folder = dialog.directory().absolutePath().toLocal8Bit();
  std::snprintf(gui_settings.MidiFileOpenDir, sizeof gui_settings.MidiFileOpenDir, "%s", folder.constData());
  QStringList chosen = dialog.selectedFiles();
  add_opened_files(chosen, hooks);
  return (int)chosen.size();
}
