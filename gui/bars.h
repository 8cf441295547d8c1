// The main window's two scroll bars: the progress bar (0..1000 of the song)
// and the volume bar (0..200, the top being 200 %).
// Each keeps its own state (position, enabled, dragging, updates to skip)
// under a lock; the supervisor's automatic updates change that state on the
// core thread and post the result to the widget, and the user's moves arrive
// on the GUI thread.
#pragma once

#include <QScrollBar>

#include <mutex>

class BarBase : public QScrollBar {
  Q_OBJECT
 public:
  BarBase(Qt::Orientation orientation, int maximum, QWidget* parent);

  // thread: any. Enabled, range 0..maximum, position 0, not dragging, no skips.
  void initialise();
  // thread: GUI. The user released the thumb at position, or stepped to it.
  virtual void user_move(int position) = 0;

  int position() const;
  bool is_enabled_state() const;
  bool is_dragging() const;
  int skip_count() const;

 protected:
  // Caller holds lock_; pushes position and enabled state to the widget.
  void post_locked();
  mutable std::mutex lock_;
  int maximum_;
  int position_ = 0;
  bool enabled_ = true;
  bool dragging_ = false;
  int skip_ = 0;

 protected:
  // A scroll request of the user (arrows, trough, drag).
  virtual void on_action(int action);
};

class ProgressBar : public BarBase {
  Q_OBJECT
 public:
  explicit ProgressBar(QWidget* parent);
  // thread: core (supervisor). Follows the playing time; disabled when no song plays.
  void update_from_playing();
  void user_move(int position) override;

 protected:
  // The arrows and the trough seek back or on by the seek step.
  void on_action(int action) override;
};

class VolumeBar : public BarBase {
  Q_OBJECT
 public:
  explicit VolumeBar(QWidget* parent);
  // thread: core or GUI. Follows the master volume while playing and the
  // amplification setting otherwise.
  void update_from_playing();
  void user_move(int position) override;
  // Called after a move while no song plays (the panel is refreshed).
  std::function<void()> refresh_panel;
};
