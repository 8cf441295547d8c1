// Recomposer files built by the test writer: header fields, the record kinds,
// the note queue, loops and "same measure" references, and damaged files.
#include "midi/rcp_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text_util.h"
#include "midi/event_collector.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/rcp_walker.h"
#include "tests/support/rcp_writer.h"
#include "tests/support/song_fixture.h"
#include "textconv/japanese_text.h"

using testing_support::CaptureCtl;
using testing_support::rcp_command;
using testing_support::rcp_note;
using testing_support::rcp_raw;
using testing_support::RcpSong;
using testing_support::RcpTrack;
using testing_support::SongEnvironment;

namespace {

// Every track starts this many ticks late (its time offset of 0 plus 99).
constexpr int kStart = 99;

// A result of -1 means that fewer than four bytes could be read and read_recomposer was never
// called; 0 is a file that was accepted, 1 one that was refused.
struct Read {
  int result = -1;
  std::vector<MidiEvent> events;  // ticks, as the reader left them
  SongInfo* info = nullptr;
};

// Each test gets a fresh fixture and so its own env, but several read() calls within one test work
// on the same global engine_song.
class RcpReader : public ::testing::Test {
 protected:
  // Runs read_recomposer alone, without the compilation to samples that read_song_bytes adds, so
  // times in the result are still ticks. The four magic bytes are consumed here and handed over
  // separately, and the reader goes on from the fifth byte.
  Read read(const std::vector<uint8_t>& bytes, const std::string& name = "test.rcp") {
    Read out;
    set_reader_file_name(name.c_str());
    InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 0);
    out.info = find_song_info(engine_song, name.c_str(), true);
    // The song info has to be current before the reader runs; the tests check the header fields
    // through this same pointer.
    engine_song.current_song_info = out.info;
    uint8_t magic[4] = {};
    if (input_read(magic, 1, 4, f) == 4) {
      collector_reset(engine_song.collector);
      out.result = read_recomposer(engine_song, f, magic, name.c_str());
    }
    close_input_file(f);
    // The walk starts behind the head node, which isn't reported as an event, and a null head
    // gives an empty list. Events are copied out by value because collector_release follows.
    for (EventNode* n = engine_song.collector.head ? engine_song.collector.head->next : nullptr; n != nullptr; n = n->next)
      out.events.push_back(n->event);
    collector_release(engine_song.collector);
    return out;
  }
  // Keeps the order of the input, so index 0 is the earliest matching event in the collector's
  // list.
  static std::vector<MidiEvent> of_type(const std::vector<MidiEvent>& ev, int type) {
    std::vector<MidiEvent> out;
    for (const MidiEvent& e : ev)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // Appends the end-of-track record 0xFE itself, so callers list only what comes before it. Tests
  // that need several tracks build them by hand and must add that record to each.
  static RcpSong one_track(std::vector<testing_support::RcpRecord> records, bool newer = false) {
    RcpSong s;
    s.newer = newer;
    RcpTrack t;
    t.records = std::move(records);
    t.records.push_back(rcp_command(0xFE, 0));
    s.tracks.push_back(t);
    return s;
  }
  SongEnvironment env;
};

TEST_F(RcpReader, ReadsANoteWithItsStepAndGateInBothLayouts) {
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer" : "older");
    // The second note starts one step after the first, at 99 + 48 = 147. Its gate equals its step,
    // so it ends at 147 + 48 = 195, which is kStart + 96; the first ends at 99 + 24 = 123, well
    // before its step is over.
    RcpSong s = one_track({rcp_note(60, 48, 24, 90), rcp_note(62, 48, 48, 80)}, newer);
    const Read r = read(write_rcp(s), newer ? "test.g36" : "test.rcp");
    ASSERT_EQ(r.result, 0);
    auto on = of_type(r.events, ME_NOTEON), off = of_type(r.events, ME_NOTEOFF);
    ASSERT_EQ(on.size(), 2u);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(on[0].time, kStart);
    EXPECT_EQ(on[0].a, 60);
    EXPECT_EQ(on[0].b, 90);
    EXPECT_EQ(off[0].time, kStart + 24);
    EXPECT_EQ(on[1].time, kStart + 48);
    EXPECT_EQ(on[1].b, 80);
    EXPECT_EQ(off[1].time, kStart + 96);
    EXPECT_EQ(r.info->song_kind, newer ? SONG_KIND_G36 : SONG_KIND_RCP);
    EXPECT_EQ(r.info->format, 1);
    EXPECT_EQ(r.info->divisions, 48);
    EXPECT_STREQ(r.info->sequence_name, "test song");
  }
}

