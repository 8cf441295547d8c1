/*
 * Builds MIDI files, well formed and damaged, reads them into event lists and checks the events,
 * their times in samples, the song info and the messages. Most tests go through the fixture's
 * read(), which keeps one list at a time; music(), of_type() and text_of() then look into that
 * list and into the texts held by engine_song's collector. Song info is looked up by the name the
 * bytes were read under, so a test must use the same name for both. The later tests call the
 * number, text and title helpers directly, or swap the hooks for WRD scripts.
 */
#include "midi/smf_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"
#include "midi/event_collector.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "textconv/japanese_text.h"
#include "core/text_util.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"
#include "tools/smf_writer.h"

using testing_support::CaptureCtl;
using testing_support::music_events;
using testing_support::read_song_bytes;
using testing_support::SongEnvironment;

namespace {

using Bytes = std::vector<uint8_t>;

// One format-0 song: a note of one quarter at 480 divisions.
smfw::Song one_note_song() {
  smfw::Song s;
  s.format = 0;
  s.add_track().note(0, 480, 0, 60, 100);
  return s;
}

// The length is written as given, but the body is the same six bytes whatever it says, so a test
// can announce a header longer or shorter than the one that follows. The fields are big-endian: a
// division of 0xE728 becomes E7 28.
Bytes header(uint32_t length, int format, int tracks, int division) {
  Bytes b{'M', 'T', 'h', 'd', uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  for (int v : {format, tracks, division}) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  return b;
}

// The length field is separate from the body, which lets a test announce more bytes than there
// are. The overload below fills in the true size.
Bytes track_chunk(const Bytes& body, uint32_t length_field) {
  Bytes b{'M', 'T', 'r', 'k', uint8_t(length_field >> 24), uint8_t(length_field >> 16), uint8_t(length_field >> 8),
          uint8_t(length_field)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes track_chunk(const Bytes& body) { return track_chunk(body, uint32_t(body.size())); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SmfReader : public testing::Test {
 protected:
  MidiEventList* read(const Bytes& bytes, const std::string& name = "test.mid") {
    // The list of the previous read is freed here, so a pointer from an earlier call must not be
    // used after the next one. The first call, and one after a refused song, passes null.
    free_event_list(list_);
    list_ = read_song_bytes(bytes, name);
    return list_;
  }
  // Runs while env is still alive: members are destroyed after TearDown, so the list goes before
  // the environment it was read in.
  void TearDown() override { free_event_list(list_); }
  std::vector<MidiEvent> music() const { return music_events(list_); }
  std::vector<MidiEvent> of_type(int type) const {
    std::vector<MidiEvent> out;
    for (const MidiEvent& e : music())
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::string text_of(const MidiEvent& e) const {
    // A text event carries the number of its text, low byte in a and high byte in b: a = 3 and b =
    // 1 name text 259. The stored string has one character in front of the text, which is skipped.
    const char* t = event_text(engine_song.collector, e.a + 256 * e.b);
    return t ? std::string(t + 1) : std::string("(null)");
  }
  // gtest makes a new fixture object for each test, so song info and texts from one test do not
  // reach the next.
  SongEnvironment env;
  MidiEventList* list_ = nullptr;
};

}  // namespace

TEST_F(SmfReader, ReadsAOneNoteSongToItsLengthInSamples) {
  CaptureCtl cap(2);
  ASSERT_NE(read(one_note_song().bytes()), nullptr);
  auto m = music();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, ME_NOTEON);
  EXPECT_EQ(m[1].type, ME_NOTEOFF);  // a note-on with velocity 0
  EXPECT_EQ(m[1].b, 0);
  // 480 ticks at 480 divisions are one quarter, half a second at the default tempo, and 44100 / 2
  // = 22050 samples.
  EXPECT_EQ(m[1].time, 22050);
  EXPECT_EQ(list_->samples, 22050);
  // The list itself closes with an end event, which music() left out when it counted two.
  EXPECT_EQ(list_->events[list_->count - 1].type, ME_EOT);
  SongInfo* info = find_song_info(engine_song, "test.mid", false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->format, 0);
  EXPECT_EQ(info->divisions, 480);
  EXPECT_EQ(info->total_samples, 22050);
  EXPECT_EQ(info->song_kind, SONG_KIND_SMF);
  EXPECT_EQ(info->header_size, 14);
  EXPECT_EQ(info->read_done, 1);
  EXPECT_TRUE(cap.contains("Format: 0  Tracks: 1  Divisions: 480"));
}

TEST_F(SmfReader, ReadsEveryChannelMessageKind) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.raw(0, {0x93, 60, 100}).raw(0, {0xA3, 60, 50}).control(0, 3, 7, 99).program(0, 3, 12);
  // 0x2001 is sent as two groups of seven bits, 0x01 and then 0x40, and the event keeps them in a
  // and b. The last message is a true note-off, whose release velocity of 40 must survive; a
  // note-on with velocity 0 would give 0.
  t.raw(0, {0xD3, 33}).pitch_bend(0, 3, 0x2001).raw(480, {0x83, 60, 40});
  ASSERT_NE(read(s.bytes()), nullptr);
  auto m = music();
  ASSERT_EQ(m.size(), 7u);
  const uint8_t want[] = {ME_NOTEON, ME_KEYPRESSURE, ME_MAINVOLUME, ME_PROGRAM, ME_CHANNEL_PRESSURE, ME_PITCHWHEEL,
                          ME_NOTEOFF};
  for (size_t i = 0; i < m.size(); i++) {
    EXPECT_EQ(m[i].type, want[i]) << i;
    EXPECT_EQ(m[i].channel, 3) << i;
  }
  EXPECT_EQ(m[5].a, 0x01);
  EXPECT_EQ(m[5].b, 0x40);
  EXPECT_EQ(m[6].b, 40);
}

TEST_F(SmfReader, RunningStatusContinuesAcrossAMetaEvent) {
  // delta 0: 90 3C 64; delta 0: meta text; delta 0: 3E 64 (running status)
  Bytes body{0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0x3E, 0x64, 0x00, 0xFF, 0x2F, 0x00};
  ASSERT_NE(read(cat(header(6, 0, 1, 96), track_chunk(body))), nullptr);
  // If the meta event had cleared the running status, the bytes 3E 64 would not have made a second
  // note-on.
  auto on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[1].a, 0x3E);
}

TEST_F(SmfReader, ATrackStartingWithADataByteReadsItAsNoteOffOnChannel0) {
  // After the delta time come 40 10 with no status byte before them. They are taken as key and
  // velocity of a note-off, so the track still gives one event and its end is found.
  Bytes body{0x00, 0x40, 0x10, 0x00, 0xFF, 0x2F, 0x00};
  ASSERT_NE(read(cat(header(6, 0, 1, 96), track_chunk(body))), nullptr);
  auto m = music();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, ME_NOTEOFF);
  EXPECT_EQ(m[0].channel, 0);
  EXPECT_EQ(m[0].a, 0x40);
}

TEST_F(SmfReader, PortMetaEventMovesChannelsToTheNextPort) {
  smfw::Song s;
  s.format = 0;
  // Port 1 adds 16 to the channels after it, so MIDI channels 2 and 3 are first taken as 18 and
  // 19.
  s.add_track().meta(0, 0x21, {1}).note(0, 10, 2, 60, 100).note(0, 10, 3, 60, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), 2u);
  // Channel 18 (port 1, MIDI channel 3) folds onto the free channel 2; 19 onto 3.
  EXPECT_EQ(on[0].channel, 2);
  EXPECT_EQ(on[1].channel, 3);
}

