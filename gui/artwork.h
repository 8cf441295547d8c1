// Our own pictures, painted in code: the canvas logo (96 x 64) and the
// 16 x 16 toolbar images of the main toolbar (7) and the sub-window toolbar (5).
// thread: the GUI thread (they are painted once, at start-up).
#pragma once

#include <QIcon>
#include <QImage>

constexpr int kLogoWidth = 96, kLogoHeight = 64;
enum : int { kMainToolbarImages = 1219, kSubToolbarImages = 1220 };

QImage make_logo_image();
// set: kMainToolbarImages (0 prev, 1 rewind, 2 play, 3 pause, 4 stop,
// 5 forward, 6 next) or kSubToolbarImages (0 document, 1 list, 2 tracer,
// 3 console, 4 WRD screen).
QImage make_toolbar_image(int set, int index);
QIcon toolbar_icon(int set, int index);