TEST_F(RcpReader, FileKindFollowsMagicAndNameSuffix) {
  // The magic decides between the older and newer family, and the suffix only picks a kind within
  // it. An older file named .g18 is therefore still RCP, and a newer one named .rcp falls back to
  // G36. The upper-case names show that case doesn't matter.
  const struct {
    bool newer;
    const char* name;
    int kind;
  } cases[] = {{false, "a.rcp", SONG_KIND_RCP}, {false, "a.R36", SONG_KIND_R36}, {false, "a.g18", SONG_KIND_RCP},
               {true, "a.G18", SONG_KIND_G18},  {true, "a.g36", SONG_KIND_G36},  {true, "a.rcp", SONG_KIND_G36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(write_rcp(one_track({}, c.newer)), c.name);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.info->song_kind, c.kind);
  }
}

TEST_F(RcpReader, TracksSwitchedOffOrMutedAddNothingAndTheNextTrackIsRead) {
  // Channel 255 switches a track off and mode 1 mutes it. The silent track still has records,
  // which must be stepped over for the next track to be found; key 64 on channel 3 can only come
  // from that second track.
  for (int which : {0, 1}) {
    RcpSong s;
    s.track_count = 18;
    RcpTrack silent;
    if (which == 0)
      silent.channel = 255;
    else
      silent.mode = 1;
    silent.records = {rcp_note(60, 48, 40), rcp_command(0xFE, 0)};
    RcpTrack next;
    next.channel = 3;
    next.records = {rcp_note(64, 48, 40), rcp_command(0xFE, 0)};
    s.tracks = {silent, next};
    const Read r = read(write_rcp(s));
    auto on = of_type(r.events, ME_NOTEON);
    ASSERT_EQ(on.size(), 1u) << which;
    EXPECT_EQ(on[0].a, 64);
    EXPECT_EQ(on[0].channel, 3);
  }
}

TEST_F(RcpReader, HeaderTempoOtherThan120BecomesATempoEventAtTheStart) {
  // 120 is the tempo that holds without any event, so a header with that value adds none.
  for (int tempo : {120, 100}) {
    RcpSong s = one_track({rcp_note(60, 48, 40)});
    s.tempo = tempo;
    const Read r = read(write_rcp(s));
    auto t = of_type(r.events, ME_TEMPO);
    if (tempo == 120) {
      EXPECT_TRUE(t.empty());
    } else {
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].time, 0);
      // A tempo event carries microseconds per quarter in three bytes: a is the high one, b the
      // middle, channel the low. 60,000,000 / 100 = 600000 is stored as 9, 39 and 192.
      EXPECT_EQ(t[0].a * 65536 + t[0].b * 256 + t[0].channel, 600000);
    }
  }
}

TEST_F(RcpReader, TempoChangeScalesTheHeaderTempoAndGradualChangesAreRefused) {
  CaptureCtl cap(1);
  // The second parameter scales the header tempo in 64ths. With a header of 100, 32 gives 50 a
  // minute or 1200000 microseconds, and 64 gives 100 again or 600000. The value 0 is refused with
  // a message. The record with 5 as its last parameter is reported for the graduation, yet its
  // tempo takes effect at once.
  RcpSong s = one_track({rcp_command(231, 10, 32, 0), rcp_command(231, 10, 0, 0), rcp_command(231, 10, 64, 5),
                         rcp_note(60, 10, 5)});
  s.tempo = 100;
  const Read r = read(write_rcp(s));
  auto t = of_type(r.events, ME_TEMPO);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].time, kStart);
  EXPECT_EQ(t[1].a * 65536 + t[1].b * 256 + t[1].channel, 1200000);
  EXPECT_EQ(t[2].time, kStart + 10);
  EXPECT_EQ(t[2].a * 65536 + t[2].b * 256 + t[2].channel, 600000);
  EXPECT_TRUE(cap.contains("Invalid tempo change"));
  EXPECT_TRUE(cap.contains("tempo graduation is not supported: (64,5)"));
  // Each of the three tempo records has a step of 10, and the refused one advances the time too:
  // 99 + 30.
  EXPECT_EQ(of_type(r.events, ME_NOTEON)[0].time, kStart + 30);
}