TEST_F(SmfReader, PortMetaEventKeepsSecondPortChannelsWhenFirstPortUsesThem) {
  smfw::Song s;
  s.format = 1;
  s.add_track().note(0, 10, 2, 60, 100);
  // The same port event as in the test before, but here the first track already plays on channel
  // 2. Folding 18 onto it would mix two parts, so 18 stays.
  s.add_track().meta(0, 0x21, {1}).note(0, 10, 2, 62, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].channel, 2);
  EXPECT_EQ(on[1].channel, 18);
}

TEST_F(SmfReader, TempoMetaEventMakesATempoEvent) {
  smfw::Song s = one_note_song();
  s.tracks[0].tempo(0, 250000);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto tempo = of_type(ME_TEMPO);
  ASSERT_EQ(tempo.size(), 1u);
  // The 24 bits of the tempo are spread over three fields: 250000 is 0x03D090, so a is 3, b is
  // 0xD0 and channel is 0x90. The channel field of a tempo event is therefore no channel.
  EXPECT_EQ(tempo[0].a * 65536 + tempo[0].b * 256 + tempo[0].channel, 250000);
  // A quarter of 250000 microseconds is a quarter of a second, half the length the same note has
  // at the default tempo.
  EXPECT_EQ(list_->samples, 11025);
}

