// The status panel: field texts and states, the refresh rules, and its image
// compared with one worked out here from the field geometry.
#include "gui/panel.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPainter>

#include <string>

#include "gui/bars.h"
#include "tests/gui/window_fixture.h"

using window_fixture::MainWindowTest;

namespace {

// Puts the shared shell, playlist and panel data back to a known state around each case, since
// they are globals that would otherwise carry over from one test to the next.
class PanelTest : public testing::Test {
 protected:
  // The settings are filled in first and only then given 70 and 32, values that the no-song case
  // expects to read back from the panel. The title lookup is cleared so that a case sees a title
  // function only if it installs one.
  void SetUp() override {
    reset_shell_for_tests();
    playlist_clear_for_tests();
    playlist_title_lookup = nullptr;
    fill_engine_settings(&saved_engine_settings);
    saved_engine_settings.amplification = 70;
    saved_engine_settings.voices = 32;
    reset_panel_data(PanelReset::full);
  }
  void TearDown() override {
    reset_shell_for_tests();
    playlist_clear_for_tests();
    playlist_title_lookup = nullptr;
  }
  // Fakes a playing song without an engine by writing the shared panel data under its lock. Times
  // are in centiseconds, so 18500 is 185 seconds. The voice limit of 48 differs from the 32 in the
  // settings, which shows which source a refresh used.
  void play(int total_cs, int current_cs, int volume) {
    player_state = PS_PLAYING;
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.total_time = split_centiseconds(total_cs);
    panel_data.current_time = split_centiseconds(current_cs);
    panel_data.master_volume = volume;
    panel_data.voices_in_use = 7;
    panel_data.voice_limit = 48;
  }
};

// The image the panel should show for its texts: background 0, each field's
// rectangle in its background colour, its text in colour 1 clipped to it.
// Rows are laid out here from the text widths, independently of the panel.
QImage expected_panel(const Panel& panel, int client_width) {
  // The title and file name boxes follow the client width, with 2 pixels free on either side. The
  // other boxes depend on their texts, so the panel must have been refreshed before this is
  // called.
  QRect rects[PF_COUNT];
  rects[PF_TITLE] = QRect(2, 2, client_width - 4, 14);
  rects[PF_FILE_NAME] = QRect(2, 18, client_width - 4, 12);
  const int row1[] = {PF_TIME_LABEL, PF_TIME, PF_VOICES_LABEL, PF_VOICES, PF_MVOL_LABEL, PF_MVOL};
  const int row2[] = {PF_LIST_LABEL, PF_LIST};
  // Lays one row from left to right. Labels are told apart by their background colour 0 and sit
  // one pixel lower than values, in boxes 10 pixels high instead of 12.
  auto lay = [&](const int* fields, int n, int label_top, int value_top) {
    int left = 2;
    for (int i = 0; i < n; i++) {
      int f = fields[i];
      bool label = Panel::field_background(f) == 0;
      int w = QFontMetrics(panel.field_font(f)).horizontalAdvance(panel.field_text(f));
      rects[f] = label ? QRect(left, label_top, w, 10) : QRect(left, value_top, w, 12);
      // Leaves one free column between neighbours: a box 30 pixels wide starting at 2 covers
      // columns 2 to 31, and the next starts at 33.
      left += w + 1;
    }
  };
  lay(row1, 6, 33, 32);
  lay(row2, 2, 47, 46);
  QImage img(Panel::kWidth, Panel::kHeight, QImage::Format_RGB32);
  img.fill(lcd_colour(0));
  QPainter p(&img);
  for (int f = 0; f < PF_COUNT; f++) {
    // A wrong rectangle is reported here with its field number, which is easier to trace than the
    // pixel difference it also causes. The check does not stop the drawing.
    EXPECT_EQ(panel.field_rect(f), rects[f]) << "field " << f;
    p.setClipRect(rects[f]);
    p.fillRect(rects[f], QColor(lcd_colour(Panel::field_background(f))));
    p.setFont(panel.field_font(f));
    p.setPen(QColor(lcd_colour(1)));
    p.drawText(rects[f], Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, panel.field_text(f));
  }
  return img;
}

}  // namespace

