/*
 * Puts the player on the session bus as an MPRIS service, so desktop controls and media keys can
 * drive it. One object carries two adaptors, one for the application and one for the transport.
 * Incoming calls become transport actions or jump commands, and property reads take the current
 * player state, with the panel data read under panel_lock. A timer compares status and metadata
 * with the last values sent and announces differences. start_mpris builds and registers the whole,
 * owned by the main window.
 */
#include "gui/mpris.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "core/drivers.h"
#include "core/output_format.h"
#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"

namespace {

constexpr const char* kService = "org.mpris.MediaPlayer2.zanthgui";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";

// The pause flag counts only while a song plays; every other player state reads as "Stopped".
QString playback_status() {
  if (player_state.load() != PS_PLAYING) return "Stopped";
  return gui_pause_flag.load() == 1 ? "Paused" : "Playing";
}

qlonglong heard_microseconds() {
  std::lock_guard<std::mutex> g(panel_lock);
  // A centisecond is 10000 microseconds, so 1234 becomes 12340000. The cast comes before the
  // product because a 32-bit result would overflow past 214748 centiseconds, about 35 minutes.
  return (qlonglong)panel_data.current_time.centiseconds * 10000;
}

// With no current item the title and URL are left out, but a track id is still given: position 3
// yields a path ending in "track/3", and a position of 0 or less yields the NoTrack path.
QVariantMap metadata() {
  QVariantMap m;
  const int position = playlist_position();
  m["mpris:trackid"] = QVariant::fromValue(
      QDBusObjectPath(position > 0 ? QString("/org/zanthorp/track/%1").arg(position) : "/org/mpris/MediaPlayer2/TrackList/NoTrack"));
  if (const PlaylistItem* item = current_item()) {
    const QString title = decode_output_text(item->title).trimmed();
    const QString file = decode_output_text(item->file_name);
    m["xesam:title"] = title.isEmpty() ? file.section('/', -1) : title;
    m["xesam:url"] = file.startsWith('/') ? "file://" + file : file;
  }
  qlonglong length;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    length = (qlonglong)panel_data.total_time.centiseconds * 10000;
  }
  // The length is given only while playing and when above zero, so a stopped player does not show
  // the total of an earlier song.
  if (player_state.load() == PS_PLAYING && length > 0) m["mpris:length"] = length;
  return m;
}

// org.mpris.MediaPlayer2: the application.
class RootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ can_quit)
  Q_PROPERTY(bool CanRaise READ can_raise)
  Q_PROPERTY(bool HasTrackList READ has_track_list)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktop_entry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ uri_schemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ mime_types)

 public:
  RootAdaptor(QObject* parent, QWidget* main) : QDBusAbstractAdaptor(parent), main_(main) {}
  bool can_quit() const { return true; }
  bool can_raise() const { return true; }
  bool has_track_list() const { return false; }
  QString identity() const { return "Zanthorp"; }
  QString desktop_entry() const { return "zanthgui"; }
  QStringList uri_schemes() const { return {"file"}; }
  QStringList mime_types() const { return {"audio/midi", "audio/x-midi", "audio/x-mod"}; }

 public Q_SLOTS:
  void Raise() {
    if (main_) {
      main_->showNormal();
      main_->raise();
      main_->activateWindow();
    }
  }
  void Quit() {
    // Closing is put off to the event loop so this call can return first. The main window is the
    // timer's context, so nothing runs if it is destroyed before then.
    if (main_) QTimer::singleShot(0, main_.data(), [w = main_] { if (w) w->close(); });
  }

 private:
  QPointer<QWidget> main_;
};

