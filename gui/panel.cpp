/*
 * Draws a status display field by field and repaints the window only when a field has changed.
 * FIELD_CHECK makes refresh compare a field's source with what was last shown, FIELD_DRAW makes
 * draw_locked paint it; afterwards values go back to FIELD_CHECK, while names and labels rest at
 * FIELD_DRAWN until reset or, for names, clear_names. One mutex guards image, texts, rectangles
 * and states, and refresh takes panel_lock inside it, so the order is lock_ first, then
 * panel_lock. The callbacks run with lock_ released, because paint_onto and the field getters take
 * the same non-recursive mutex.
 */
#include "gui/panel.h"

#include <iconv.h>

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"

QImage make_offscreen_image(int width, int height) {
  for (int attempt = 0; attempt < 3; attempt++) {
    QImage img(width, height, QImage::Format_RGB32);
    if (!img.isNull()) return img;
    debug_log("Error : %lu\n", (unsigned long)errno);
  }
  return QImage();
}

QRgb lcd_colour(int index) {
  switch (index) {
    case 1: return qRgb(0, 0, 0);
    case 2: return qRgb(128, 208, 0);
    case 3: return qRgb(176, 176, 0);
    case 4: return qRgb(224, 0, 0);
    case 11: return qRgb(0, 200, 0);
    case 12: return qRgb(192, 234, 0);
    case 13: return qRgb(114, 229, 0);
    case 14: return qRgb(37, 200, 0);
    case 15: return qRgb(0, 160, 0);
    // Index 0, which reset, the labels and the widget's background use, has no case of its own and
    // lands here.
    default: return qRgb(0, 240, 0);
  }
}

// Pure ASCII names skip iconv. Other bytes are read as CP932, and if that conversion fails or
// stops early the same bytes are taken as UTF-8 instead. Null or empty input gives an empty name.
QString font_face_name(const char* stored) {
  if (stored == nullptr || stored[0] == '\0') return {};
  bool ascii = true;
  for (const char* s = stored; *s; s++)
    if ((unsigned char)*s >= 0x80) ascii = false;
  if (ascii) return QString::fromLatin1(stored);
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd != (iconv_t)-1) {
    size_t in_left = std::strlen(stored);
    // Four output bytes for each input byte are enough: a one-byte half-width katakana becomes
    // three bytes in UTF-8.
    std::string out(in_left * 4 + 4, '\0');
    char* in = const_cast<char*>(stored);
    char* o = out.data();
    size_t out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // iconv has moved o past the last byte written, so the difference is the converted length
    // without the buffer's zero padding.
    if (r != (size_t)-1 && in_left == 0) return QString::fromUtf8(out.data(), (int)(o - out.data()));
  }
  return QString::fromUtf8(stored);
}

// The ellipsis character is missing or unreadable in small bitmap-like
// faces: three dots stand in the middle instead.
QString elide_middle(const QString& text, const QFont& font, int width) {
  const QFontMetrics fm(font);
  if (fm.horizontalAdvance(text) <= width) return text;
  // elidedText reckons with the single ellipsis character, which is swapped for three dots
  // afterwards, so the room is corrected by the difference. With width 200, dots 9 wide and the
  // ellipsis 10, it may use 201.
  const int room = width - fm.horizontalAdvance("...") + fm.horizontalAdvance(QChar(0x2026));
  QString out = fm.elidedText(text, Qt::ElideMiddle, std::max(0, room));
  out.replace(QChar(0x2026), "...");
  return out;
}