TEST_F(RcpReader, GateZeroAddsNoNoteButStillAdvances) {
  const Read r = read(write_rcp(one_track({rcp_note(60, 30, 0), rcp_note(62, 10, 5)})));
  auto on = of_type(r.events, ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 62);
  EXPECT_EQ(on[0].time, kStart + 30);
}

TEST_F(RcpReader, ASecondRecordOfASoundingKeyOnlyExtendsIt) {
  // 60 sounds for 40 ticks from 0; at 10 it is given 50 more: one note-on,
  // the note-off at 60. A third after that is a new note.
  const Read r = read(write_rcp(one_track({rcp_note(60, 10, 40), rcp_note(60, 60, 50), rcp_note(60, 5, 5)})));
  auto on = of_type(r.events, ME_NOTEON), off = of_type(r.events, ME_NOTEOFF);
  ASSERT_EQ(on.size(), 2u);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(on[0].time, kStart);
  EXPECT_EQ(off[0].time, kStart + 60);
  // The third record falls at 10 + 60 = 70, ten ticks after the note-off, so the key is free and
  // sounds anew.
  EXPECT_EQ(on[1].time, kStart + 70);
}

TEST_F(RcpReader, LoopsRepeatTheirCountAndCount255PlaysOnce) {
  // The "once" mark depends on the layout: 255 in the older one, 0xFFFF in the newer. In a newer
  // file 255 is an ordinary count and gives 255 passes.
  const struct {
    bool newer;
    int count;
    int plays;
  } cases[] = {{false, 3, 3}, {false, 255, 1}, {false, 1, 1}, {true, 3, 3}, {true, 0xFFFF, 1}, {true, 255, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.newer ? " newer" : " older"));
    const Read r = read(write_rcp(one_track({rcp_command(249, 0), rcp_note(60, 10, 5), rcp_note(62, 10, 5),
                                             rcp_command(248, c.count), rcp_note(64, 10, 5)},
                                            c.newer)),
                        c.newer ? "t.g36" : "t.rcp");
    auto on = of_type(r.events, ME_NOTEON);
    // Two notes a pass and one behind the loop. For three passes that is 7 notes: the last looped
    // one at 99 + 50, the closing one at 99 + 60.
    ASSERT_EQ(on.size(), size_t(2 * c.plays + 1));
    EXPECT_EQ(on[2 * c.plays - 1].time, kStart + 20 * c.plays - 10);
    EXPECT_EQ(on.back().a, 64);
    EXPECT_EQ(on.back().time, kStart + 20 * c.plays);
  }
}

TEST_F(RcpReader, NestedLoopsMultiply) {
  const Read r = read(write_rcp(one_track({rcp_command(249, 0), rcp_command(249, 0), rcp_note(60, 10, 5),
                                           rcp_command(248, 3), rcp_note(62, 10, 5), rcp_command(248, 2)})));
  // The inner loop gives 3 notes and the 62 makes 4; the outer loop doubles that to 8.
  EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 8u);
}