// org.mpris.MediaPlayer2.Player: the transport.
class PlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ status)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ rate)
  Q_PROPERTY(double MaximumRate READ rate)
  Q_PROPERTY(QVariantMap Metadata READ meta)
  Q_PROPERTY(double Volume READ volume)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ yes)
  Q_PROPERTY(bool CanGoPrevious READ yes)
  Q_PROPERTY(bool CanPlay READ yes)
  Q_PROPERTY(bool CanPause READ yes)
  Q_PROPERTY(bool CanSeek READ yes)
  Q_PROPERTY(bool CanControl READ yes)

 public:
  explicit PlayerAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {
    // Desktops learn of changes from PropertiesChanged; a light poll finds them.
    auto* timer = new QTimer(this);
    // A change is noticed at the next tick, so up to about a quarter of a second late.
    connect(timer, &QTimer::timeout, this, [this] { announce_changes(); });
    timer->start(250);
  }
  QString status() const { return playback_status(); }
  double rate() const { return 1.0; }
  QVariantMap meta() const { return metadata(); }
  double volume() const {
    std::lock_guard<std::mutex> g(panel_lock);
    // Turns percent into the MPRIS scale, where 1.0 is full volume: 70 becomes 0.7.
    return panel_data.master_volume / 100.0;
  }
  qlonglong position() const { return heard_microseconds(); }
  bool yes() const { return true; }

 public Q_SLOTS:
  void Play() {
    // Sent when stopped or paused; a song already sounding is left alone.
    if (!(player_state.load() == PS_PLAYING && gui_pause_flag.load() == 0)) transport_action(IDM_PLAY);
  }
  void Pause() {
    // PlayPause uses this same action to resume, so without the check a second Pause would set a
    // paused song going again.
    if (player_state.load() == PS_PLAYING && gui_pause_flag.load() == 0) transport_action(IDM_PAUSE);
  }
  void PlayPause() {
    if (player_state.load() == PS_PLAYING)
      transport_action(IDM_PAUSE);
    else
      transport_action(IDM_PLAY);
  }
  void Stop() { transport_action(IDM_STOP); }
  void Next() { transport_action(IDM_NEXT); }
  void Previous() { transport_action(IDM_PREV); }
  // The offset may be negative; jump_to stops at the start of the song.
  void Seek(qlonglong offset_us) { jump_to(heard_microseconds() + offset_us); }
  void SetPosition(const QDBusObjectPath&, qlonglong position_us) { jump_to(position_us); }
  void OpenUri(const QString&) {}

 Q_SIGNALS:
  void Seeked(qlonglong position);

 private:
  // Converts microseconds to samples at the output rate: 2500000 at 44100 Hz gives 110250.
  // Negative targets become 0 before both the command and the signal, and the result is capped
  // before it is narrowed to 32 bits. Unless a song is playing, nothing is sent or signalled.
  void jump_to(qlonglong us) {
    if (player_state.load() != PS_PLAYING) return;
    const qlonglong rate = output_format().rate;  // the rate the song plays at
    if (us < 0) us = 0;
    push_command(CMD_JUMP, (int32_t)std::min<qlonglong>(us * rate / 1000000, INT32_MAX));
    emit Seeked(us);
  }
  void announce_changes() {
    QVariantMap changed;
    const QString s = playback_status();
    // The assignment stores the new value and puts it in the message at once, so the next tick
    // compares against what was announced.
    if (s != last_status_) changed["PlaybackStatus"] = last_status_ = s;
    const QVariantMap m = metadata();
    if (m != last_meta_) changed["Metadata"] = last_meta_ = m;
    if (changed.isEmpty()) return;
    // Qt does not emit this signal for adaptor properties, so it is built by hand: the interface
    // name, the changed values, and an empty list of invalidated names.
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << QString("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
  }
  QString last_status_;
  QVariantMap last_meta_;
};

}  // namespace

bool start_mpris(QWidget* main_window) {
  // Only a bus that is already there: asking for one otherwise makes the
  // D-Bus library autolaunch a daemon over X11, which can stall the start.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool have_bus = (address != nullptr && address[0] != '\0') ||
                        (runtime != nullptr && runtime[0] != '\0' && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
  if (!have_bus) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // As a child of the main window, the object goes away with it, taking along the adaptors and the
  // poll timer.
  auto* object = new QObject(main_window);
  new RootAdaptor(object, main_window);
  new PlayerAdaptor(object);
  // The object is registered before the name, so a client that sees the service appear finds it
  // answering. If either step fails, for instance because the name is taken, the object is
  // withdrawn and deleted.
  if (!bus.registerObject(kPath, object) || !bus.registerService(kService)) {
    bus.unregisterObject(kPath);
    delete object;
    return false;
  }
  return true;
}

#include "mpris.moc"