namespace {

using Lock = std::lock_guard<std::mutex>;

// Pixel sizes fit the fixed pixel heights of the rows in layout_rows; point sizes would vary with
// the screen's resolution.
QFont make_font(const QString& face, int pixels, bool bold) {
  QFont f(face);
  f.setPixelSize(pixels);
  f.setBold(bold);
  // Plain two-colour text keeps the LCD look and exact palette colours.
  f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

// Title and file name are neither value nor label, so they need their own tests in field_font and
// draw_locked.
bool is_value(int field) { return field == PF_TIME || field == PF_VOICES || field == PF_MVOL || field == PF_LIST; }
bool is_label(int field) {
  return field == PF_TIME_LABEL || field == PF_VOICES_LABEL || field == PF_MVOL_LABEL || field == PF_LIST_LABEL;
}

QString name_text(const char* raw) { return decode_output_text(raw).left(Panel::kMaxNameChars); }

}  // namespace

Panel::Panel(const char* face) : image_(make_offscreen_image(kWidth, kHeight)) {
  QString name = font_face_name(face);
  title_font_ = make_font(name, 12, false);
  name_font_ = make_font(name, 10, false);
  label_font_ = make_font(name, 9, true);
  value_font_ = make_font(name, 12, true);
  // Fonts and label texts must be in place before reset, which measures them through layout_rows.
  // reset leaves the label texts alone, so they are set just once.
  text_[PF_TIME_LABEL] = "TIME";
  text_[PF_VOICES_LABEL] = "VOICES";
  text_[PF_MVOL_LABEL] = "M.Vol";
  text_[PF_LIST_LABEL] = "LIST";
  reset();
}

int Panel::field_background(int field) { return is_label(field) ? 0 : 11; }

QFont Panel::field_font(int field) const {
  if (field == PF_TITLE) return title_font_;
  if (field == PF_FILE_NAME) return name_font_;
  return is_label(field) ? label_font_ : value_font_;
}

void Panel::set_client_size(int width, int) {
  Lock g(lock_);
  // The upper bound keeps the fields inside the image. At the lower bound of 8 the title still
  // spans x 2 to 5, four pixels.
  client_width_ = std::clamp(width, 8, (int)kWidth);
  layout_rows();
}

// Opens its own painter on image_, so it must not be called while another one is active there, as
// in draw_locked. The caller holds lock_.
void Panel::fill(const QRect& r, int colour) {
  QPainter p(&image_);
  p.fillRect(r, QColor(lcd_colour(colour)));
}

// Rectangles are left-inclusive, right-exclusive (the right edge is the first
// pixel outside), as the field rules measure them.
void Panel::layout_rows() {
  // The caller holds lock_. QRect's two-point form includes both corners, hence the extra - 1: at
  // client width 350 the title covers x 2 to 347.
  const int l = 0, t = 0, r = client_width_;
  rect_[PF_TITLE] = QRect(QPoint(l + 2, t + 2), QPoint(r - 2 - 1, t + 16 - 1));
  rect_[PF_FILE_NAME] = QRect(QPoint(l + 2, t + 18), QPoint(r - 2 - 1, t + 30 - 1));
  struct Row {
    int fields[6];
    int n;
  };
  const Row rows[2] = {{{PF_TIME_LABEL, PF_TIME, PF_VOICES_LABEL, PF_VOICES, PF_MVOL_LABEL, PF_MVOL}, 6},
                       {{PF_LIST_LABEL, PF_LIST}, 2}};
  const int label_top[2] = {t + 33, t + 47}, value_top[2] = {t + 32, t + 46};
  for (int row = 0; row < 2; row++) {
    int left = l + 2;
    for (int i = 0; i < rows[row].n; i++) {
      int f = rows[row].fields[i];
      // Widths follow the current text, so a value that grows pushes the fields to its right
      // along. A value not yet filled in has width 0.
      int width = QFontMetrics(field_font(f)).horizontalAdvance(text_[f]);
      int top = is_label(f) ? label_top[row] : value_top[row];
      int bottom = is_label(f) ? top + 10 : top + 12;
      rect_[f] = QRect(left, top, width, bottom - top);
      left = left + width + 1;
    }
  }
}

void Panel::reset() {
  {
    Lock g(lock_);
    image_.fill(lcd_colour(0));
    for (int& s : state_) s = FIELD_CHECK;
    text_[PF_TITLE].clear();
    text_[PF_FILE_NAME].clear();
    for (int& v : shown_time_) v = -1;
    shown_voices_[0] = shown_voices_[1] = -1;
    shown_volume_ = -1;
    shown_list_[0] = shown_list_[1] = -1;
    layout_rows();
    // Needs the rectangles from layout_rows just above. The other fields get their background when
    // draw_locked paints them.
    fill(rect_[PF_TITLE], 11);
    fill(rect_[PF_FILE_NAME], 11);
  }
  if (repaint_request) repaint_request();  // the whole window once
}

// Only marks the fields; the old names stay in the image until the next refresh paints over them.
void Panel::clear_names() {
  Lock g(lock_);
  text_[PF_TITLE].clear();
  text_[PF_FILE_NAME].clear();
  state_[PF_TITLE] = state_[PF_FILE_NAME] = FIELD_CHECK;
}

void Panel::force_values() {
  Lock g(lock_);
  for (int f : {PF_TIME, PF_VOICES, PF_MVOL, PF_LIST}) state_[f] = FIELD_CHECK;
  // Forgetting the last values makes the next refresh see a difference even where the numbers are
  // the same, which is what forces the redraw.
  for (int& v : shown_time_) v = -1;
  shown_voices_[0] = shown_voices_[1] = -1;
  shown_volume_ = -1;
  shown_list_[0] = shown_list_[1] = -1;
}

void Panel::refresh() {
  const bool playing = player_state.load() == PS_PLAYING;
  bool volume_taken = false;
  {
    Lock g(lock_);
    if (state_[PF_TITLE] == FIELD_CHECK || state_[PF_FILE_NAME] == FIELD_CHECK) {
      const PlaylistItem* item = current_item();
      if (state_[PF_TITLE] == FIELD_CHECK) {
        // Without a current item the text is empty but still marked for drawing, so the previous
        // name is wiped.
        text_[PF_TITLE] = item ? name_text(item->title) : QString();
        state_[PF_TITLE] = FIELD_DRAW;
      }
      if (state_[PF_FILE_NAME] == FIELD_CHECK) {
        text_[PF_FILE_NAME] = item ? name_text(item->file_name) : QString();
        state_[PF_FILE_NAME] = FIELD_DRAW;
      }
    }
    for (int f = 0; f < PF_COUNT; f++)
      if (is_label(f) && state_[f] == FIELD_CHECK) state_[f] = FIELD_DRAW;

    int times[6], voices_now[2], volume_now;
    {
      // Everything is copied out under panel_lock in one go, so the numbers belong together and
      // the formatting below does not hold up other users of the panel data.
      std::lock_guard<std::mutex> pg(panel_lock);
      // While nothing plays, the limit and the volume come from the saved settings; during a song
      // the panel data is left as it is.
      if (!playing && state_[PF_VOICES] == FIELD_CHECK) panel_data.voice_limit = saved_engine_settings.voices;
      if (!playing && state_[PF_MVOL] == FIELD_CHECK) {
        panel_data.master_volume = saved_engine_settings.amplification;
        volume_taken = true;
      }
      const PanelTime& c = panel_data.current_time;
      const PanelTime& tt = panel_data.total_time;
      // Hours are held to two digits so the field keeps its width: 120 hours shows as 99.
      int v[6] = {std::clamp((int)c.hours, 0, 99), (int)c.minutes, (int)c.seconds,
                  std::clamp((int)tt.hours, 0, 99), (int)tt.minutes, (int)tt.seconds};
      std::copy(v, v + 6, times);
      voices_now[0] = panel_data.voices_in_use;
      voices_now[1] = panel_data.voice_limit;
      volume_now = panel_data.master_volume;
    }
    // An unchanged value stays at FIELD_CHECK, so it costs neither painting nor a repaint request.
    if (state_[PF_TIME] == FIELD_CHECK && !std::equal(times, times + 6, shown_time_)) {
      std::copy(times, times + 6, shown_time_);
      text_[PF_TIME] = QString::asprintf("%02d:%02d:%02d/%02d:%02d:%02d", times[0], times[1], times[2], times[3],
                                         times[4], times[5]);
      state_[PF_TIME] = FIELD_DRAW;
    }
    if (state_[PF_VOICES] == FIELD_CHECK && !std::equal(voices_now, voices_now + 2, shown_voices_)) {
      std::copy(voices_now, voices_now + 2, shown_voices_);
      text_[PF_VOICES] = QString::asprintf("%03d/%03d", voices_now[0], voices_now[1]);
      state_[PF_VOICES] = FIELD_DRAW;
    }
    if (state_[PF_MVOL] == FIELD_CHECK && volume_now != shown_volume_) {
      shown_volume_ = volume_now;
      text_[PF_MVOL] = QString::asprintf("%03d%%", volume_now);
      state_[PF_MVOL] = FIELD_DRAW;
    }
    int list_now[2] = {playlist_position(), playlist_length()};
    if (state_[PF_LIST] == FIELD_CHECK && !std::equal(list_now, list_now + 2, shown_list_)) {
      std::copy(list_now, list_now + 2, shown_list_);
      text_[PF_LIST] = QString::asprintf("%04d/%04d", list_now[0], list_now[1]);
      state_[PF_LIST] = FIELD_DRAW;
    }
  }
  if (volume_taken && volume_bar_update) volume_bar_update();
  draw();
}

void Panel::draw() {
  bool changed = false;
  {
    Lock g(lock_);
    // Looked up before drawing, because draw_locked moves the fields out of FIELD_DRAW and the
    // answer is still needed after the lock is released.
    for (int s : state_)
      if (s == FIELD_DRAW) changed = true;
    if (changed) draw_locked();
  }
  if (changed && repaint_request) repaint_request();
}

void Panel::draw_locked() {
  // refresh may have changed text lengths, so the rectangles are measured again before anything is
  // painted into them. The caller holds lock_.
  layout_rows();
  QPainter p(&image_);
  for (int f = 0; f < PF_COUNT; f++) {
    if (state_[f] != FIELD_DRAW) continue;
    const QRect& r = rect_[f];
    // Clipping keeps glyphs that overhang their field from marking a neighbour that is not being
    // redrawn.
    p.setClipRect(r);
    p.fillRect(r, QColor(lcd_colour(field_background(f))));
    p.setFont(field_font(f));
    p.setPen(QColor(lcd_colour(1)));
    // Long titles and paths lose their middle, so both ends stay readable.
    QString shown = text_[f];
    if (f == PF_TITLE || f == PF_FILE_NAME) shown = elide_middle(shown, field_font(f), r.width());
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    state_[f] = is_value(f) ? FIELD_CHECK : FIELD_DRAWN;
  }
}

void Panel::paint_onto(QPainter& p) const {
  Lock g(lock_);
  p.drawImage(0, 0, image_);
}

QImage Panel::image_copy() const {
  Lock g(lock_);
  // A deep copy, so later drawing into image_ does not touch the picture handed out.
  return image_.copy();
}

QString Panel::field_text(int field) const {
  Lock g(lock_);
  return text_[field];
}

QRect Panel::field_rect(int field) const {
  Lock g(lock_);
  return rect_[field];
}

int Panel::field_state(int field) const {
  Lock g(lock_);
  return state_[field];
}

PanelWidget::PanelWidget(Panel* panel, QWidget* parent) : QWidget(parent), panel_(panel) {
  setObjectName("Zanthorp Panel");
  setCursor(Qt::ArrowCursor);
  // Promises Qt that every pixel gets painted, so it skips erasing first; paintEvent keeps the
  // promise by filling the whole widget. The panel is held by plain pointer and not deleted here,
  // so it must outlive the widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PanelWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Beyond the image the panel shows its background.
  p.fillRect(rect(), QColor(lcd_colour(0)));
  panel_->paint_onto(p);
}

void PanelWidget::resizeEvent(QResizeEvent* event) {
  panel_->set_client_size(event->size().width(), event->size().height());
  update();
}
