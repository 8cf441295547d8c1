// The canvas: the logo, the level meters and the keyboard, compared with
// images worked out here from the cell and key geometry.
#include "gui/canvas.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstring>

#include "gui/artwork.h"
#include "gui/panel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/gui/window_fixture.h"

using window_fixture::differing_pixels;
using window_fixture::MainWindowTest;

namespace {

// Drives a Canvas without a real window. A test puts meter levels or note bits into the shared
// panel_data under panel_lock, calls update to take them in and paint to draw them, then compares
// the finished image with one built here pixel by pixel. The fixture counts repaint requests, so a
// test can also tell whether drawing was asked for without need. Panel data is global and is
// therefore reset before and after each test. The last case goes through the main window and its
// mouse events instead.
const QColor kBackground(200, 200, 200);

class CanvasTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_panel_data(PanelReset::full);
    // The size leaves odd margins around the 96 by 64 logo, 23 across and 13 down, so centring has
    // to round: 11 and 6.
    canvas.set_client_size(119, 77);
    canvas.set_created(true);
    canvas.repaint_request = [this] { repaints++; };
  }
  void TearDown() override { reset_panel_data(PanelReset::full); }
  // Steps through the cycle until the wanted mode comes up, so it ends only for a mode that
  // next_mode can reach. If the canvas is already there, nothing is entered again.
  void enter(int mode) {
    while (canvas.mode() != mode) canvas.next_mode();
  }
  // A positive meter goes with note state 2 and zero with state 1. The canvas sees the change at
  // its next update or when a mode is entered.
  void sound(int ch, int meter) {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.channel[ch].note_state = meter > 0 ? 2 : 1;
    panel_data.channel[ch].meter = (int16_t)meter;
  }
  void set_note(int ch, int note, bool on) {
    std::lock_guard<std::mutex> g(panel_lock);
    // Notes are packed 32 to a word: note 60 is bit 28 of word 1. Setting or clearing it leaves
    // the other notes of that word alone.
    uint32_t bit = 1u << (note % 32);
    if (on)
      panel_data.channel[ch].notes[note / 32] |= bit;
    else
      panel_data.channel[ch].notes[note / 32] &= ~bit;
  }
  Canvas canvas{make_logo_image(), kBackground};
  int repaints = 0;
};

// Meters: background 0, every cell in the colour its channel's levels give.
QImage expected_meters(const int (&level)[16], const int (&previous)[16]) {
  QImage img(Canvas::kSize, Canvas::kSize, QImage::Format_RGB32);
  img.fill(lcd_colour(0));
  for (int i = 0; i < 16; i++)
    for (int k = 0; k < 16; k++) {
      int j = 15 - k;  // from the bottom
      // With level 5 and previous 15, cells 0 to 4 from the bottom get colour 1, cells 5 to 14 the
      // trail colour 15, and cell 15 the unlit colour 11.
      int colour = j < level[i] ? 1 : j < previous[i] ? 15 : 11;
      // Cells are five pixels wide and two high with a one-pixel gap. The last column covers x 93
      // to 97, the bottom row y 47 to 48.
      for (int y = 2 + 3 * k; y <= 2 + 3 * k + 1; y++)
        for (int x = 3 + 6 * i; x <= 3 + 6 * i + 4; x++) img.setPixel(x, y, lcd_colour(colour));
    }
  return img;
}

// Keyboard: background 0, keys 24..119 of 16 rows; black keys two pixels and
// a white one below, others three pixels; sounding keys red.
QImage expected_keyboard(const std::vector<std::pair<int, int>>& sounding) {
  QImage img(Canvas::kSize, Canvas::kSize, QImage::Format_RGB32);
  img.fill(lcd_colour(0));
  for (int ch = 0; ch < 16; ch++)
    for (int n = 24; n <= 119; n++) {
      bool on = std::find(sounding.begin(), sounding.end(), std::pair{ch, n}) != sounding.end();
      int pc = n % 12;
      bool black = pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
      QRgb c = on ? qRgb(255, 0, 0) : black ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
      // Each key is one pixel wide and each channel takes four rows, the fourth left as
      // background. Key 24 lies at x 3 and key 119 at x 98.
      int x = 3 + n - 24, y = 2 + 4 * ch;
      img.setPixel(x, y, c);
      img.setPixel(x, y + 1, c);
      // The lowest pixel of a black key stays white even while the key sounds, so a sounding black
      // key shows two red pixels and a white key three.
      img.setPixel(x, y + 2, black ? qRgb(255, 255, 255) : c);
    }
  return img;
}

}  // namespace