TEST_F(RcpReader, LoopsEndAfter600Seconds) {
  // At tempo 120 and 48 ticks a quarter, 255 ticks are 2.66 s: a loop of
  // count 0 repeats until its body has lasted more than 600 s.
  CaptureCtl cap(1);
  const Read endless = read(write_rcp(one_track({rcp_command(249, 0), rcp_note(60, 255, 5), rcp_command(248, 0)})));
  // One pass lasts 255 / 48 * 0.5 = 2.65625 s. After 225 passes 597.7 s have gone by, still under
  // the limit; the 226th reaches 600.3 s and ends the loop.
  EXPECT_EQ(of_type(endless.events, ME_NOTEON).size(), 226u);
  EXPECT_TRUE(cap.contains("Loop time exceeded (ch=0)"));
  // A body longer than 600 s plays once.
  std::vector<testing_support::RcpRecord> body = {rcp_command(249, 0)};
  // 240 steps of 2.65625 s make 637.5 s, so the first pass alone is over the limit and the count
  // of 3 is dropped.
  for (int i = 0; i < 240; i++) body.push_back(rcp_note(60, 255, 5));
  body.push_back(rcp_command(248, 3));
  cap.messages.clear();
  const Read once = read(write_rcp(one_track(body)));
  EXPECT_EQ(of_type(once.events, ME_NOTEON).size(), 240u);
  EXPECT_TRUE(cap.contains("Loop time exceeded (ch=0)"));
  // A count of 0 around a body of no time ends at once.
  const Read empty = read(write_rcp(one_track({rcp_command(249, 0), rcp_command(235, 0, 7, 100),
                                               rcp_command(248, 0), rcp_note(60, 5, 5)})));
  // Exactly one volume event shows that the body ran once. Without this rule the loop could never
  // reach the time limit, since no time passes in it.
  EXPECT_EQ(of_type(empty.events, ME_MAINVOLUME).size(), 1u);
}

TEST_F(RcpReader, LoopsNestedDeeperThan16AreIgnoredAndMisplacedEndsReported) {
  CaptureCtl cap(1);
  std::vector<testing_support::RcpRecord> recs;
  // Seventeen starts are one more than the 16 levels the reader keeps. The 18 ends that follow
  // outnumber the starts, so at least one has no loop to close.
  for (int i = 0; i < 17; i++) recs.push_back(rcp_command(249, 0));
  recs.push_back(rcp_note(60, 10, 5));
  for (int i = 0; i < 17; i++) recs.push_back(rcp_command(248, 2));
  recs.push_back(rcp_command(248, 2));
  RcpSong s = one_track(recs);
  // The innermost note has a step of 10, and 65536 passes make 655360 ticks. At 48 a quarter that
  // is over 6800 s and the time limit would cut in; at 30000 it is about 11 s.
  s.divisions = 30000;  // the outer bodies stay far below 600 s
  const Read r = read(write_rcp(s));
  EXPECT_EQ(r.result, 0);
  // Sixteen loops of count 2 double one note 16 times, to 65536; a seventeenth working level would
  // give twice as many.
  EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 1u << 16);
  EXPECT_TRUE(cap.contains("Too deeply nested 16 (ch=0, Ignored this loop)"));
  EXPECT_TRUE(cap.contains("Misplaced loop end (ch=0)"));
}

TEST_F(RcpReader, KeyOffsetAbove64CountsDownAndPlayBiasAdds) {
  RcpSong s = one_track({rcp_note(100, 10, 5)});
  // From 64 up the offset is negative: 70 stands for 70 - 128 = -58. The play bias of 2 brings it
  // to -56, and key 100 becomes 44.
  s.tracks[0].key_offset = 70;
  s.play_bias = 2;
  const Read r = read(write_rcp(s));
  auto on = of_type(r.events, ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 100 - 56);
}

TEST_F(RcpReader, TimeOffsetMovesTheTrackAndIsClamped) {
  CaptureCtl cap(1);
  // An offset of -20 puts the note at tick 79, and 20 puts it at 119. The 99 added to each track
  // keeps the start from going negative for offsets down to -99. 120 is cut to 99, which gives
  // tick 198.
  for (int offset : {-20, 20, 120}) {
    RcpSong s = one_track({rcp_note(60, 10, 5)});
    s.tracks[0].time_offset = offset;
    const Read r = read(write_rcp(s));
    const int clamped = offset > 99 ? 99 : offset;
    EXPECT_EQ(of_type(r.events, ME_NOTEON)[0].time, kStart + clamped);
  }
  EXPECT_TRUE(cap.contains("RCP: Invalid time offset: 120"));
}

