/*
 * Drives the GUI's control interface through its function table and checks what comes out at the
 * two places it writes to: the console text and the shared panel_data. The fixture opens
 * gui_control_mode, makes it the current ctl and collects console output in a string. A case then
 * calls an event such as volume, note or program, takes panel_lock and compares the panel's
 * fields. Note events carry just a voice index, so the voice must be filled in synth_engine before
 * the call. The fixture puts back ctl, the tracing flag and a console sink afterwards, because
 * these are globals.
 */
#include "gui/shell/gui_ctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "gui/shell/command_queue.h"
#include "output/output.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// Opens the interface with tracing on and verbosity 1 before each case. A case that needs other
// values changes them after SetUp has run.
class GuiCtl : public testing::Test {
 protected:
  void SetUp() override {
    play_mode = &null_play_mode;  // cannot tell positions: display events run at once
    // The time checks convert samples to time at this rate: 44100 samples make one second.
    null_play_mode.sample_rate = 44100;
    settle_output_format();  // as opening the output does
    console.clear();
    // The sink keeps a pointer to this fixture, so TearDown has to replace it before the fixture
    // is destroyed.
    console_sink = [this](const char* text) { console += text; };
    gui_control_mode.verbosity = 1;
    gui_control_mode.trace_playing = 1;
    previous_ctl = ctl;
    ctl = &gui_control_mode;  // display events run only for the current interface
    gui_control_mode.open(&gui_control_mode, 0, 0);
  }
  void TearDown() override {
    gui_control_mode.close(&gui_control_mode);
    gui_control_mode.trace_playing = 0;
    ctl = previous_ctl;
    console_sink = [](const char* text) { std::fputs(text, stderr); };
  }
  ControlMode* previous_ctl = nullptr;
  // The note event receives only the index v and finds the rest in synth_engine.voice[v], so the
  // fields are written first. The casts keep the low 8 bits, so arguments should stay within 0 to
  // 255.
  void voice_event(int v, uint8_t state, int ch, int note, int velocity) {
    synth_engine.voice[v].state = state;
    synth_engine.voice[v].channel = (uint8_t)ch;
    synth_engine.voice[v].note = (uint8_t)note;
    synth_engine.voice[v].velocity = (uint8_t)velocity;
    gui_control_mode.note(&gui_control_mode, v);
  }
  std::string console;
};

}  // namespace

TEST_F(GuiCtl, MessagesReachTheConsoleThroughTheVerbosityTest) {
  // The error carries the level VERB_DEBUG_SILLY and is still printed at verbosity 1: errors pass
  // whatever their level. The two info messages do depend on it, so VERB_NOISY is dropped and
  // VERB_VERBOSE is shown. The expected text also shows that a newline is added to each message.
  gui_control_mode.message(&gui_control_mode, CMSG_ERROR, VERB_DEBUG_SILLY, "error %d", 4);
  gui_control_mode.message(&gui_control_mode, CMSG_INFO, VERB_NOISY, "hidden");
  gui_control_mode.message(&gui_control_mode, CMSG_INFO, VERB_VERBOSE, "shown");
  EXPECT_EQ(console, "error 4\nshown\n");
}

TEST_F(GuiCtl, ReadCommandDrainsTheQueue) {
  push_command(CMD_JUMP, 1234);
  int32_t v = 0;
  // The return value is the command code and its argument goes out through the pointer. Once the
  // single entry is taken, the next read gives CMD_NONE instead of waiting.
  EXPECT_EQ(gui_control_mode.read_command(&gui_control_mode, &v), CMD_JUMP);
  EXPECT_EQ(v, 1234);
  EXPECT_EQ(gui_control_mode.read_command(&gui_control_mode, &v), CMD_NONE);
}

TEST_F(GuiCtl, TotalTimeOfA185SecondSongSplitsIntoMinutesAndSeconds) {
  // The argument counts samples. 185 * 44100 samples at 44100 Hz are 185 s, or 18500 centiseconds,
  // which split into 3 minutes (180 s) and 5 seconds with no remainder.
  gui_control_mode.total_time(&gui_control_mode, 185 * 44100);
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.total_time.centiseconds, 18500);
  EXPECT_EQ(panel_data.total_time.hours, 0);
  EXPECT_EQ(panel_data.total_time.minutes, 3);
  EXPECT_EQ(panel_data.total_time.seconds, 5);
  EXPECT_EQ(panel_data.total_time.cs, 0);
  EXPECT_EQ(panel_data.current_time.centiseconds, 0);
}

TEST_F(GuiCtl, ASofterSecondNoteKeepsTheMeterOfTheFirst) {
  // With volume and expression both at 127 the meter equals the velocity: 100 * 127 * 127 / 16129
  // = 100, as 16129 is 127 * 127. The second note would reach just 50, so the panel goes on
  // showing note 60.
  gui_control_mode.volume(&gui_control_mode, 3, 127);
  gui_control_mode.expression(&gui_control_mode, 3, 127);
  voice_event(0, V_PLAYING, 3, 60, 100);
  voice_event(1, V_PLAYING, 3, 64, 50);
  std::lock_guard<std::mutex> g(panel_lock);
  const PanelChannel& c = panel_data.channel[3];
  EXPECT_EQ(c.last_note, 60);
  EXPECT_EQ(c.last_velocity, 100);
  EXPECT_EQ(c.meter, 100);
  EXPECT_EQ(c.note_state, 2);
  // The notes form a bit set of 32 per word. Note 60 is bit 28 of word 1 and note 64 is bit 0 of
  // word 2. Both bits are set, although the last_ fields describe the first note alone.
  EXPECT_EQ(c.notes[1], 1u << (60 - 32));
  EXPECT_EQ(c.notes[2], 1u << (64 - 64));
}