TEST_F(SmfReader, Format0ReadsOnlyItsFirstTrackWhateverTheHeaderSays) {
  smfw::Song s;
  s.format = 0;
  s.add_track().note(0, 10, 0, 60, 100);
  s.add_track().note(0, 10, 1, 61, 100);
  s.add_track().note(0, 10, 2, 62, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  EXPECT_EQ(of_type(ME_NOTEON).size(), 1u);
}

TEST_F(SmfReader, Format1TracksPlayTogetherAndFormat2TracksOneAfterAnother) {
  for (int format : {1, 2}) {
    smfw::Song s;
    s.format = format;
    s.add_track().note(0, 480, 0, 60, 100);
    s.add_track().note(0, 480, 1, 62, 100);
    ASSERT_NE(read(s.bytes()), nullptr) << format;
    auto on = of_type(ME_NOTEON);
    ASSERT_EQ(on.size(), 2u);
    // In format 1 both tracks start at tick 0. In format 2 the second waits for the 480 ticks of
    // the first, which are 22050 samples.
    EXPECT_EQ(on[1].time, format == 1 ? 0 : 22050) << format;
  }
}

TEST_F(SmfReader, SmpteDivisionGivesFramesTimesTicks) {
  smfw::Song s = one_note_song();
  s.division = 0xE728;  // -25 frames per second, 40 ticks per frame
  ASSERT_NE(read(s.bytes()), nullptr);
  EXPECT_EQ(find_song_info(engine_song, "test.mid", false)->divisions, 1000);
}

TEST_F(SmfReader, RefusesDivisionsOfZero) {
  CaptureCtl cap;
  // Both come to no ticks at all: a plain 0, and 25 frames of 0 ticks each. Either would leave the
  // reader without a length for a tick.
  for (int division : {0, 0xE700}) {
    smfw::Song s = one_note_song();
    s.division = division;
    EXPECT_EQ(read(s.bytes()), nullptr) << division;
  }
  EXPECT_TRUE(cap.contains("test.mid: MIDI file divisions of 0 can't be played"));
}

TEST_F(SmfReader, SequenceNumberOfLengthZeroReadsNothing) {
  // FF 00 with length 0 is followed directly by the note. A reader that took the usual two bytes
  // of a sequence number would swallow the note's delta time and status and lose it.
  Bytes body{0x00, 0xFF, 0x00, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00};
  ASSERT_NE(read(cat(header(6, 0, 1, 96), track_chunk(body))), nullptr);
  EXPECT_EQ(of_type(ME_NOTEON).size(), 1u);
}

TEST_F(SmfReader, MarkersBecomeEventsInTitleTracksOnly) {
  smfw::Song s;
  s.format = 1;
  // The empty marker makes no event, and neither does "Chorus" in the second track. The one that
  // is left comes back in brackets, as (Verse).
  s.add_track().text(0, 6, "Verse").text(0, 6, "").note(0, 10, 0, 60, 100);
  s.add_track().text(0, 6, "Chorus").note(0, 10, 1, 60, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto markers = of_type(ME_MARKER);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(text_of(markers[0]), "(Verse)");
}

TEST_F(SmfReader, LyricsBecomeEventsInEveryTrack) {
  smfw::Song s;
  s.format = 1;
  s.add_track().note(0, 10, 0, 60, 100);
  s.add_track().text(0, 5, "la").note(0, 10, 1, 60, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto lyrics = of_type(ME_LYRIC);
  ASSERT_EQ(lyrics.size(), 1u);
  EXPECT_EQ(text_of(lyrics[0]), "la");
}

TEST_F(SmfReader, PlainTextBecomesAnEventOnlyWhenTracingTexts) {
  for (int trace : {0, 1}) {
    opt_trace_text_meta_event = trace;
    smfw::Song s;
    s.format = 1;
    s.add_track().note(0, 10, 0, 60, 100);
    s.add_track().text(0, 1, "hello").note(0, 10, 1, 60, 100);
    // A name for each setting, so the second reading does not meet the song info of the first.
    ASSERT_NE(read(s.bytes(), "trace" + std::to_string(trace) + ".mid"), nullptr);
    EXPECT_EQ(of_type(ME_TEXT).size(), size_t(trace)) << trace;
  }
}

TEST_F(SmfReader, KaraokeFileTurnsTrack2TextsIntoLyricsAndBuildsItsTitle) {
  smfw::Song s;
  s.format = 1;
  s.add_track().note(0, 10, 0, 60, 100);
  s.add_track().text(0, 1, "@KMIDI KARAOKE FILE");
  s.add_track().text(0, 1, "@TMy Song").text(0, 1, "@TSinger").text(5, 1, "Hel").text(6, 1, "lo");
  ASSERT_NE(read(s.bytes(), "song.kar"), nullptr);
  auto lyrics = of_type(ME_KARAOKE_LYRIC);
  // The two @T texts count as lyric events too, so "Hel" is the third, at index 2. The mark in
  // track 1 is not among them.
  ASSERT_EQ(lyrics.size(), 4u);
  EXPECT_EQ(text_of(lyrics[2]), "Hel");
  SongInfo* info = find_song_info(engine_song, "song.kar", false);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->karaoke_name, nullptr);
  // The @T texts are joined in order with one space. With no sequence name in the file, the joined
  // text is also the title.
  EXPECT_STREQ(info->karaoke_name, "My Song Singer");
  EXPECT_STREQ(choose_title(info), "My Song Singer");
}

TEST_F(SmfReader, TrackNameOfTrack0BecomesTheSequenceName) {
  smfw::Song s;
  s.format = 1;
  // Runs of blanks shrink to one space and those at the ends go; a tab counts as a blank. "Piano"
  // in the next track does not replace the name.
  s.add_track().text(0, 3, "  My   Song ").text(0, 1, "first\tline");
  s.add_track().text(0, 3, "Piano").note(0, 10, 0, 60, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  SongInfo* info = find_song_info(engine_song, "test.mid", false);
  EXPECT_STREQ(info->sequence_name, "My Song");
  EXPECT_STREQ(info->first_text_line, "first line");
  EXPECT_STREQ(choose_title(info), "My Song");
}

TEST_F(SmfReader, MacBinaryHeaderIsSkipped) {
  // A block of 128 zero bytes is enough to be taken for such a header. The next test has 200 bytes
  // with one of them set, and those are refused.
  Bytes mac(128, 0);
  ASSERT_NE(read(cat(mac, one_note_song().bytes())), nullptr);
  EXPECT_EQ(list_->samples, 22050);
}

TEST_F(SmfReader, RefusesWhatIsNoMidiFile) {
  CaptureCtl cap;
  Bytes one_zero(200, 0);
  one_zero[1] = 'x';
  struct Case {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{'R', 'I', 'F'}, "test.mid: Not a MIDI file!"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "test.mid: Not a MIDI file!"},
      {one_zero, "test.mid: Not a MIDI file!"},
      {header(6, 3, 1, 96), "test.mid: Unknown MIDI file format 3"},
      {{'M', 'T', 'h', 'd', 0, 0}, "test.mid: Not a MIDI file!"},
  };
  for (const Case& c : cases) {
    // Three cases expect the same message, so the ones already captured are dropped; an earlier
    // case could otherwise answer for a later one.
    cap.messages.clear();
    EXPECT_EQ(read(c.bytes), nullptr);
    EXPECT_TRUE(cap.contains(c.message)) << c.message << "\n" << cap.all();
  }
}

TEST_F(SmfReader, DamagedFilesPlayWhatWasReadAndFailWhenNothingWas) {
  CaptureCtl cap;
  const Bytes good = smfw::Song(one_note_song()).bytes();
  // The delta 83 60 is 3 * 128 + 96 = 480 ticks, and 3C 00 is a note-on with velocity 0 under
  // running status. That makes two events, the count expected for this body below.
  Bytes no_eot_body{0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x3C, 0x00};  // ends after the note
  // The second delta still has its continuation bit set in the fourth byte, so reading stops there
  // and the first note-on is all that is kept.
  Bytes long_delta{0x00, 0x90, 0x3C, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x3C, 0x00};
  // The lyric announces 0x7F = 127 bytes and has one.
  Bytes short_text{0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x05, 0x7F, 'a'};
  const Bytes eot{0x00, 0xFF, 0x2F, 0x00};
  Bytes junk = good;
  for (int i = 0; i < 100; i++) junk.push_back(uint8_t(i * 37));
  struct Case {
    const char* what;
    Bytes bytes;
    // Counts note-ons and note-offs together, so one complete note is 2.
    int notes;            // -1: the song fails
    const char* message;  // null: none expected
  } cases[] = {
      {"track without end of track: its chunk ends it", cat(header(6, 0, 1, 96), track_chunk(no_eot_body)), 2,
       nullptr},
      {"fourth continuation byte", cat(header(6, 0, 1, 96), track_chunk(long_delta)), 1,
       "test.mid: Illigal Variable-length quantity format."},
      {"text cut short", cat(header(6, 0, 1, 96), track_chunk(short_text)), 1,
       "Warning: test.mid: Too shorten midi file."},
      {"chunk length past the end", cat(header(6, 0, 1, 96), track_chunk(no_eot_body, 0x7FFFFFFF)), 2,
       "Warning: test.mid: Too shorten midi file."},
      {"junk after the last track", junk, 2, nullptr},
      {"second track missing", cat(header(6, 1, 2, 96), track_chunk(cat(no_eot_body, eot))), 2,
       "Warning: test.mid: only 1 of 2 tracks could be read."},
      {"no track at all", header(6, 1, 2, 96), -1, "test.mid: Can't read track header."},
      {"wrong chunk", cat(header(6, 1, 1, 96), Bytes{0x01, 'T', 'r', 'k', 0, 0, 0, 0}), -1,
       "test.mid: Corrupt MIDI file."},
      {"65535 empty tracks announced", cat(header(6, 1, 65535, 96), track_chunk(eot)), -1,
       "test.mid: Can't read track header."},
  };
  for (const Case& c : cases) {
    cap.messages.clear();
    MidiEventList* list = read(c.bytes);
    // Two outcomes: null with the closing message when no event came out of the file, or a list
    // with the events before the damage. The case's own message is looked for in both.
    if (c.notes < 0) {
      EXPECT_EQ(list, nullptr) << c.what;
      EXPECT_TRUE(cap.contains("test.mid: Nothing of the song could be read.")) << c.what << "\n" << cap.all();
    } else {
      ASSERT_NE(list, nullptr) << c.what;
      EXPECT_EQ(of_type(ME_NOTEON).size() + of_type(ME_NOTEOFF).size(), size_t(c.notes)) << c.what;
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.contains(c.message)) << c.what << "\n" << cap.all();
    }
  }
}

TEST_F(SmfReader, CutAnywhereFailsOnlyWhenNoEventWasRead) {
  CaptureCtl cap;
  smfw::Song s;
  s.format = 1;
  s.add_track().text(0, 3, "Name").tempo(0, 400000).sysex(0, {0x41, 0x10, 0x42, 0x12, 0xF7});
  s.add_track().note(0, 100, 0, 60, 100).control(10, 0, 7, 100).pitch_bend(20, 0, 100).text(30, 5, "lyric");
  const Bytes full = s.bytes();
  // Offset of the second track's chunk, after the 14 bytes of the file header and the whole first
  // chunk.
  const size_t second_track = 14 + s.tracks[0].chunk().size();
  for (size_t n = 0; n < full.size(); n++) {
    Bytes cut(full.begin(), full.begin() + n);
    MidiEventList* list = read(cut);
    // From the whole first note of the second track on, something plays.
    if (n >= second_track + 8 + 4) {
      EXPECT_NE(list, nullptr) << n;
    }
    if (list != nullptr) {
      // A list from a cut file keeps the rules of a complete one: times do not go back, and the
      // last event is the end of the song.
      for (int i = 1; i < list->count; i++) EXPECT_GE(list->events[i].time, list->events[i - 1].time);
      EXPECT_EQ(list->events[list->count - 1].type, ME_EOT);
    }
  }
  EXPECT_NE(read(full), nullptr);
}

TEST_F(SmfReader, HeaderLengthsOtherThanSixAreTolerated) {
  CaptureCtl cap;
  Bytes song = one_note_song().bytes();
  Bytes track(song.begin() + 14, song.end());
  Bytes long_header = header(1000, 0, 1, 480);
  // The extra bytes are really there, so the track begins where the announced length says, at 8 +
  // 1000.
  long_header.resize(8 + 1000, 0);
  ASSERT_NE(read(cat(long_header, track)), nullptr);
  EXPECT_EQ(list_->samples, 22050);
  EXPECT_TRUE(cap.contains("test.mid: MIDI file header size 1000 bytes"));
  // Here the length says 0 although the six bytes of fields follow. The song must read the same,
  // which it could not if the track were looked for right after the length.
  ASSERT_NE(read(cat(header(0, 0, 1, 480), track)), nullptr);
  EXPECT_EQ(list_->samples, 22050);
}

// 44100 Hz, 120 beats a minute, 480 divisions: a quarter is 22050 samples.
TEST_F(SmfReader, ChunkLengthsEndTracksAndSkipUnknownChunks) {
  CaptureCtl cap;
  smfw::Song pad;  // padding after End of Track that looks like a note
  pad.add_track().note(0, 480, 0, 60, 100).padding({0x00, 0x90, 0x40, 0x64, 0x00, 0x80, 0x40, 0x00});
  pad.add_track().note(480, 480, 1, 62, 100);
  smfw::Song empty;  // a zero-length first track
  empty.add_track();
  empty.add_track().note(480, 480, 1, 62, 100);
  Bytes empty_bytes = empty.bytes();
  // The first chunk starts at 14 and its body at 22; the four bytes there are its End of Track.
  // With them gone, the low byte of its length, at 21, must become 0 to match.
  empty_bytes.erase(empty_bytes.begin() + 22, empty_bytes.begin() + 26);  // the first chunk's End of Track
  empty_bytes[21] = 0;
  smfw::Song no_eot;  // the first track without End of Track
  no_eot.add_track().note(0, 480, 0, 60, 100).no_end_of_track();
  no_eot.add_track().note(480, 480, 1, 62, 100);
  const Bytes song = smfw::Song(pad).bytes();
  // The body looks like a note-on for key 0x41 followed by the start of a meta event. If it were
  // read as track data instead of skipped by its length, key 65 would turn up among the keys.
  const Bytes junk_chunk{'J', 'u', 'n', 'k', 0, 0, 0, 6, 0x00, 0x90, 0x41, 0x64, 0x00, 0xFF};
  Bytes unknown(song.begin(), song.begin() + 14);
  unknown = cat(cat(unknown, junk_chunk), Bytes(song.begin() + 14, song.end()));
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<int> keys;  // the notes that sound, in order
    int second_at;          // samples of the note of the second track
  } cases[] = {
      {"padding after End of Track", song, {60, 62}, 22050},
      {"zero-length track", empty_bytes, {62}, 0},  // leading silence is skipped
      {"no End of Track", no_eot.bytes(), {60, 62}, 22050},
      {"unknown chunk before the tracks", unknown, {60, 62}, 22050},
  };
  for (const Case& c : cases) {
    ASSERT_NE(read(c.bytes), nullptr) << c.what << "\n" << cap.all();
    auto on = of_type(ME_NOTEON);
    std::vector<int> keys;
    for (auto& e : on) keys.push_back(e.a);
    EXPECT_EQ(keys, c.keys) << c.what;
    if (!on.empty()) {
      EXPECT_EQ(on.back().time, c.second_at) << c.what;
    }
  }
}