TEST_F(RcpReader, TheGsResetTemplateBecomesAReset) {
  // Command 145 sends templates[1]. Once its placeholders are filled, the bytes form a GS reset,
  // which must arrive as one ME_RESET event at the record's own time.
  RcpSong s = one_track({rcp_command(145, 0, 0, 0), rcp_note(60, 10, 5)});
  const uint8_t gs_reset[] = {0x41, 0x10, 0x42, 0x12, 0x83, 0x40, 0x00, 0x7F, 0x80, 0x84};
  std::memcpy(s.templates[1], gs_reset, sizeof gs_reset);
  // 0xF7 closes the template; what lies behind it in the array isn't part of the message.
  s.templates[1][sizeof gs_reset] = 0xF7;
  const Read r = read(write_rcp(s));
  auto resets = of_type(r.events, ME_RESET);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].a, SYSTEM_MODE_GS);
  EXPECT_EQ(resets[0].time, kStart);
  // The manufacturer id in the song info is the first byte of the exclusive message.
  EXPECT_EQ(r.info->manufacturer_id, 0x41);
}

TEST_F(RcpReader, FillExclusiveReplacesParametersAndComputesChecksums) {
  // In a template 0x80 stands for p1, 0x81 for p2 and 0x82 for the channel. 0x83 starts the
  // checksum and writes nothing, and 0x84 writes it. In the first case 40 + 00 + 7F + 00 is 191,
  // which leaves 63 modulo 128, so the checksum is 128 - 63 = 65 or 0x41. Bytes behind 0xF7 are
  // dropped, as 0x99 in the second case, and a template without 0xF7 gets one, as in the last.
  const struct {
    std::vector<uint8_t> templ;
    int channel, p1, p2;
    std::vector<uint8_t> out;
  } cases[] = {
      {{0x41, 0x10, 0x42, 0x12, 0x83, 0x40, 0x00, 0x7F, 0x80, 0x84, 0xF7},
       0, 0, 0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
      {{0x41, 0x82, 0x83, 0x40, 0x81, 0x80, 0x84, 0xF7, 0x99}, 5, 0x10, 0x31, {0x41, 0x05, 0x40, 0x31, 0x10, 0x7F, 0xF7}},
      // A sum that is a multiple of 128 gives the checksum 0.
      {{0x83, 0x40, 0x40, 0x84, 0xF7}, 0, 0, 0, {0x40, 0x40, 0x00, 0xF7}},
      {{0x43, 0x10}, 0, 0, 0, {0x43, 0x10, 0xF7}},
  };
  for (const auto& c : cases) {
    uint8_t out[1025];
    const int n = fill_exclusive(c.templ.data(), static_cast<int>(c.templ.size()), out, c.channel, c.p1, c.p2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.out);
  }
}

TEST_F(RcpReader, RolandParametersBuildAddressedMessages) {
  // Base 40 01, part parameter 30 = 4: GS "reverb macro" style data set.
  CaptureCtl cap(1);
  // The first 222 comes before both 221, which sets the base address, and 223, which sets the
  // device, so it draws both warnings. The second 222 finds both set. A missing setting doesn't
  // fail the file.
  RcpSong s = one_track({rcp_command(222, 0, 0x30, 4), rcp_command(221, 0, 0x40, 0x01), rcp_command(223, 0, 0x10, 0x42),
                         rcp_command(222, 0, 0x30, 4), rcp_note(60, 5, 5)});
  const Read r = read(write_rcp(s));
  EXPECT_TRUE(cap.contains("RolPara used before initializing RolBase"));
  EXPECT_TRUE(cap.contains("RolPara used before initializing RolDev#"));
  EXPECT_EQ(r.result, 0);
}

TEST_F(RcpReader, ChannelControllerAndProgramRecordsBecomeEvents) {
  // All records before the first note have a step of 0 and share its tick. Command 226 sets
  // program and bank together, here 5 and 8, which makes the second program event after the one
  // from 236. Command 230 counts channels from 1, so 4 becomes channel 3, and 0 turns the track's
  // channel off.
  const Read r = read(write_rcp(one_track({rcp_command(235, 0, 7, 90), rcp_command(236, 0, 12), rcp_command(226, 0, 5, 8),
                                           rcp_command(238, 0, 0x00, 0x50), rcp_command(234, 0, 33),
                                           rcp_command(237, 0, 60, 44), rcp_command(230, 0, 4), rcp_note(60, 5, 5),
                                           rcp_command(230, 0, 0), rcp_note(62, 5, 5)})));
  EXPECT_EQ(of_type(r.events, ME_MAINVOLUME)[0].a, 90);
  auto programs = of_type(r.events, ME_PROGRAM);
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[1].a, 5);
  EXPECT_EQ(of_type(r.events, ME_TONE_BANK_MSB)[0].a, 8);
  EXPECT_EQ(of_type(r.events, ME_PITCHWHEEL)[0].b, 0x50);
  EXPECT_EQ(of_type(r.events, ME_CHANNEL_PRESSURE)[0].a, 33);
  EXPECT_EQ(of_type(r.events, ME_KEYPRESSURE)[0].b, 44);
  auto on = of_type(r.events, ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);  // channel off silences the second
  EXPECT_EQ(on[0].channel, 3);
}