TEST_F(CanvasTest, StartsWithTheLogoCentredInTheClientArea) {
  canvas.reset();
  canvas.paint();
  EXPECT_EQ(canvas.mode(), Canvas::kLogo);
  QImage expected(Canvas::kSize, Canvas::kSize, QImage::Format_RGB32);
  expected.fill(kBackground);
  QImage logo = make_logo_image();
  for (int y = 0; y < kLogoHeight; y++)
    for (int x = 0; x < kLogoWidth; x++) expected.setPixel((119 - 96) / 2 + x, (77 - 64) / 2 + y, logo.pixel(x, y));
  EXPECT_EQ(differing_pixels(canvas.image_copy(), expected), "");
  EXPECT_EQ(repaints, 1);
}

TEST_F(CanvasTest, LogoSitsAtTheCornerOfASmallClient) {
  // Centring would give negative offsets here, -18 and -12. The logo has to start at 0, 0 instead
  // of losing its top left part.
  canvas.set_client_size(60, 40);
  canvas.reset();
  QImage img = canvas.image_copy();
  QImage logo = make_logo_image();
  EXPECT_EQ(img.pixel(0, 0), logo.pixel(0, 0));
  EXPECT_EQ(img.pixel(95, 63), logo.pixel(95, 63));
  EXPECT_EQ(img.pixel(96, 64), kBackground.rgb());
}

TEST_F(CanvasTest, AChannelAtFullVelocityVolumeAndExpressionLightsFifteenCells) {
  // Through the interface's display events, as the engine reports them.
  ControlMode* was = ctl;
  ctl = &gui_control_mode;
  gui_control_mode.opened = 1;
  gui_control_mode.trace_playing = 1;
  gui_control_mode.volume(&gui_control_mode, 0, 127);
  gui_control_mode.expression(&gui_control_mode, 0, 127);
  // The note event passes just the index of a voice, so the voice's channel, note and velocity
  // must be filled in before the call.
  synth_engine.voice[0].state = V_PLAYING;
  synth_engine.voice[0].channel = 0;
  synth_engine.voice[0].note = 60;
  synth_engine.voice[0].velocity = 127;
  gui_control_mode.note(&gui_control_mode, 0);
  // The events are flushed while trace_playing is still set, and before the panel is read below.
  trace_flush(synth_engine);
  gui_control_mode.trace_playing = 0;
  gui_control_mode.opened = 0;
  ctl = was;
  synth_engine.voice[0].state = V_IDLE;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_EQ(panel_data.channel[0].meter, 127);
  }
  // Entering the mode takes the first level as it is.
  enter(Canvas::kMeters);
  EXPECT_EQ(canvas.level(0), 15);
  int level[16] = {15}, previous[16] = {15};
  EXPECT_EQ(differing_pixels(canvas.image_copy(), expected_meters(level, previous)), "");
}

TEST_F(CanvasTest, MeterLevelsFallInStepsAndLeaveATrail) {
  sound(3, 127);
  enter(Canvas::kMeters);
  ASSERT_EQ(canvas.level(3), 15);
  sound(3, 0);
  // 15 -> (15*10/3 + 0)/10 = 5 -> (5*10/3)/10 = 1 -> 3/10 = 0.
  const int falls[] = {5, 1, 0, 0};
  int previous_level = 15;
  for (int expect : falls) {
    canvas.update();
    canvas.paint();
    EXPECT_EQ(canvas.level(3), expect);
    int level[16] = {}, previous[16] = {};
    level[3] = expect;
    previous[3] = previous_level;  // the trail shows where the level was
    EXPECT_EQ(differing_pixels(canvas.image_copy(), expected_meters(level, previous)), "");
    previous_level = expect;
  }
}