TEST_F(SmfReader, TimeCodeDivisionsTimeFromFramesAndIgnoreTempo) {
  struct Case {
    int division;
    int frames_per_second_x100;
  } cases[] = {{0xE728, 2500}, {0xE850, 2400}, {0xE264, 3000}, {0xE302, 2997}};
  for (const Case& c : cases) {
    smfw::Song s;
    s.format = 0;
    s.division = c.division;
    // The high byte is a negative count of frames: 0xE7 is -25 and gives 25. The low byte is the
    // ticks in a frame.
    const int tpf = c.division & 0xFF, frames = -int8_t(c.division >> 8);
    // Notes one second of frames apart, with tempo changes that must not count.
    const uint32_t second = uint32_t(frames * tpf);
    // The first tempo would halve the times and the second, halfway, would double them, if time
    // code songs took tempo into account.
    s.add_track().tempo(0, 250000).note(0, 10, 0, 60, 100).tempo(second / 2, 1000000).note(second, 10, 0, 62, 100);
    ASSERT_NE(read(s.bytes()), nullptr) << c.division;
    auto on = of_type(ME_NOTEON);
    ASSERT_EQ(on.size(), 2u);
    const double seconds = double(on[1].time - on[0].time) / 44100;
    // 0xE302 counts 29 frames but runs at 29.97 a second, so its notes are 29 / 29.97 = 0.9676 s
    // apart, not 1 s. The tolerance of half a millisecond is about 22 samples, fine enough to tell
    // the two rates apart.
    EXPECT_NEAR(seconds, frames * 100.0 / c.frames_per_second_x100, 0.0005) << c.division;
  }
}

