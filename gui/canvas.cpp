/*
 * Draws a small live picture into image_ and asks for a repaint when it changed. reset prepares
 * the current mode, update copies panel data into the canvas's own state, and paint draws changed
 * meter cells and decides whether to call repaint_request; keyboard pixels are already drawn
 * during update. lock_ guards the image and that state, while the mode and the running flags are
 * atomic. CanvasWidget copies the finished image to the screen and passes on its size and double
 * clicks.
 */
#include "gui/canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cstring>

#include "gui/panel.h"
#include "gui/shell/gui_ctl.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr int kNoColour = -1;  // matches no cell colour, so the first paint draws every cell

}  // namespace

// A call made while the same operation runs returns at once.
class Canvas::Guard {
 public:
  // exchange returns the old flag, so just the first caller gets ok_, and just that caller clears
  // the flag on leaving.
  explicit Guard(std::atomic<bool>& flag) : flag_(flag), ok_(!flag.exchange(true)) {}
  ~Guard() {
    if (ok_) flag_ = false;
  }
  explicit operator bool() const { return ok_; }

 private:
  std::atomic<bool>& flag_;
  bool ok_;
};

Canvas::Canvas(const QImage& logo, QColor background)
    : image_(make_offscreen_image(kSize, kSize)), logo_(logo.convertToFormat(QImage::Format_RGB32)),
      background_(background) {
  image_.fill(background_);
  std::memset(cell_, 11, sizeof cell_);
  for (auto& row : last_drawn_)
    for (int& c : row) c = kNoColour;
  // Level -1 means no reading yet, which lets the first update jump straight to its target.
  std::memset(level_, -1, sizeof level_);
  std::memset(previous_level_, -1, sizeof previous_level_);
  std::memset(notes_, 0, sizeof notes_);
  std::memset(previous_notes_, 0, sizeof previous_notes_);
}

QRect Canvas::cell_rect(int column, int row) { return QRect(3 + 6 * column, 2 + 3 * row, 5, 2); }

bool Canvas::is_black_key(int note) {
  switch (note % 12) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
  }
}

// The size matters to the logo alone, which is centred with it at the next reset.
void Canvas::set_client_size(int width, int height) {
  Lock g(lock_);
  client_width_ = width;
  client_height_ = height;
}

void Canvas::set_created(bool created) { created_ = created; }

int Canvas::level(int channel) const {
  Lock g(lock_);
  return level_[channel];
}

void Canvas::clear_locked() {
  if (mode_.load() == kLogo)
    image_.fill(background_);
  else
    image_.fill(lcd_colour(0));
}

// In meters mode this wipes the cells but not the record of what was drawn, so a reset must follow
// or unchanged cells stay blank.
void Canvas::clear() {
  Guard run(running_[kClear]);
  if (!run) return;
  Lock g(lock_);
  clear_locked();
}

void Canvas::reset() {
  Guard run(running_[kReset]);
  if (!run) return;
  Lock g(lock_);
  switch (mode_.load()) {
    case kLogo: {
      clear_locked();
      QPainter p(&image_);
      // A 160-wide client and the 96-wide logo give 32; a client smaller than the logo gives 0,
      // cutting the right side instead of the left.
      int left = std::max(0, (client_width_ - logo_.width()) / 2);
      int top = std::max(0, (client_height_ - logo_.height()) / 2);
      p.drawImage(left, top, logo_);
      logo_shown_ = false;
      break;
    }
    case kMeters:
      std::memset(cell_, 11, sizeof cell_);
      for (auto& row : last_drawn_)
        for (int& c : row) c = kNoColour;
      std::memset(level_, -1, sizeof level_);
      std::memset(previous_level_, -1, sizeof previous_level_);
      break;
    case kKeyboard:
      std::memset(notes_, 0, sizeof notes_);
      std::memset(previous_notes_, 0, sizeof previous_notes_);
      // Without this, silent keys would stay undrawn, since empty masks equal the cleared ones.
      full_redraw_ = true;
      break;
  }
}

void Canvas::update() {
  if (!created_.load()) return;
  Guard run(running_[kUpdate]);
  if (!run) return;
  Lock g(lock_);
  if (mode_.load() == kMeters) update_meters();
  if (mode_.load() == kKeyboard) update_keyboard();
}

