// The main window's canvas: a small animated picture in one of three modes,
// the logo, the channel level meters or a keyboard of sounding notes, drawn
// into an off-screen image that the canvas window only copies.
// thread: clear, reset, update and paint run on the supervisor (core thread)
// or, for a double click, on the GUI thread; drawing happens under the
// canvas's own lock. The widget's paint handler runs on the GUI thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class Canvas {
 public:
  static constexpr int kSize = 160;
  enum Mode : int { kLogo = 0, kMeters = 1, kKeyboard = 4 };
  static constexpr int kLowestKey = 24, kHighestKey = 119;

  // background: the system's scroll-bar colour, behind the logo.
  Canvas(const QImage& logo, QColor background);

  // thread: GUI (layout).
  void set_client_size(int width, int height);
  // Paint and update do nothing until the canvas window exists.
  void set_created(bool created);

  void clear();
  void reset();
  void update();
  void paint();
  // The double click: leaves the current mode and enters the next one,
  // logo, meters, keyboard and round again.
  void next_mode();
  int mode() const { return mode_.load(); }

  // Called when the image changed and should reach the screen.
  std::function<void()> repaint_request;

  void paint_onto(class QPainter& p) const;
  QImage image_copy() const;
  QColor background() const { return background_; }

  // Cell rectangle of channel column i and row k (0 = top) of the meters.
  static QRect cell_rect(int column, int row);
  // Pixel column of a note on the keyboard and the top row of a channel.
  static int key_x(int note) { return 3 + (note - kLowestKey); }
  static int key_y(int channel) { return 2 + 4 * channel; }
  static bool is_black_key(int note);
  int level(int channel) const;

 private:
  enum Op { kClear, kReset, kUpdate, kPaint, kOps };
  class Guard;
  void clear_locked();
  void update_meters();
  void update_keyboard();
  void draw_key(int channel, int note, bool sounding);

  mutable std::mutex lock_;
  std::atomic<bool> running_[kOps] = {};
  std::atomic<int> mode_{kLogo};
  std::atomic<bool> created_{false};
  QImage image_;
  QImage logo_;
  QColor background_;
  int client_width_ = kSize, client_height_ = kSize;
  bool logo_shown_ = false;
  // Meters: cell colours by [channel][row], what was last drawn, levels.
  uint8_t cell_[16][16];
  int last_drawn_[16][16];
  int8_t level_[16], previous_level_[16];
  // Keyboard: sounding-note masks now and at the previous update.
  uint32_t notes_[16][4], previous_notes_[16][4];
  bool full_redraw_ = false;
  bool masks_changed_ = false;
};

// The canvas window: fills the CANVAS frame, copies the canvas's image and
// turns a double click into the next mode.
class CanvasWidget : public QWidget {
  Q_OBJECT
 public:
  CanvasWidget(Canvas* canvas, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  Canvas* canvas_;
};