TEST_F(RcpReader, CommentsBecomeTextEventsWhenTracingTexts) {
  // The option is a global and is set back at the end, so that later tests see no text events.
  opt_trace_text_meta_event = 1;
  // Command 246 opens a comment with two characters, and each 0xF7 record behind it adds two more.
  // The three pieces must come out as a single text event, and none of them takes up time.
  const Read r = read(write_rcp(one_track({rcp_raw({246, 0, 'H', 'e'}), rcp_raw({0xF7, 0, 'l', 'l'}),
                                           rcp_raw({0xF7, 0, 'o', ' '}), rcp_note(60, 5, 5)})));
  auto texts = of_type(r.events, ME_TEXT);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(of_type(r.events, ME_NOTEON)[0].time, kStart);
  opt_trace_text_meta_event = 0;
}

TEST_F(RcpReader, SameMeasurePlaysTheReferencedMeasureAndReturns) {
  // Offsets of the older layout: the first record at 44.
  const Read r = read(write_rcp(one_track({rcp_note(60, 10, 5), rcp_note(62, 10, 5), rcp_command(253, 0),
                                           rcp_command(252, 0, 44, 0), rcp_note(64, 10, 5)})));
  auto on = of_type(r.events, ME_NOTEON);
  // The order is 60, 62, then 60 and 62 again from the reference, then 64. During the replay the
  // measure end 253 leads back to the record behind 252, so the five notes sit 10 ticks apart.
  ASSERT_EQ(on.size(), 5u);
  EXPECT_EQ(on[2].a, 60);
  EXPECT_EQ(on[2].time, kStart + 20);
  EXPECT_EQ(on[4].a, 64);
  EXPECT_EQ(on[4].time, kStart + 40);
}

TEST_F(RcpReader, SameMeasureTargetsOfTheNewerLayoutDependOnTheKind) {
  // The first record sits at 46: G36 stores (46 + 242) / 6 = 48, G18 the offset itself.
  for (const auto& [name, gate] : {std::pair<const char*, int>{"t.g36", 48}, {"t.g18", 46}}) {
    SCOPED_TRACE(name);
    const Read r = read(write_rcp(one_track({rcp_note(60, 10, 5), rcp_command(253, 0), rcp_command(252, 0, gate, 0),
                                             rcp_note(64, 10, 5)},
                                            true)),
                        name);
    // Key 60, its replay and key 64. A target worked out by the rule of the other kind would miss
    // the first record at 46.
    EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 3u);
  }
}

TEST_F(RcpReader, SameMeasureReferencesToThemselvesOrOutsideAreIgnored) {
  CaptureCtl cap(2);
  // The record at 48 names itself; the one at 52 names an offset past the end.
  const Read r = read(write_rcp(one_track({rcp_note(60, 10, 5), rcp_command(252, 0, 48, 0), rcp_command(252, 0, 0, 4),
                                           rcp_note(62, 10, 5)})));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 2u);
  // Older records take 4 bytes, so the second one is at 44 + 4 = 48 and would jump to itself
  // without end.
  EXPECT_TRUE(cap.contains("RCP Invalid same measure: 48 (ch=0)"));
  // The target is stored low byte first: 0 and 4 give 4 * 256 = 1024.
  EXPECT_TRUE(cap.contains("RCP Invalid same measure: 1024 (ch=0)"));
}