TEST_F(SmfReader, SystemCommonMessagesKeepTheirDataBytes) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  for (int i = 0; i < 4; i++) t.note(uint32_t(i * 480), 480, 0, 60 + i, 100);
  // Between the notes, each before a note-on as a sequencer writes them.
  t.raw(480, {0xF1, 0x31}).raw(960, {0xF2, 0x10, 0x20}).raw(1440, {0xF3, 0x05}).raw(1440, {0xF6}).raw(1440, {0xF4});
  ASSERT_NE(read(s.bytes()), nullptr);
  auto on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(on[size_t(i)].a, 60 + i);
    EXPECT_EQ(on[size_t(i)].time, i * 22050);
  }
}

TEST_F(SmfReader, SongsLastUntilTheirLastEndOfTrack) {
  smfw::Song s;
  s.add_track().tempo(0, 500000).end_at(480 * 4);  // the conductor track ends after 4 quarters
  s.add_track().note(0, 480, 0, 60, 100).end_at(480 * 10);  // 9 quarters of rest after the note
  ASSERT_NE(read(s.bytes()), nullptr);
  // The later of the two ends counts, 10 quarters, although the last note stops after one.
  EXPECT_EQ(list_->samples, 10 * 22050);
  EXPECT_EQ(list_->events[list_->count - 1].time, 10 * 22050);
}