TEST_F(GuiCtl, ReleasingAnotherNoteKeepsTheStateButLetsAnyNoteTakeOver) {
  gui_control_mode.volume(&gui_control_mode, 0, 127);
  gui_control_mode.expression(&gui_control_mode, 0, 64);
  voice_event(0, V_PLAYING, 0, 60, 100);
  // Voice 1 releases note 62 while note 60 still sounds. The channel stays in state 2, but
  // last_velocity drops to 0, which lets the next note replace the shown one however soft it is.
  voice_event(1, V_RELEASING, 0, 62, 0);
  {
    // The inner block frees panel_lock before the next event. A std::mutex cannot be locked twice
    // by one thread, so an event that takes it would hang here.
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_EQ(panel_data.channel[0].note_state, 2);
    EXPECT_EQ(panel_data.channel[0].last_velocity, 0);
  }
  voice_event(2, V_PLAYING, 0, 40, 10);
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.channel[0].last_note, 40);
  // 10 * 127 * 64 / 16129 is 81280 / 16129, cut to 5. The first note had 812800 / 16129, cut to
  // 50, so without the release the new note would have been too soft to take over.
  EXPECT_EQ(panel_data.channel[0].meter, 10 * 127 * 64 / 16129);
}

TEST_F(GuiCtl, WithoutTracingChannelEventsChangeNothingButTimesStillDo) {
  gui_control_mode.trace_playing = 0;
  voice_event(0, V_PLAYING, 5, 60, 100);
  gui_control_mode.program(&gui_control_mode, 5, 12);
  gui_control_mode.panning(&gui_control_mode, 5, 20);
  // Time and master volume do not depend on trace_playing: 44100 samples still arrive as 100
  // centiseconds, while channel 5 keeps its zeros.
  gui_control_mode.current_time(&gui_control_mode, 44100);
  gui_control_mode.master_volume(&gui_control_mode, 150);
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.channel[5].note_state, 0);
  EXPECT_EQ(panel_data.channel[5].program, 0);
  EXPECT_EQ(panel_data.channel[5].change_flags, 0);
  EXPECT_EQ(panel_data.current_time.centiseconds, 100);
  EXPECT_EQ(panel_data.master_volume, 150);
}

TEST_F(GuiCtl, ProgramPanningAndSustainSetTheirChangeFlags) {
  gui_control_mode.program(&gui_control_mode, 2, 40);
  gui_control_mode.panning(&gui_control_mode, 2, 10);
  gui_control_mode.sustain(&gui_control_mode, 2, 127);
  gui_control_mode.program(&gui_control_mode, 40, 1);  // channels past 31 are ignored
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.channel[2].program, 40);
  EXPECT_EQ(panel_data.channel[2].panning, 10);
  EXPECT_EQ(panel_data.channel[2].sustain, 127);
  // The flags add up over events: 2 | 4 | 8 is 14, so a later event must not clear the bit of an
  // earlier one that has not been drawn yet.
  EXPECT_EQ(panel_data.channel[2].change_flags, 2 | 4 | 8);
}

TEST_F(GuiCtl, ResetStrengthsKeepWhatTheyShould) {
  gui_control_mode.file_name(&gui_control_mode, "song.mid");
  gui_control_mode.master_volume(&gui_control_mode, 90);
  {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.voice_limit = 32;
  }
  // The strengths are tried from weakest to strongest on the same data, so each check also relies
  // on what the reset before it kept. Idle keeps the file name, song_start clears it but keeps the
  // voice limit and master volume, and full clears those too.
  reset_panel_data(PanelReset::idle);
  {
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_STREQ(panel_data.file_name, "song.mid");
    EXPECT_EQ(panel_data.master_volume, 90);
  }
  reset_panel_data(PanelReset::song_start);
  {
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_STREQ(panel_data.file_name, "");
    EXPECT_EQ(panel_data.voice_limit, 32);
    EXPECT_EQ(panel_data.master_volume, 90);
  }
  reset_panel_data(PanelReset::full);
  std::lock_guard<std::mutex> g(panel_lock);
  EXPECT_EQ(panel_data.voice_limit, 0);
  EXPECT_EQ(panel_data.master_volume, 0);
}

// Before a song sets it, the panel shows the volume the next song gets, not 0 %.
TEST_F(GuiCtl, OpeningShowsTheVolumeTheNextSongGets) {
  const int saved = amplification;
  amplification = 85;
  // SetUp has already opened the interface with the old amplification, so it is opened again to
  // pick up 85.
  gui_control_mode.open(&gui_control_mode, 0, 0);
  {
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_EQ(panel_data.master_volume, 85);
  }
  amplification = saved;
}

// Song texts (lyrics) reach the console through the song's text table.
TEST_F(GuiCtl, SongTextsReachTheConsole) {
  // The first byte of the stored text, here 5, is not part of what is printed. The escape ends
  // before the T because T is no hex digit. Index 4 has no text, and the null result must add
  // nothing to the console.
  song_text_lookup = [](int index) { return index == 3 ? "\x05Twinkle" : nullptr; };
  gui_control_mode.text_event(&gui_control_mode, 3);
  gui_control_mode.text_event(&gui_control_mode, 4);
  song_text_lookup = nullptr;
  EXPECT_EQ(console, "Twinkle\n");
}