// Indexes 5, 10 and 99 lie outside the two runs 0 to 4 and 11 to 15, and must give the same green
// as index 0.
TEST(PanelPalette, GivesThePaletteColoursAndGreenForOtherIndexes) {
  const struct {
    int index, r, g, b;
  } cases[] = {{0, 0, 240, 0},    {1, 0, 0, 0},      {2, 128, 208, 0}, {3, 176, 176, 0}, {4, 224, 0, 0},
               {11, 0, 200, 0},   {12, 192, 234, 0}, {13, 114, 229, 0}, {14, 37, 200, 0}, {15, 0, 160, 0},
               {5, 0, 240, 0},    {10, 0, 240, 0},   {99, 0, 240, 0}};
  for (const auto& c : cases) EXPECT_EQ(lcd_colour(c.index), qRgb(c.r, c.g, c.b)) << "index " << c.index;
}

TEST(PanelFonts, UseThePlayerFontFaceAtTheFieldSizes) {
  Panel panel("DejaVu Sans");
  const struct {
    int field, pixels;
    bool bold;
  } cases[] = {{PF_TITLE, 12, false}, {PF_FILE_NAME, 10, false}, {PF_TIME_LABEL, 9, true}, {PF_TIME, 12, true},
               {PF_LIST_LABEL, 9, true}, {PF_MVOL, 12, true}};
  for (const auto& c : cases) {
    QFont f = panel.field_font(c.field);
    EXPECT_EQ(f.family(), "DejaVu Sans");
    // Qt returns -1 here for a font sized in points, so this also checks that the sizes are set in
    // pixels and do not vary with the screen's DPI.
    EXPECT_EQ(f.pixelSize(), c.pixels) << "field " << c.field;
    EXPECT_EQ(f.bold(), c.bold) << "field " << c.field;
  }
}

TEST(PanelFonts, TheDefaultsAreLinuxFamiliesAndOldShiftJisNamesStillDecode) {
  GuiSettings s;
  default_gui_settings(&s);
  EXPECT_EQ(font_face_name(s.PlayerFont), "DejaVu Sans Mono");
  EXPECT_EQ(font_face_name(s.SystemFont), "DejaVu Sans");
  // A settings file from before keeps working.
  EXPECT_EQ(font_face_name("\x82\x6c\x82\x72\x20\x96\xbe\x92\xa9"), QString::fromUtf8("ＭＳ 明朝"));
  EXPECT_EQ(font_face_name("DejaVu Sans"), "DejaVu Sans");
}

TEST_F(PanelTest, ShowsTheTimeOfA185SecondSongAtItsStart) {
  play(18500, 0, 100);
  Panel panel("DejaVu Sans");
  panel.refresh();
  EXPECT_EQ(panel.field_text(PF_TIME), "00:00:00/00:03:05");
  EXPECT_EQ(panel.field_text(PF_VOICES), "007/048");
  EXPECT_EQ(panel.field_text(PF_MVOL), "100%");
}

TEST_F(PanelTest, ShowsTimesHoursLimitedTo99) {
  // 6150 centiseconds is 61.5 seconds and shows as 00:01:01, the fraction dropped. 738400 is 2
  // hours, 3 minutes and 4 seconds. In the last case 120 and 100 hours both stop at 99, so the
  // field keeps its width.
  const struct {
    int total_cs, current_cs;
    const char* text;
  } cases[] = {{18500, 6150, "00:01:01/00:03:05"},
               {360000 * 2 + 6000 * 3 + 400, 360000 + 6000 * 59 + 5900, "01:59:59/02:03:04"},
               {360000 * 120, 360000 * 100, "99:00:00/99:00:00"}};
  for (const auto& c : cases) {
    play(c.total_cs, c.current_cs, 100);
    Panel panel("DejaVu Sans");
    panel.refresh();
    EXPECT_EQ(panel.field_text(PF_TIME), c.text);
  }
}

TEST_F(PanelTest, ShowsAMasterVolumeOf350PercentAs350) {
  play(18500, 0, 350);
  Panel panel("DejaVu Sans");
  panel.refresh();
  EXPECT_EQ(panel.field_text(PF_MVOL), "350%");
}

TEST_F(PanelTest, ShowsTheFirst256CharactersOfALongTitle) {
  // The three leading spaces must go before the title is cut. If they counted towards the 256
  // characters, only 253 letters would be left.
  playlist_title_lookup = [](const char*) { return std::string(3, ' ') + std::string(300, 'T'); };
  add_song("/tmp/long.mid");
  refresh_positions();
  Panel panel("DejaVu Sans");
  panel.refresh();
  EXPECT_EQ(panel.field_text(PF_TITLE), QString(256, 'T'));
  EXPECT_EQ(panel.field_text(PF_FILE_NAME), "/tmp/long.mid");
}