TEST_F(SmfReader, Format2TracksStartAtTheEndOfTrackBeforeThem) {
  smfw::Song s;
  s.format = 2;
  // The End of Track, not the last note-off, decides where the next track starts. The first track
  // ends after 3 quarters and the second 2 quarters later, so the notes start at 0, 3 and 5
  // quarters.
  s.add_track().note(0, 480, 0, 60, 100).end_at(480 * 3);
  s.add_track().note(0, 480, 0, 62, 100).end_at(480 * 2);
  s.add_track().note(0, 480, 0, 64, 100);
  ASSERT_NE(read(s.bytes()), nullptr);
  auto on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[1].time, 3 * 22050);
  EXPECT_EQ(on[2].time, 5 * 22050);
}

TEST_F(SmfReader, KaraokeByExtensionOrByAtTextsInTheWordsTrack) {
  struct Case {
    const char* name;
    const char* first_word_text;
  } cases[] = {{"song.kar", "Hel"}, {"SONG.KAR", "Hel"}, {"song.mid", "@LENGL"}};
  // The extension counts in either case. The .mid name says nothing, so there the text starting
  // with "@" has to mark the song as karaoke.
  for (const Case& c : cases) {
    smfw::Song s;
    s.add_track().note(0, 10, 0, 60, 100);
    s.add_track().text(0, 3, "Words");
    s.add_track().text(0, 1, c.first_word_text).text(0, 1, "@TMy Song").text(5, 1, "\\lo").text(6, 1, "ve");
    ASSERT_NE(read(s.bytes(), c.name), nullptr) << c.name;
    auto lyrics = of_type(ME_KARAOKE_LYRIC);
    // Again the @ texts are counted: the first text, the title, "\\lo" and "ve" make four in the
    // third track.
    ASSERT_EQ(lyrics.size(), 4u) << c.name;
    EXPECT_EQ(text_of(lyrics[3]), "ve") << c.name;
    SongInfo* info = find_song_info(engine_song, c.name, false);
    ASSERT_NE(info->karaoke_name, nullptr) << c.name;
    EXPECT_STREQ(info->karaoke_name, "My Song") << c.name;
  }
  {
    // A .kar file without the mark may keep its words in track 1, before the
    // music (the corpus karaoke file does); texts of the tracks after it stay texts.
    smfw::Song s;
    s.add_track().text(0, 3, "Title");
    s.add_track().text(0, 3, "Lyrics").text(0, 1, "@TMy Song").text(5, 1, "\\lo").text(6, 1, "ve");
    s.add_track().text(0, 1, "a text").note(0, 10, 0, 60, 100);
    ASSERT_NE(read(s.bytes(), "words1.kar"), nullptr);
    auto lyrics = of_type(ME_KARAOKE_LYRIC);
    // The title text, "\\lo" and "ve". A fourth would mean that "a text" from the following track
    // was taken for words as well.
    ASSERT_EQ(lyrics.size(), 3u);
    EXPECT_EQ(text_of(lyrics[1]), "\\lo");
    EXPECT_EQ(text_of(lyrics[2]), "ve");
  }
  {
    // With the mark in track 1 the words stay in track 2.
    smfw::Song s;
    s.add_track().note(0, 10, 0, 60, 100);
    s.add_track().text(0, 1, "@KMIDI KARAOKE FILE").text(0, 1, "@V0100");
    s.add_track().text(0, 1, "@TMy Song").text(5, 1, "lo");
    ASSERT_NE(read(s.bytes(), "marked.kar"), nullptr);
    auto lyrics = of_type(ME_KARAOKE_LYRIC);
    // The title text and "lo" from track 2. The two texts beside the mark in track 1 make no lyric
    // events.
    ASSERT_EQ(lyrics.size(), 2u);
    EXPECT_EQ(text_of(lyrics[1]), "lo");
  }
  smfw::Song plain;  // plain texts in the second track of a .mid file stay texts
  plain.add_track().note(0, 10, 0, 60, 100);
  // An empty track in the middle puts the texts in the third track, where karaoke words are
  // expected, so only the missing "@" keeps them from becoming lyrics.
  plain.add_track();
  plain.add_track().text(0, 1, "just a text").text(5, 1, "another");
  ASSERT_NE(read(plain.bytes(), "plain.mid"), nullptr);
  EXPECT_TRUE(of_type(ME_KARAOKE_LYRIC).empty());
}