TEST_F(RcpReader, UnknownAndUnsupportedRecordsAreReported) {
  CaptureCtl cap(1);
  const Read r = read(write_rcp(one_track({rcp_command(192, 5, 1, 2), rcp_command(229, 5, 3, 4), rcp_command(225, 5, 1, 2),
                                           rcp_command(200, 5), rcp_raw({0xE9, 0xF0, 0xE0, 0x80}), rcp_note(60, 5, 5)})));
  EXPECT_TRUE(cap.contains("RCP DX7 function is not unsupported: 0xc0 0x05 0x01 0x02 (ch=0)"));
  EXPECT_TRUE(cap.contains("Key scan 0x03 0x04 is not supported"));
  EXPECT_TRUE(cap.contains("BnkLPrg is not supported: 0x01 0x02"));
  EXPECT_TRUE(cap.contains("RCP Unknown Command: 0xe9 0xf0 0xe0 0x80 (ch=0)"));
  EXPECT_TRUE(cap.contains("RCP e9 f0 e0 80 is end of track ??"));
  // The unknown record 0xE9 ends the track, so the note behind it is never reached.
  EXPECT_TRUE(of_type(r.events, ME_NOTEON).empty());
}

TEST_F(RcpReader, DamagedFilesEndCleanly) {
  CaptureCtl cap(1);
  RcpSong s;
  RcpTrack a, b;
  a.records = {rcp_note(60, 10, 5), rcp_command(0xFE, 0)};
  b.records = {rcp_note(62, 10, 5), rcp_note(64, 10, 5), rcp_command(0xFE, 0)};
  s.tracks = {a, b};
  const std::vector<uint8_t> whole = write_rcp(s);

  // A header cut short refuses the file.
  Read r = read(std::vector<uint8_t>(whole.begin(), whole.begin() + 1000));
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(cap.contains("test.rcp: Too short Recomposer file header."));
  // Twenty bytes are enough for the magic, so the reader does run and refuses the header itself,
  // giving 1 and not -1.
  r = read(std::vector<uint8_t>(whole.begin(), whole.begin() + 20));
  EXPECT_EQ(r.result, 1);

  // A second track cut inside its records keeps what was read.
  const size_t second = 1414 + 44 + 8;
  // Behind the second track's 44-byte header only 6 bytes are left: one whole record of 4 and half
  // of the next. Note 62 is kept and 64 is lost, which with the first track's note makes two.
  r = read(std::vector<uint8_t>(whole.begin(), whole.begin() + second + 44 + 6));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 2u);
  EXPECT_TRUE(cap.contains("test.rcp: Track 2 is cut short."));

  // A track size past the end of the file.
  s.tracks[1].size_override = 60000;
  r = read(write_rcp(s));
  EXPECT_EQ(r.result, 0);
  // The records are all present and end with 0xFE, so the false size costs no note.
  EXPECT_EQ(of_type(r.events, ME_NOTEON).size(), 3u);

  // A size smaller than the track header.
  s.tracks[0].size_override = 3;
  r = read(write_rcp(s));
  // A size of 3 can't even cover the 44-byte track header. Only the result is checked; how many
  // notes survive is left open.
  EXPECT_EQ(r.result, 0);
}

TEST_F(RcpReader, HeaderValuesOutOfRangeFallBack) {
  CaptureCtl cap(3);
  RcpSong s = one_track({rcp_note(60, 10, 5)});
  s.tempo = 255;
  s.play_bias = 40;
  s.track_count = 7;
  s.tracks[0].key_offset = 3;
  const Read r = read(write_rcp(s));
  // No tempo event means that 120 holds in place of the 255.
  EXPECT_TRUE(of_type(r.events, ME_TEMPO).empty());
  // The key offset of 3 is valid and still applies, 60 + 3 = 63, while the play bias of 40 is
  // dropped rather than clamped.
  EXPECT_EQ(of_type(r.events, ME_NOTEON)[0].a, 63);
  EXPECT_EQ(r.info->track_count, 18);
  EXPECT_TRUE(cap.contains("Tempo 255"));
  EXPECT_TRUE(cap.contains("Play bias 40"));
}

