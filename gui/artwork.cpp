/*
 * Paints the program's pictures into QImages with QPainter calls, so no picture files are read.
 * make_toolbar_image starts from a transparent square and hands it to one of two painters, chosen
 * by set, which draws the shape that index picks; toolbar_icon wraps the result for a button.
 * Nothing is cached, so each call paints afresh. Coordinates are pixels with y growing downwards.
 */
#include "gui/artwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace {

const QColor kInk(32, 40, 56);
const QColor kLcd(0, 240, 0);
const QColor kLcdDim(0, 160, 0);

void triangle(QPainter& p, QPointF a, QPointF b, QPointF c, const QColor& colour) {
  QPainterPath path;
  path.moveTo(a);
  path.lineTo(b);
  path.lineTo(c);
  path.closeSubpath();
  p.fillPath(path, colour);
}

// An index outside 0 to 5 falls through to the default picture instead of leaving the image empty.
void paint_main(QPainter& p, int index) {
  const QColor ink = kInk;
  switch (index) {
    case 0:  // previous: bar, then a left triangle
      p.fillRect(QRectF(3, 3, 2, 10), ink);
      triangle(p, {13, 3}, {13, 13}, {5, 8}, ink);
      break;
    case 1:  // rewind
      triangle(p, {8, 3}, {8, 13}, {1, 8}, ink);
      triangle(p, {15, 3}, {15, 13}, {8, 8}, ink);
      break;
    case 2:  // play
      triangle(p, {4, 2}, {4, 14}, {13, 8}, QColor(0, 150, 40));
      break;
    case 3:  // pause
      p.fillRect(QRectF(4, 3, 3, 10), ink);
      p.fillRect(QRectF(9, 3, 3, 10), ink);
      break;
    case 4:  // stop
      p.fillRect(QRectF(3.5, 3.5, 9, 9), QColor(200, 30, 30));
      break;
    case 5:  // forward
      triangle(p, {1, 3}, {1, 13}, {8, 8}, ink);
      triangle(p, {8, 3}, {8, 13}, {15, 8}, ink);
      break;
    default:  // next: a right triangle, then a bar
      triangle(p, {3, 3}, {3, 13}, {11, 8}, ink);
      p.fillRect(QRectF(11, 3, 2, 10), ink);
      break;
  }
}

void paint_sub(QPainter& p, int index) {
  // Crisp one-pixel lines on the pixel grid.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(kInk, 1));
  switch (index) {
    case 0:  // document: a page with lines of text
      p.fillRect(QRect(3, 1, 10, 14), Qt::white);
      // A one-pixel outline reaches one pixel past the rectangle's width and height, so 9 by 13
      // here covers columns 3 to 12 and rows 1 to 14, exactly the edge of the 10 by 14 page.
      p.drawRect(QRect(3, 1, 9, 13));
      p.setPen(QPen(QColor(90, 100, 120), 1));
      for (int y = 4; y <= 12; y += 2) p.drawLine(5, y, y == 12 ? 8 : 10, y);
      break;
    case 1:  // list: bullets and lines
      for (int y = 3; y <= 12; y += 3) {
        p.fillRect(QRect(2, y, 2, 2), kLcdDim);
        p.drawLine(6, y + 1, 14, y + 1);
      }
      break;
    case 2:  // tracer: a piano roll of notes
      p.fillRect(QRect(1, 2, 14, 12), QColor(20, 20, 20));
      p.fillRect(QRect(2, 4, 5, 2), QColor(255, 60, 60));
      p.fillRect(QRect(6, 8, 6, 2), QColor(255, 200, 0));
      p.fillRect(QRect(9, 11, 5, 2), kLcd);
      break;
    case 3:  // console: a terminal with a prompt
      p.fillRect(QRect(1, 2, 14, 12), QColor(16, 16, 16));
      p.setPen(QPen(kLcd, 1));
      p.drawLine(3, 5, 5, 7);
      p.drawLine(5, 7, 3, 9);
      p.drawLine(7, 10, 11, 10);
      break;
    default:  // WRD screen: a monitor showing coloured blocks
      p.fillRect(QRect(1, 1, 14, 11), QColor(40, 40, 40));
      p.fillRect(QRect(3, 3, 4, 3), QColor(80, 160, 255));
      p.fillRect(QRect(8, 3, 5, 3), QColor(255, 120, 200));
      p.fillRect(QRect(3, 7, 10, 3), QColor(255, 220, 80));
      p.fillRect(QRect(6, 12, 4, 3), kInk);
      break;
  }
}

}  // namespace

QImage make_logo_image() {
  QImage img(kLogoWidth, kLogoHeight, QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so the fill must come before any drawing.
  img.fill(QColor(24, 28, 44));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // A faint LCD grid.
  p.setPen(QPen(QColor(34, 44, 62), 1));
  for (int x = 4; x < kLogoWidth; x += 6) p.drawLine(x, 0, x, kLogoHeight);
  for (int y = 4; y < kLogoHeight; y += 6) p.drawLine(0, y, kLogoWidth, y);
  // The letter Z, drawn as one thick stroke.
  QPainterPath z;
  z.moveTo(26, 12);
  z.lineTo(70, 12);
  z.lineTo(28, 50);
  z.lineTo(72, 50);
  p.setPen(QPen(kLcd, 7, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  p.drawPath(z);
  // A sine wave through it.
  QPainterPath wave;
  for (int x = 4; x <= kLogoWidth - 4; x++) {
    // One wave takes 30 pixels and swings 9 either side of row 31: x = 4 gives 31, and x = 19,
    // half a wave on, gives 31 again.
    double y = 31 + 9 * std::sin((x - 4) * 2 * M_PI / 30.0);
    if (x == 4)
      wave.moveTo(x, y);
    else
      wave.lineTo(x, y);
  }
  p.setPen(QPen(QColor(255, 176, 0), 2));
  p.drawPath(wave);
  // Meter bars along the bottom.
  const int heights[8] = {3, 6, 4, 8, 5, 7, 3, 5};
  // The bars share a bottom edge three pixels above the image's: the first, 3 high, starts at row
  // 64 - 3 - 3 = 58, and the last begins at column 78.
  for (int i = 0; i < 8; i++)
    p.fillRect(QRect(8 + i * 10, kLogoHeight - 3 - heights[i], 6, heights[i]), kLcdDim);
  return img;
}

QImage make_toolbar_image(int set, int index) {
  QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Any set other than kMainToolbarImages is painted as a sub-window image.
  if (set == kMainToolbarImages)
    paint_main(p, index);
  else
    paint_sub(p, index);
  return img;
}

// QPixmap needs the application object to exist, so icons can be made only after it.
QIcon toolbar_icon(int set, int index) { return QIcon(QPixmap::fromImage(make_toolbar_image(set, index))); }