TEST_F(SmfReader, TitlesAreReadInTheCodeTheyWereWrittenIn) {
  // The converter must be in place before the songs are read, since the names are converted during
  // reading.
  install_text_converter();
  reset_output_text_code_cache();  // -t auto, the default
  // The reader is not told which code a title uses. The byte 0x93 opens both the Windows-1252 and
  // the Shift-JIS title, so the first byte can't settle it. The expected names are the same titles
  // in UTF-8.
  const struct {
    const char* code;
    const char* bytes;
    const char* utf8;
  } cases[] = {
      {"Latin-1", "Sp\xe5r 1", "Sp\xc3\xa5r 1"},
      {"Windows-1252", "\x93Sp\xe5r\x94 \x96 1", "\xe2\x80\x9cSp\xc3\xa5r\xe2\x80\x9d \xe2\x80\x93 1"},
      {"UTF-8", "Sp\xc3\xa5r 1", "Sp\xc3\xa5r 1"},
      {"Shift-JIS", "\x93\xfa\x96\x7b\x82\xcc\x89\xcc", "\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe6\xad\x8c"},
  };
  for (const auto& c : cases) {
    smfw::Song s;
    s.format = 0;
    s.add_track().text(0, 3, c.bytes).note(0, 10, 0, 60, 100);
    const std::string name = std::string(c.code) + ".mid";
    ASSERT_NE(read(s.bytes(), name), nullptr) << c.code;
    SongInfo* info = find_song_info(engine_song, name.c_str(), false);
    ASSERT_NE(info->sequence_name, nullptr) << c.code;
    EXPECT_STREQ(info->sequence_name, c.utf8) << c.code;
  }
}

// Each byte gives seven bits and its top bit says that another follows: 81 00 is 1 * 128 + 0. Four
// bytes reach 2^28 - 1 = 268435455. Failures are negative, so they can't be mistaken for a length:
// -2 when the fourth byte still asks for more, -1 when the input ends first.
TEST(ReadVarLen, ReadsUpToFourBytes) {
  struct Case {
    Bytes bytes;
    int32_t value;
  } cases[] = {{{0x00}, 0},
               {{0x7F}, 127},
               {{0x81, 0x00}, 128},
               {{0xFF, 0xFF, 0xFF, 0x7F}, 268435455},
               {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -2},
               {{0x81}, -1},
               {{}, -1}};
  CaptureCtl cap;
  for (const Case& c : cases) {
    InputFile* f = open_input_memory(c.bytes.data(), long(c.bytes.size()), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_var_len(f), c.value);
    close_input_file(f);
  }
}

TEST(TextHelpers, NormalizeSpacesCollapsesAndTrims) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  My   Song ", "My Song"}, {"a\tb\r\nc", "a b c"}, {"   ", ""}, {"", ""}, {"x", "x"}};
  for (const Case& c : cases) {
    // The function takes a writable buffer, so each literal is copied first.
    std::string buf = c.in;
    EXPECT_STREQ(normalize_spaces(buf.data()), c.out) << c.in;
  }
}

TEST(TextHelpers, AppendWithSpaceJoinsWithOneSpace) {
  // Starting from null makes a new string. Each call hands the old pointer in and takes the result
  // back, so the old one must not be used again, and the last is released with free. The empty
  // text adds no second space.
  char* s = append_with_space(nullptr, "My Song");
  s = append_with_space(s, "");
  s = append_with_space(s, "Singer");
  EXPECT_STREQ(s, "My Song Singer");
  std::free(s);
}

TEST(ChooseTitle, PrefersSequenceThenKaraokeThenFirstText) {
  SongInfo info{};
  info.format = 1;
  char seq[] = "Seq", kar[] = "Kar", first[] = "First", blank[] = "   ";
  info.first_text_line = first;
  EXPECT_STREQ(choose_title(&info), "First");
  info.karaoke_name = kar;
  EXPECT_STREQ(choose_title(&info), "Kar");
  info.sequence_name = seq;
  EXPECT_STREQ(choose_title(&info), "Seq");
  info.sequence_name = blank;
  // A sequence name of blanks gives no title at all. It does not fall back to "Kar" or "First",
  // though both are still set.
  EXPECT_EQ(choose_title(&info), nullptr);
  info.sequence_name = seq;
  info.format = 2;
  // Format 2 has no title even with a good sequence name, which is put back first so that the
  // format alone makes the difference.
  EXPECT_EQ(choose_title(&info), nullptr);
}

TEST(SongTitle, ScansTheFileForItsTrackName) {
  SongEnvironment env;
  smfw::Song s;
  s.format = 1;
  s.add_track().text(0, 3, "  My   Song ");
  s.add_track().note(0, 10, 0, 60, 100);
  const std::string path = testing::TempDir() + "title_scan.mid";
  ASSERT_TRUE(s.write(path));
  // The title comes from a file on disk, without reading the song first. The scan also leaves a
  // song info with the format and header size, checked below.
  EXPECT_STREQ(get_song_title(engine_song, path.c_str()), "My Song");
  SongInfo* info = find_song_info(engine_song, path.c_str(), false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->format, 1);
  EXPECT_EQ(info->header_size, 14);
  std::remove(path.c_str());
}

TEST(SongTitle, FindsTheKaraokeTitleInA3TrackFile) {
  SongEnvironment env;
  smfw::Song s;
  s.format = 1;
  s.add_track().text(0, 2, "(c) someone");
  s.add_track().text(0, 1, "@KMIDI KARAOKE FILE");
  s.add_track().text(0, 1, "@TMy Song").text(0, 1, "@TSinger").text(0, 1, "\\Hel").text(0, 1, "@TNot this");
  const std::string path = testing::TempDir() + "title_scan.kar";
  ASSERT_TRUE(s.write(path));
  EXPECT_STREQ(get_song_title(engine_song, path.c_str()), "My Song Singer");
  std::remove(path.c_str());
}