// Through the song reader: recognition, compilation to samples, the title.
TEST_F(RcpReader, TheSongReaderPlaysRecomposerFilesAndTitlesThem) {
  RcpSong s = one_track({rcp_note(60, 48, 48), rcp_note(62, 48, 48)});
  s.divisions = 441;  // 50 samples a tick at 44100 and 120 per minute
  s.title = "Grand test";
  const std::vector<uint8_t> bytes = write_rcp(s);
  MidiEventList* list = testing_support::read_song_bytes(bytes, "song.rcp");
  ASSERT_NE(list, nullptr);
  // Two steps of 48 make 96 ticks or 4800 samples. The 99 ticks of lead that read() shows aren't
  // part of the compiled length.
  EXPECT_EQ(list->samples, 96 * 50);
  free_event_list(list);
  EXPECT_STREQ(get_song_title(engine_song, "song.rcp"), "Grand test");
  EXPECT_EQ(current_song_kind(engine_song), SONG_KIND_RCP);

  // MacBinary-wrapped.
  std::vector<uint8_t> mac(128 + bytes.size(), 0);
  std::memcpy(mac.data() + 128, bytes.data(), bytes.size());
  list = testing_support::read_song_bytes(mac, "mac.rcp");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->samples, 96 * 50);
  free_event_list(list);
}

TEST_F(RcpReader, TheIndependentWalkAgreesOnFixtures) {
  // The second note of each pass has a gate of 50 but a step of 10, so it still sounds when the
  // next pass strikes the same key. Loop and key extension thus meet, and both readers must merge
  // the same notes. The value 128 in the tempo record doubles the tempo for the last note, which
  // also puts the length to the test.
  RcpSong s = one_track({rcp_command(249, 0), rcp_note(60, 30, 20), rcp_note(60, 10, 50), rcp_command(248, 4),
                         rcp_command(231, 0, 128, 0), rcp_note(67, 30, 90)});
  const std::vector<uint8_t> bytes = write_rcp(s);
  testing_support::RcpSummary sum;
  ASSERT_TRUE(testing_support::summarize_rcp(bytes, "w.rcp", &sum));
  MidiEventList* list = testing_support::read_song_bytes(bytes, "w.rcp");
  ASSERT_NE(list, nullptr);
  int notes = 0;
  for (int i = 0; i < list->count; i++) notes += list->events[i].type == ME_NOTEON;
  EXPECT_EQ(notes, sum.notes);
  EXPECT_NEAR(list->samples / 44100.0, sum.seconds, 0.001);
  free_event_list(list);
}

}  // namespace

// Half-width kana take three bytes each in UTF-8: a title or memo made only
// of them must come through whole, not cut at twice its length.
TEST_F(RcpReader, TextsOfHalfWidthKanaComeThroughWhole) {
  // The expected texts are UTF-8, so the converter must be in place before the read.
  install_text_converter();
  reset_output_text_code_cache();  // -t auto, the default
  CaptureCtl cap(3);
  RcpSong s = one_track({rcp_note(60, 10, 5)});
  // Each kana is one byte in the file and three in UTF-8: the title grows from 60 to 180 bytes and
  // the memo line from 28 to 84. Room for only twice the length would end the title after 40
  // characters.
  s.title = std::string(60, '\xB1');
  s.memo = {std::string(28, '\xB2')};
  const Read r = read(write_rcp(s));
  ASSERT_EQ(r.result, 0);
  std::string title, memo;
  for (int i = 0; i < 60; i++) title += "\xEF\xBD\xB1";  // U+FF71
  for (int i = 0; i < 28; i++) memo += "\xEF\xBD\xB2";   // U+FF72
  EXPECT_EQ(std::string(r.info->sequence_name), title);
  EXPECT_TRUE(cap.contains("Memo: " + memo)) << cap.all();
}
