/*
 * Lets a second start pass its songs to a player already listening on a local socket. Both sides
 * derive the same socket name from the user id and settings path. hand_over sends one UTF-8 path
 * per line, then an empty line, and waits for "ok"; listen collects the lines, answers and emits
 * songs_received.
 */
#include "gui/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstring>
#include <memory>

namespace {

// The letters whose option takes an argument.
constexpr char kArgumentLetters[] = "ABbCcDdEgIiLnOoPpQRSstWwx";

// Applies to each of the three waits in hand_over separately, so a silent peer can hold it for
// about 6 seconds.
constexpr int kWaitMs = 2000;

}  // namespace

SingleInstance::SingleInstance(const QString& settings_file) {
  // The path is made absolute and cleaned before hashing, so "x.cfg" and "./x.cfg" give the same
  // name; 16 hex digits keep the socket name short.
  const QByteArray key = QCryptographicHash::hash(QDir::cleanPath(QDir::current().absoluteFilePath(settings_file)).toUtf8(),
                                                  QCryptographicHash::Sha1)
                             .toHex()
                             .left(16);
  name_ = QStringLiteral("zanthgui-%1-%2").arg(getuid()).arg(QString::fromLatin1(key));
}

bool SingleInstance::hand_over(const QStringList& songs) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kWaitMs)) return false;
  QByteArray message;
  for (const QString& s : songs) message += s.toUtf8() + '\n';
  message += '\n';  // the end of the list
  socket.write(message);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  // The running player answers once it has the list.
  if (!socket.waitForReadyRead(kWaitMs)) return false;
  return socket.readAll().startsWith("ok");
}

void SingleInstance::listen() {
  server_ = new QLocalServer(this);
  // Has to be set before listen, which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A player that crashed leaves its socket behind.
    QLocalServer::removeServer(name_);
    server_->listen(name_);
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // One buffer per connection, shared by its readyRead calls, since a list may arrive in
      // several pieces.
      auto buffer = std::make_shared<QByteArray>();
      connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
        // Lines until an empty one.
        *buffer += socket->readAll();
        // "/a\n/b\n" still waits for the closing empty line; a lone "\n" is an empty list.
        if (!buffer->endsWith("\n\n") && *buffer != "\n") return;
        QStringList songs;
        for (const QByteArray& line : buffer->split('\n'))
          if (!line.isEmpty()) songs << QString::fromUtf8(line);
        buffer->clear();
        // Answers before emitting, so the sender does not wait for the slots to finish.
        socket->write("ok\n");
        socket->flush();
        emit songs_received(songs);
      });
    }
  });
}

QStringList song_arguments(int argc, char** argv) {
  QStringList songs;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] == '-' && a[1] != '\0') {
      if (a[1] == '-') continue;
      // "-c my.cfg a.mid" skips two words and keeps a.mid; "-cmy.cfg" carries its argument itself,
      // so only that word is skipped.
      if (a[2] == '\0' && std::strchr(kArgumentLetters, a[1]) != nullptr) i++;
      continue;
    }
    songs << QDir::current().absoluteFilePath(QString::fromLocal8Bit(a));
  }
  return songs;
}