TEST_F(PanelTest, WithNoSongTakesPolyphonyAndVolumeFromTheSettings) {
  Panel panel("DejaVu Sans");
  int volume_updates = 0;
  // Without a song the volume comes from the settings, so the refresh has to tell the volume bar
  // as well. The callback must be in place before that refresh.
  panel.volume_bar_update = [&] { volume_updates++; };
  panel.refresh();
  EXPECT_EQ(panel.field_text(PF_VOICES), "000/032");
  EXPECT_EQ(panel.field_text(PF_MVOL), "070%");
  EXPECT_EQ(panel.field_text(PF_LIST), "0000/0000");
  EXPECT_EQ(volume_updates, 1);
  // The refresh also stores the settings' values in the shared data, so other readers see the same
  // numbers as the panel. The lock is taken only after the refresh has returned.
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.voice_limit, 32);
  EXPECT_EQ(panel_data.master_volume, 70);
}

TEST_F(PanelTest, LabelsAreDrawnOnceAndValuesAreCheckedAgain) {
  play(18500, 0, 100);
  Panel panel("DejaVu Sans");
  int repaints = 0;
  panel.repaint_request = [&] { repaints++; };
  for (int f = 0; f < PF_COUNT; f++) EXPECT_EQ(panel.field_state(f), FIELD_CHECK);
  panel.refresh();
  // Ten fields were drawn, but the refresh asks for a single repaint.
  EXPECT_EQ(repaints, 1);
  for (int f : {PF_TITLE, PF_FILE_NAME, PF_TIME_LABEL, PF_VOICES_LABEL, PF_MVOL_LABEL, PF_LIST_LABEL})
    EXPECT_EQ(panel.field_state(f), FIELD_DRAWN) << "field " << f;
  // Values go back to FIELD_CHECK, so a later refresh compares them again. The title and file name
  // do not: like the labels, they stay drawn.
  for (int f : {PF_TIME, PF_VOICES, PF_MVOL, PF_LIST}) EXPECT_EQ(panel.field_state(f), FIELD_CHECK) << "field " << f;
  // Nothing changed: nothing is drawn.
  panel.refresh();
  EXPECT_EQ(repaints, 1);
  // One value changed: drawn again.
  play(18500, 100, 100);
  panel.refresh();
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(panel.field_text(PF_TIME), "00:00:01/00:03:05");
  // Forced: drawn again though nothing changed.
  panel.force_values();
  panel.refresh();
  EXPECT_EQ(repaints, 3);
}

TEST_F(PanelTest, ImageMatchesTheFieldGeometry) {
  playlist_title_lookup = [](const char*) { return std::string("Song title"); };
  add_song("/tmp/song.mid");
  add_song("/tmp/other.mid");
  set_current_by_position(0);
  play(18500, 4200, 120);
  Panel panel("DejaVu Sans");
  panel.refresh();
  // The list position is shown counting from 1, so position 0 of two songs reads 0001/0002.
  EXPECT_EQ(panel.field_text(PF_LIST), "0001/0002");
  QImage shown = panel.image_copy();
  QImage expected = expected_panel(panel, Panel::kWidth);
  EXPECT_EQ(window_fixture::differing_pixels(shown, expected), "");
  // The LCD stays two-coloured inside each field, and text shows in each.
  for (int f = 0; f < PF_COUNT; f++) {
    // QRect's right and bottom are the last pixels inside the rectangle, hence the <= in both
    // loops.
    QRect r = panel.field_rect(f);
    int ink = 0;
    for (int y = r.top(); y <= r.bottom(); y++)
      for (int x = r.left(); x <= r.right(); x++) {
        QRgb c = shown.pixel(x, y);
        // A smoothed glyph edge would give a blended colour and fail here, so the text must be
        // drawn without antialiasing.
        EXPECT_TRUE(c == lcd_colour(1) || c == lcd_colour(Panel::field_background(f))) << "field " << f;
        if (c == lcd_colour(1)) ink++;
      }
    // The expected image takes its texts from the panel, so a field left blank would be blank in
    // both and still match. Counting ink catches that.
    EXPECT_GT(ink, 0) << "field " << f << " shows no text";
  }
}