TEST_F(CanvasTest, MeterLevelsRiseWithTheWeightedMean) {
  sound(0, 8);  // target 1
  enter(Canvas::kMeters);
  ASSERT_EQ(canvas.level(0), 1);
  // The divisions drop their remainders, so the mean can stop short of its target. The last step
  // needs the extra one to get from 14 to 15.
  const struct {
    int meter, level;
  } steps[] = {
      {127, 10},  // (1*10/3 + 15*20/3)/10 = (3 + 100)/10
      {127, 13},  // (33 + 100)/10
      {127, 14},  // (43 + 100)/10
      {127, 15},  // (46 + 100)/10 = 14: unchanged, so one step up
  };
  for (int i = 0; i < 4; i++) {
    sound(0, steps[i].meter);
    canvas.update();
    EXPECT_EQ(canvas.level(0), steps[i].level) << "step " << i;
  }
}

TEST_F(CanvasTest, OnlyChangedCellsAreDrawnAgain) {
  enter(Canvas::kMeters);
  canvas.update();
  canvas.paint();
  // The first update and paint settle the picture, so the count starts from a display that already
  // matches the panel.
  repaints = 0;
  canvas.update();
  canvas.paint();
  EXPECT_EQ(repaints, 0);
  sound(5, 127);
  canvas.update();
  canvas.paint();
  // Fifteen cells of one column change, yet they lead to a single request.
  EXPECT_EQ(repaints, 1);
}

TEST_F(CanvasTest, KeyboardShowsSoundingNotesAndNothingBelow24OrAbove119) {
  enter(Canvas::kKeyboard);
  canvas.update();
  canvas.paint();
  EXPECT_EQ(differing_pixels(canvas.image_copy(), expected_keyboard({})), "");
  // Notes 0, 23, 120 and 127 have their bits set but no key on the display, while 61 and 66 test
  // the black keys.
  for (auto [ch, n] : std::vector<std::pair<int, int>>{{0, 23}, {0, 24}, {0, 60}, {0, 61}, {0, 119}, {0, 120},
                                                       {15, 0},  {15, 127}, {7, 66}})
    set_note(ch, n, true);
  canvas.update();
  canvas.paint();
  QImage shown = canvas.image_copy();
  EXPECT_EQ(differing_pixels(shown, expected_keyboard({{0, 24}, {0, 60}, {0, 61}, {0, 119}, {7, 66}})), "");
  // Nothing red outside the 96 keys.
  int red = 0;
  for (int y = 0; y < shown.height(); y++)
    for (int x = 0; x < shown.width(); x++)
      if (shown.pixel(x, y) == qRgb(255, 0, 0) && (x < 3 || x > 98)) red++;
  EXPECT_EQ(red, 0);
  // Released notes return to their key colours.
  set_note(0, 60, false);
  // Channel 7 goes back to silence, while 61 on channel 0 must stay red although its bit shares a
  // word with the released 60.
  set_note(7, 66, false);
  canvas.update();
  canvas.paint();
  EXPECT_EQ(differing_pixels(canvas.image_copy(), expected_keyboard({{0, 24}, {0, 61}, {0, 119}})), "");
}

TEST_F(CanvasTest, KeyboardUpdatesWithoutChangesRequestNoRepaint) {
  enter(Canvas::kKeyboard);
  canvas.update();
  canvas.paint();
  repaints = 0;
  canvas.update();
  canvas.paint();
  EXPECT_EQ(repaints, 0);
  set_note(2, 40, true);
  canvas.update();
  canvas.paint();
  EXPECT_EQ(repaints, 1);
}

TEST_F(CanvasTest, ModesCycleLogoMetersKeyboard) {
  const int order[] = {Canvas::kMeters, Canvas::kKeyboard, Canvas::kLogo, Canvas::kMeters};
  for (int m : order) {
    canvas.next_mode();
    EXPECT_EQ(canvas.mode(), m);
  }
}

TEST_F(CanvasTest, NothingIsPaintedBeforeTheWindowExists) {
  // Unlike the fixture's canvas, this one is never told that its window was created, so none of
  // the three calls may request a repaint.
  Canvas fresh(make_logo_image(), kBackground);
  int n = 0;
  fresh.repaint_request = [&] { n++; };
  fresh.reset();
  fresh.update();
  fresh.paint();
  EXPECT_EQ(n, 0);
}

TEST_F(MainWindowTest, ThreeDoubleClicksReturnTheCanvasToTheLogo) {
  QWidget* w = main->canvas_widget();
  const int expected[] = {Canvas::kMeters, Canvas::kKeyboard, Canvas::kLogo};
  for (int m : expected) {
    QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(main->canvas()->mode(), m);
  }
  EXPECT_TRUE(shell_view.canvas_is_logo());
}
