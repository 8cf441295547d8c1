// The main window's status panel: an LCD-style picture of the song title, the
// file name, the time, the voices, the master volume and the list position,
// drawn into an off-screen image that the panel window only copies.
// thread: refresh, reset and force_values run on the core thread (supervisor,
// song thread) or the GUI thread; all drawing happens under the panel's own
// lock. The widget's paint handler runs on the GUI thread.
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <mutex>

// An off-screen image of the given size; a failed allocation is reported to
// the debug window and tried again, and after three failures the image stays
// null (drawing into it then does nothing).
QImage make_offscreen_image(int width, int height);

// The LCD palette by index; indexes without a colour of their own give the
// background green.
QRgb lcd_colour(int index);

enum PanelField : int {
  PF_TITLE,
  PF_FILE_NAME,
  PF_TIME_LABEL,
  PF_TIME,
  PF_VOICES_LABEL,
  PF_VOICES,
  PF_MVOL_LABEL,
  PF_MVOL,
  PF_LIST_LABEL,
  PF_LIST,
  PF_COUNT
};

enum : int { FIELD_CHECK = 1, FIELD_DRAW = 2, FIELD_DRAWN = 3 };

class Panel {
 public:
  static constexpr int kWidth = 350, kHeight = 100;
  static constexpr int kMaxNameChars = 256;

  // face: the PlayerFont setting as stored (Shift-JIS bytes or ASCII).
  explicit Panel(const char* face);

  // thread: GUI (layout). The panel window's client size; fields end two
  // pixels inside its right edge, within the image.
  void set_client_size(int width, int height);

  void reset();
  // Takes the shown values from the panel data, the list and the engine
  // settings, then draws what changed.
  void refresh();
  void draw();
  // The idle refresh: the value fields are checked and drawn again.
  void force_values();
  // Empties the title and file-name fields so the next refresh takes them
  // from the current item again.
  void clear_names();

  // Called after drawing changed the image (the widget posts a repaint).
  std::function<void()> repaint_request;
  // Called by refresh while no song plays, after the master volume was taken
  // from the settings (the volume bar follows).
  std::function<void()> volume_bar_update;

  // Copies the image onto a painter (the window's paint handler).
  void paint_onto(class QPainter& p) const;
  QImage image_copy() const;
  QString field_text(int field) const;
  QRect field_rect(int field) const;
  int field_state(int field) const;
  QFont field_font(int field) const;
  static int field_background(int field);

 private:
  void fill(const QRect& r, int colour);
  void layout_rows();
  void draw_locked();

  mutable std::mutex lock_;
  QImage image_;
  QFont title_font_, name_font_, label_font_, value_font_;
  int client_width_ = kWidth;
  QString text_[PF_COUNT];
  QRect rect_[PF_COUNT];
  int state_[PF_COUNT];
  // Last shown values, -1 before the first.
  int shown_time_[6];
  int shown_voices_[2];
  int shown_volume_;
  int shown_list_[2];
};

// The panel window: fills the PANEL frame and copies the panel's image.
class PanelWidget : public QWidget {
  Q_OBJECT
 public:
  PanelWidget(Panel* panel, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  Panel* panel_;
};

// The face name of a PlayerFont value: Shift-JIS bytes are decoded, so the
// default face reaches fontconfig by its Japanese name and falls back from there.
QString font_face_name(const char* stored);

// text cut in the middle with "..." to fit width pixels in font.
QString elide_middle(const QString& text, const QFont& font, int width);