// Caller holds lock_; panel_lock is taken inside it just long enough to copy the targets.
void Canvas::update_meters() {
  int targets[16];
  {
    Lock pg(panel_lock);
    for (int ch = 0; ch < 16; ch++) {
      const PanelChannel& c = panel_data.channel[ch];
      targets[ch] = c.note_state == 2 ? std::clamp(c.meter / 8, 0, 15) : 0;
    }
  }
  for (int ch = 0; ch < 16; ch++) {
    int level = level_[ch], target = targets[ch];
    if (target != level) {
      if (level == -1) {
        level = target;
      } else {
        // Moves about two thirds of the way in whole numbers: from 0 towards 12 the level goes 8,
        // 10, 11, 12.
        int moved = (level * 10 / 3 + target * 20 / 3) / 10;
        // Rounding can stall one step short, as at 11 with target 12, so the level is nudged by
        // one.
        if (moved == level) moved += target > level ? 1 : -1;
        level = moved;
      }
      level_[ch] = (int8_t)level;
    }
    for (int j = 0; j < 16; j++) {
      // Colour 15 marks cells lit at the previous update but not now: a fall from 12 to 4 leaves
      // cells 4 to 11 in it for one update.
      uint8_t colour = j < level_[ch] ? 1 : j < previous_level_[ch] ? 15 : 11;
      // Row 0 is the top, so the lowest level goes to row 15.
      cell_[ch][15 - j] = colour;
    }
    previous_level_[ch] = level_[ch];
  }
}

void Canvas::draw_key(int channel, int note, bool sounding) {
  if (image_.isNull()) return;
  const QRgb red = qRgb(255, 0, 0), black = qRgb(0, 0, 0), white = qRgb(255, 255, 255);
  const int x = key_x(note), y = key_y(channel);
  const bool black_key = is_black_key(note);
  const QRgb colour = sounding ? red : black_key ? black : white;
  image_.setPixel(x, y, colour);
  image_.setPixel(x, y + 1, colour);
  // A black key's lowest pixel stays white even while sounding, which makes the key look shorter.
  image_.setPixel(x, y + 2, black_key ? white : colour);
}

void Canvas::update_keyboard() {
  std::memcpy(previous_notes_, notes_, sizeof notes_);
  {
    Lock pg(panel_lock);
    for (int ch = 0; ch < 16; ch++) std::memcpy(notes_[ch], panel_data.channel[ch].notes, sizeof notes_[ch]);
  }
  bool changed = std::memcmp(notes_, previous_notes_, sizeof notes_) != 0;
  if (!changed && !full_redraw_) return;
  // Kept until paint clears it, so a change survives several updates between two paints.
  masks_changed_ = masks_changed_ || changed;
  for (int ch = 0; ch < 16; ch++) {
    for (int n = kLowestKey; n <= kHighestKey; n++) {
      // Each mask word holds 32 notes: note 60 is bit 28 of word 1.
      const uint32_t bit = 1u << (n % 32);
      const bool now = notes_[ch][n / 32] & bit, before = previous_notes_[ch][n / 32] & bit;
      if (full_redraw_ || now != before) draw_key(ch, n, now);
    }
  }
}

void Canvas::paint() {
  if (!created_.load()) return;
  Guard run(running_[kPaint]);
  if (!run) return;
  bool post = false;
  {
    Lock g(lock_);
    switch (mode_.load()) {
      case kLogo:
        // The first paint after a reset shows the new logo.
        post = !logo_shown_;
        logo_shown_ = true;
        break;
      case kMeters: {
        QPainter p(&image_);
        for (int i = 0; i < 16; i++) {
          for (int k = 0; k < 16; k++) {
            if (last_drawn_[i][k] == cell_[i][k]) continue;
            p.fillRect(cell_rect(i, k), QColor(lcd_colour(cell_[i][k])));
            last_drawn_[i][k] = cell_[i][k];
            post = true;
          }
        }
        break;
      }
      case kKeyboard:
        post = masks_changed_ || full_redraw_;
        masks_changed_ = false;
        full_redraw_ = false;
        break;
    }
  }
  // Called after lock_ is released, because a repaint comes back through paint_onto, which locks
  // it.
  if (post && repaint_request) repaint_request();
}

void Canvas::next_mode() {
  clear();
  reset();
  update();
  paint();
  int m = mode_.load();
  // The mode numbers are not consecutive, so the next one is chosen by name. The calls after this
  // line read the new mode.
  mode_ = m == kLogo ? kMeters : m == kMeters ? kKeyboard : kLogo;
  clear();
  reset();
  update();
  paint();
  // The image always changes with the mode.
  if (repaint_request) repaint_request();
}

void Canvas::paint_onto(QPainter& p) const {
  Lock g(lock_);
  p.drawImage(0, 0, image_);
}

QImage Canvas::image_copy() const {
  Lock g(lock_);
  return image_.copy();
}

// The canvas is borrowed and must outlive the widget.
CanvasWidget::CanvasWidget(Canvas* canvas, QWidget* parent) : QWidget(parent), canvas_(canvas) {
  setObjectName("Zanthorp Canvas");
  setCursor(Qt::ArrowCursor);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CanvasWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The widget is declared opaque, so Qt erases nothing and this fill must cover the area beyond
  // the image.
  p.fillRect(rect(), canvas_->mode() == Canvas::kLogo ? canvas_->background() : QColor(lcd_colour(0)));
  canvas_->paint_onto(p);
}

void CanvasWidget::resizeEvent(QResizeEvent* event) {
  canvas_->set_client_size(event->size().width(), event->size().height());
  // This is QWidget's update, which schedules a repaint, not the canvas's.
  update();
}

void CanvasWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) canvas_->next_mode();
}