namespace {

// The hooks are plain function pointers and can't carry state, so what they record lives here. The
// test clears both before each reading.
std::vector<std::pair<int, int>> applied;
int wrd_calls = 0;

void record_apply(WrdTracer*, int code, int value) { applied.push_back({code, value}); }

// Stands in for the WRD script: an argument (code 56) and an image display (22).
int fake_wrd_script(SongRecord& song, const char*) {
  wrd_calls++;
  collector_add(song.collector, MidiEvent{0, ME_WRD, 56, 7, 0});
  collector_add(song.collector, MidiEvent{0, ME_WRD, 22, 9, 0});
  return 0;
}

}  // namespace

TEST(SongReader, ReadsTheWrdScriptOnlyWithATracerAndPreloadsImages) {
  SongEnvironment env;
  WrdTracer tracer{"test tracer", 'x', 0, nullptr, record_apply, nullptr, nullptr, nullptr};
  WrdTracer none{"No WRD trace", '-', 0, nullptr, record_apply, nullptr, nullptr, nullptr};
  WrdTracer* previous = wrdt;
  wrd_script_reader = fake_wrd_script;
  // First the tracer that stands for no tracing, whose id is '-', then a real one. Only wrdt
  // differs between the two readings; the script hook is the same.
  for (WrdTracer* t : {&none, &tracer}) {
    wrdt = t;
    applied.clear();
    wrd_calls = 0;
    MidiEventList* list = read_song_bytes(one_note_song().bytes(), std::string("wrd") + t->id_character + ".mid");
    ASSERT_NE(list, nullptr);
    free_event_list(list);
    if (t == &none) {
      EXPECT_EQ(wrd_calls, 0);
      EXPECT_TRUE(applied.empty());
    } else {
      EXPECT_EQ(wrd_calls, 1);
      // The image display is passed on ahead of playing as code 60, with the 7 of the argument
      // event before it and not with its own 9. The argument event by itself causes no call.
      EXPECT_EQ(applied, (std::vector<std::pair<int, int>>{{60, 7}}));
    }
  }
  // Both hooks are global and outlive the environment, so later tests would otherwise read the
  // fake script.
  wrd_script_reader = nullptr;
  wrdt = previous;
}

TEST(SongReader, KnowsTheKindOfTheSongItRead) {
  SongEnvironment env;
  MidiEventList* list = read_song_bytes(one_note_song().bytes(), "figures.mid");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->samples, 22050);
  // Asked after the reading, which sets the kind of the current song.
  EXPECT_EQ(current_song_kind(engine_song), SONG_KIND_SMF);
  free_event_list(list);
}

TEST_F(SmfReader, ManyTracksMergeInTimeOrderWithoutWalkingTheListForEachTrack) {
  // 65,535 one-note tracks (the most a header can name), each starting on
  // a later tick than the one before, and the last going back to tick 0.
  smfw::Song song;
  song.division = 96;
  const int kTracks = 65535;
  for (int t = 0; t < kTracks; t++) {
    smfw::Track& track = song.add_track();
    // Each track but the last starts after everything merged so far, which rewards keeping the
    // place in the list. The last goes back to the start and shows that the kept place is not
    // trusted blindly.
    const uint32_t tick = t == kTracks - 1 ? 0u : static_cast<uint32_t>(t);
    track.note(tick, 1, t % 16 == 9 ? 0 : t % 16, 60, 100);
  }
  const long steps_before = collector_walk_steps(engine_song.collector);
  ASSERT_NE(read(song.bytes()), nullptr);
  const long steps = collector_walk_steps(engine_song.collector) - steps_before;
  // Two events a track and four steps an event allow 524,280 steps. Going through the list from
  // the start for each track would take billions.
  EXPECT_LT(steps, 4L * 2 * kTracks) << "merging walked the list once per track";
  // Same order as a plain merge: by time, ties in track order.
  const std::vector<MidiEvent> on = of_type(ME_NOTEON);
  ASSERT_EQ(on.size(), static_cast<size_t>(kTracks));
  for (size_t i = 1; i < on.size(); i++) ASSERT_LE(on[i - 1].time, on[i].time) << i;
  EXPECT_EQ(on[0].channel, 0);
  // The last track has number 65534, and 65534 % 16 is 14. The note of track 1 sits at tick 1, so
  // channel 14 comes before it.
  EXPECT_EQ(on[1].channel, (kTracks - 1) % 16) << "the last track's tick-0 note comes right after track 0's";
}

TEST_F(SmfReader, AMegabyteLyricIsKeptAtTheStoredLengthAndTheSongStillReads) {
  smfw::Song song;
  song.format = 0;
  song.division = 96;
  smfw::Track& t = song.add_track();
  // 1,048,576 characters, of which the first 8191 are kept. The rest must still be passed over in
  // the file, or the marker and the note behind it would be read from the middle of the text.
  t.text(0, 5, std::string(1 << 20, 'l'));
  t.text(0, 6, std::string(300000, 'm'));
  t.note(0, 96, 0, 60, 100);
  ASSERT_NE(read(song.bytes()), nullptr);
  const std::vector<MidiEvent> lyrics = of_type(ME_LYRIC);
  ASSERT_EQ(lyrics.size(), 1u);
  EXPECT_EQ(text_of(lyrics[0]), std::string(8191, 'l'));
  const std::vector<MidiEvent> markers = of_type(ME_MARKER);
  ASSERT_EQ(markers.size(), 1u);
  // The brackets come on top of the limit, so this text is 8193 characters long.
  EXPECT_EQ(text_of(markers[0]), "(" + std::string(8191, 'm') + ")") << "brackets around the kept text";
  EXPECT_EQ(of_type(ME_NOTEON).size(), 1u) << "the events after the long texts are read";
}
