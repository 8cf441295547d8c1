// One player per user and settings file: a second start with songs hands
// them to the running player's playlist (as if dropped on it) and ends.
// thread: the GUI thread.
#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // The server name is derived from the user and the settings file, so
  // players with their own settings (tests, portable installs) stay apart.
  explicit SingleInstance(const QString& settings_file);
  // Hands `songs` (absolute paths) to a running player; true when one took
  // them, so this process should end.
  bool hand_over(const QStringList& songs);
  // Becomes the player that later starts hand their songs to.
  void listen();

 signals:
  void songs_received(const QStringList& songs);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

// The song arguments of a command line: every word that is neither an option
// nor an option's argument, made absolute against the current folder.
QStringList song_arguments(int argc, char** argv);