TEST_F(PanelTest, FieldsFollowANarrowerClient) {
  play(18500, 0, 100);
  Panel panel("DejaVu Sans");
  // The new width is set before the reset and refresh that lay out and draw the fields with it:
  // 300 - 4 gives the 296 below. The image itself keeps its full size.
  panel.set_client_size(300, 77);
  panel.reset();
  panel.refresh();
  EXPECT_EQ(panel.field_rect(PF_TITLE), QRect(2, 2, 296, 14));
  EXPECT_EQ(window_fixture::differing_pixels(panel.image_copy(), expected_panel(panel, 300)), "");
}

TEST_F(MainWindowTest, MasterVolume350PutsTheVolumeThumbAtTheTop) {
  player_state = PS_PLAYING;
  {
    // The inner block releases the lock before the view is refreshed. With the state set to
    // playing, the refresh keeps the 350 instead of taking the volume from the settings.
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.master_volume = 350;
  }
  shell_view.refresh_panel();
  shell_view.update_volume();
  EXPECT_EQ(main->panel()->field_text(PF_MVOL), "350%");
  EXPECT_EQ(main->volume_bar()->position(), 0);
  // The position is checked at once, but the widget's own value may follow later, so the test
  // waits for it.
  ASSERT_TRUE(window_fixture::wait_for([this] { return main->volume_bar()->value() == 0; }));
  player_state = PS_STOPPED;
}

TEST_F(MainWindowTest, WithNoSongTheProgressBarIsDisabledAndTheVolumeThumbFollowsAmplification) {
  EXPECT_EQ(supervisor_step(), kIdlePollMs);  // the idle refreshes
  EXPECT_FALSE(main->progress_bar()->is_enabled_state());
  EXPECT_EQ(main->progress_bar()->position(), 0);
  // Larger volumes give smaller positions: 70% sits at 130, while 350% in the case above sits at
  // 0, the top.
  EXPECT_EQ(main->volume_bar()->position(), 130);
  EXPECT_EQ(main->panel()->field_text(PF_MVOL), "070%");
  ASSERT_TRUE(window_fixture::wait_for(
      [this] { return !main->progress_bar()->isEnabled() && main->volume_bar()->value() == 130; }));
  EXPECT_EQ(main->progress_bar()->value(), 0);
}

TEST(PanelFonts, LongPathsLoseTheirMiddleAndKeepBothEnds) {
  const QFont font = Panel("DejaVu Sans Mono").field_font(PF_FILE_NAME);
  const QString path = "/home/someone/music/a very long folder name/another long folder/the-song-with-a-long-name.mid";
  // The path must be wider than the largest of these widths in this font, or it would come back
  // whole and the check for dots would fail.
  for (int width : {120, 200, 340}) {
    const QString shown = elide_middle(path, font, width);
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(shown), width) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("/ho")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".mid")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("...")) << shown.toStdString();
  }
  EXPECT_EQ(elide_middle("short.mid", font, 200), "short.mid");
}

// Every label and value of the panel fits its box and the box fits the
// panel with the default faces. (At 2x scaling the panel's image is drawn
// at these sizes and scaled whole, so the same boxes hold; the end-to-end
// test saves a screenshot at 2x.)
TEST(PanelFonts, LabelsAndValuesFitTheirBoxesWithTheDefaultFaces) {
  GuiSettings s;
  default_gui_settings(&s);
  Panel panel(s.PlayerFont);
  panel.set_client_size(Panel::kWidth, Panel::kHeight);
  panel.refresh();
  int right = 0;
  // The title and file name are left out because their boxes follow the client width and not their
  // text.
  for (int f : {PF_TIME_LABEL, PF_TIME, PF_VOICES_LABEL, PF_VOICES, PF_MVOL_LABEL, PF_MVOL, PF_LIST_LABEL, PF_LIST}) {
    const QFont font = panel.field_font(f);
    const QRect r = panel.field_rect(f);
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(panel.field_text(f)), r.width())
        << "field " << f << " " << panel.field_text(f).toStdString();
    // Only the ascent is compared, so the part of a glyph below the baseline may still reach past
    // the box, where it is not checked.
    EXPECT_LE(QFontMetrics(font).ascent(), r.height()) << "field " << f;
    right = std::max(right, r.right());
  }
  // The right edge is itself a used column, so this leaves at least two free columns, matching the
  // margin on the left.
  EXPECT_LT(right, Panel::kWidth - 2);
  // The four labels read as words: no glyph falls back to a box.
  for (int f : {PF_TIME_LABEL, PF_VOICES_LABEL, PF_MVOL_LABEL, PF_LIST_LABEL})
    EXPECT_TRUE(QFontMetrics(panel.field_font(f)).inFont(panel.field_text(f)[0])) << f;
}
