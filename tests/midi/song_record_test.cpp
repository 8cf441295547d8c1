#include "midi/song_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "core/memory.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/instrument_marks.h"
#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "streams/input_file.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/mod_writer.h"
#include "tests/support/rcp_writer.h"
#include "tests/support/song_fixture.h"
#include "tools/smf_writer.h"

using testing_support::SongEnvironment;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kGsReset{0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
const Bytes kXgOn{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

// A GS song with a title, lyrics and notes over two bars.
Bytes song_a() {
  smfw::Song s;
  s.format = 0;
  s.division = 480;
  auto& t = s.add_track();
  t.sysex(0, kGsReset);
  t.text(0, 3, "Song A");
  t.text(0, 5, "first words");
  t.program(10, 0, 5).note(20, 400, 0, 60, 100);
  t.text(960, 5, "second words");
  t.note(960, 400, 0, 64, 90);
  return s.bytes();
}

// Everything a reader writes into its record, taken after the read.
struct RecordState {
  const SongInfo* current;
  std::string file_name, sequence_name;
  int32_t divisions, total_samples;
  int16_t format, track_count;
  uint8_t manufacturer_id;
  int song_kind;
  int mode;
  ChannelSet drum_channels;
  std::vector<std::string> texts;
  std::vector<std::string> known_files;
  const EventNode* head;
  int32_t count;

  bool operator==(const RecordState&) const = default;
};

RecordState state_of(const SongRecord& song) {
  RecordState s{};
  s.current = song.current_song_info;
  if (const SongInfo* i = song.current_song_info; i != nullptr) {
    s.file_name = i->file_name;
    s.sequence_name = i->sequence_name != nullptr ? i->sequence_name : "";
    s.divisions = i->divisions;
    s.total_samples = i->total_samples;
    s.format = i->format;
    s.track_count = i->track_count;
    s.manufacturer_id = i->manufacturer_id;
    s.song_kind = i->song_kind;
  }
  s.mode = song.midi_system_mode;
  s.drum_channels = song.drum_channels;
  for (int k = 0; k < song_text_count(song.collector); k++) {
    const char* t = event_text(song.collector, k);
    s.texts.push_back(t != nullptr ? t : "(none)");
  }
  for (const SongInfo* i = song.song_infos; i != nullptr; i = i->next) s.known_files.push_back(i->file_name);
  s.head = song.collector.head;
  s.count = song.collector.count;
  return s;
}

MidiEventList* read_into(SongRecord& song, const Bytes& bytes, const char* name) {
  last_opened_name[0] = '\0';
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 2);
  if (f == nullptr) return nullptr;
  MidiEventList* list = read_song(song, f, name);
  close_input_file(f);
  return list;
}

std::vector<MidiEvent> events_of(const MidiEventList* list) {
  return std::vector<MidiEvent>(list->events, list->events + list->count);
}

bool same_events(const std::vector<MidiEvent>& x, const std::vector<MidiEvent>& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); i++)
    if (x[i].time != y[i].time || x[i].type != y[i].type || x[i].channel != y[i].channel || x[i].a != y[i].a ||
        x[i].b != y[i].b)
      return false;
  return true;
}

struct OtherSong {
  const char* name;
  Bytes bytes;
  int mode;  // the system mode the song sets in its own record
  int drum_channel;  // a channel the song makes a drum part, -1 none
};

std::vector<OtherSong> other_songs() {
  smfw::Song xg;
  xg.format = 1;
  xg.division = 96;
  xg.add_track().sysex(0, kXgOn).text(0, 3, "Song B");
  xg.add_track().text(0, 1, "a text").control(0, 1, 0, 127).program(0, 1, 3).note(0, 48, 1, 40, 100).note(96, 48, 1,
                                                                                                          41, 100);
  smfw::Song gm;
  gm.format = 0;
  gm.add_track().sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}).text(0, 6, "a marker").note(0, 480, 2, 70, 100);
  testing_support::RcpSong rcp;
  testing_support::RcpTrack track;
  track.records = {testing_support::rcp_note(60, 48, 40), testing_support::rcp_note(62, 48, 40)};
  rcp.tracks = {track};
  rcp.title = "Song C";
  return {{"b.mid", xg.bytes(), SYSTEM_MODE_XG, 1},
          {"gm.mid", gm.bytes(), SYSTEM_MODE_GM, -1},
          {"c.rcp", testing_support::write_rcp(rcp), SYSTEM_MODE_NONE, -1}};
}

// What the banks hold of a song: every slot's instrument (or mark) and the
// song stamp it carries, and the special-patch slots with their samples.
struct BankState {
  std::vector<const Instrument*> instruments;
  std::vector<uint32_t> stamps;
  std::vector<const SpecialPatch*> patches;
  std::vector<std::string> labels;
  std::vector<const int16_t*> pcm;
  std::vector<int32_t> lengths;

  bool operator==(const BankState&) const = default;
};

BankState banks_state() {
  BankState s;
  for (ToneBank* const* banks : {instrument_banks.tonebank, instrument_banks.drumset})
    for (int b = 0; b < kBankCount; b++)
      if (banks[b] != nullptr)
        for (const ToneBankElement& slot : banks[b]->slots) {
          s.instruments.push_back(slot.loaded_instrument);
          s.stamps.push_back(slot.last_song);
        }
  for (const SpecialPatch* sp : instrument_banks.special_patch) {
    s.patches.push_back(sp);
    if (sp == nullptr) continue;
    s.labels.push_back(sp->label != nullptr ? sp->label : "");
    s.pcm.push_back(sp->sample_list[0].pcm);
    s.lengths.push_back(sp->sample_list[0].length);
  }
  return s;
}

// A module of `count` samples of `frames` frames, each note of channel c
// playing sample c + 1.
Bytes module_bytes(int count, int frames, const std::string& name) {
  testing_support::ModWriter m;
  for (int i = 0; i < count; i++) {
    m.samples[i].name = name + std::to_string(i + 1);
    m.samples[i].data = testing_support::sine_sample(frames, 16);
    m.samples[i].loop_length = frames;
  }
  for (int c = 0; c < 4 && c < count; c++) m.cell(0, c * 4, c, c + 1, 428);
  return m.bytes();
}

std::set<std::tuple<int, int, int>> slots_of(const SongInstruments& needs) {
  std::set<std::tuple<int, int, int>> out;
  for (const MarkedUse& u : needs.uses) out.insert({u.is_drum, u.bank, u.number});
  return out;
}

}  // namespace

// A module loaded in the engine keeps its samples and marks while other songs,
// a module among them, are read into records of their own: what those need
// of the banks stays in their records until they are installed to play.
TEST(SongRecord, AnotherSongsSlotsAndModuleSamplesStayInItsOwnRecord) {
  SongEnvironment env;
  testing_support::CaptureCtl quiet(0);
  MidiEventList* a = testing_support::read_song_bytes(module_bytes(3, 64, "a"), "a.mod");
  ASSERT_NE(a, nullptr);
  // The engine's module is in the banks, its samples in slots 1..3.
  ASSERT_NE(instrument_banks.special_patch[3], nullptr);
  EXPECT_EQ(instrument_banks.special_patch[4], nullptr);
  EXPECT_STREQ(instrument_banks.special_patch[2]->label, "a2");
  EXPECT_TRUE(engine_song.instruments.module_samples.empty());
  const auto engine_tone_marks = env.tone_marks(), engine_drum_marks = env.drum_marks();
  EXPECT_EQ(engine_tone_marks, (std::set<std::pair<int, int>>{{0, 0}}));
  const BankState before = banks_state();
  const auto engine_slots = slots_of(engine_song.instruments);
  const RecordState engine_record = state_of(engine_song);
  const std::vector<MidiEvent> a_events = events_of(a);

  // Another module, of more and longer samples, into a record of its own.
  SongRecord other_module;
  MidiEventList* b = read_into(other_module, module_bytes(5, 96, "b"), "b.mod");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(other_module.instruments.module_samples.size(), 5u);
  for (const ModuleSample& ms : other_module.instruments.module_samples) {
    EXPECT_EQ(ms.length, 96 * 4096) << ms.slot;
    EXPECT_EQ(std::string(ms.label), "b" + std::to_string(ms.slot));
  }
  EXPECT_TRUE(banks_state() == before);

  // A song sounding a program and a drum the module does not.
  smfw::Song gm;
  gm.format = 0;
  gm.add_track().program(0, 0, 12).note(0, 240, 0, 60, 100).note(0, 240, 9, 38, 100);
  SongRecord other_smf;
  MidiEventList* c = read_into(other_smf, gm.bytes(), "c.mid");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(slots_of(other_smf.instruments), (std::set<std::tuple<int, int, int>>{{0, 0, 12}, {1, 0, 38}}));
  EXPECT_TRUE(other_smf.instruments.module_samples.empty());

  EXPECT_TRUE(banks_state() == before);
  EXPECT_EQ(env.tone_marks(), engine_tone_marks);
  EXPECT_EQ(env.drum_marks(), engine_drum_marks);
  EXPECT_EQ(slots_of(engine_song.instruments), engine_slots);
  EXPECT_TRUE(state_of(engine_song) == engine_record);
  EXPECT_TRUE(same_events(events_of(a), a_events));

  // Installed to play, a record's needs reach the banks: the check above sees them.
  install_song_instruments(other_smf.instruments, instrument_banks);
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{0, 38}}));
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 0}, {0, 12}}));
  install_song_instruments(other_module.instruments, instrument_banks);
  ASSERT_NE(instrument_banks.special_patch[5], nullptr);
  EXPECT_STREQ(instrument_banks.special_patch[2]->label, "b2");
  EXPECT_TRUE(other_module.instruments.module_samples.empty());

  // A record released before installing gives back its module's samples.
  SongRecord unplayed;
  MidiEventList* d = read_into(unplayed, module_bytes(2, 32, "d"), "d.mod");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(unplayed.instruments.module_samples.size(), 2u);
  release_song_record(unplayed);
  EXPECT_TRUE(unplayed.instruments.module_samples.empty());
  EXPECT_TRUE(unplayed.instruments.uses.empty());

  for (MidiEventList* l : {a, b, c, d}) free_event_list(l);
  release_song_record(other_module);
  release_song_record(other_smf);
  release_special_patches(instrument_banks, -1);
}

// Looking into another song (its length, its title) while one is loaded:
// read into a record of its own, the loaded song's record does not move.
TEST(SongRecord, ReadingAnotherSongIntoItsOwnRecordLeavesTheEnginesSongAsItWas) {
  SongEnvironment env;
  MidiEventList* a = testing_support::read_song_bytes(song_a(), "a.mid");
  ASSERT_NE(a, nullptr);
  const RecordState before = state_of(engine_song);
  ASSERT_EQ(before.mode, SYSTEM_MODE_GS);
  ASSERT_EQ(before.sequence_name, "Song A");
  ASSERT_GE(before.texts.size(), 3u);
  const std::vector<MidiEvent> a_events = events_of(a);
  const ChannelSet settings_drums = drumchannels;

  for (const OtherSong& other : other_songs()) {
    SCOPED_TRACE(other.name);
    SongRecord scan;
    MidiEventList* b = read_into(scan, other.bytes, other.name);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(b->samples, 0);
    ASSERT_NE(scan.current_song_info, nullptr);
    EXPECT_STREQ(scan.current_song_info->file_name, other.name);
    EXPECT_EQ(scan.current_song_info->total_samples, b->samples);
    EXPECT_EQ(scan.midi_system_mode, other.mode);
    if (other.drum_channel >= 0) {
      EXPECT_TRUE(channel_in_set(scan.drum_channels, other.drum_channel));
      EXPECT_FALSE(channel_in_set(engine_song.drum_channels, other.drum_channel));
    }
    free_event_list(b);

    EXPECT_TRUE(state_of(engine_song) == before);
    EXPECT_EQ(drumchannels, settings_drums);
    EXPECT_EQ(find_song_info(engine_song, other.name, false), nullptr);
    release_song_record(scan);
    EXPECT_EQ(scan.song_infos, nullptr);
    EXPECT_EQ(scan.current_song_info, nullptr);
    EXPECT_EQ(song_text_count(scan.collector), 0);
    EXPECT_TRUE(state_of(engine_song) == before);
  }
  // The playlist's title scan, into a record of its own, likewise.
  char path[] = "/tmp/song_record_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const Bytes b = other_songs()[0].bytes;
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  SongRecord titles;
  const char* title = get_song_title(titles, path);
  EXPECT_STREQ(title != nullptr ? title : "", "Song B");
  EXPECT_NE(find_song_info(titles, path, false), nullptr);
  EXPECT_EQ(find_song_info(engine_song, path, false), nullptr);
  EXPECT_TRUE(state_of(engine_song) == before);
  release_song_record(titles);
  std::remove(path);

  // The loaded song's list is untouched too.
  EXPECT_TRUE(same_events(events_of(a), a_events));
  free_event_list(a);
}

// A record of its own reads exactly as the engine's does, and a released
// record reads again as a new one.
TEST(SongRecord, EveryRecordReadsASongAlikeAndAReleasedOneAsNew) {
  for (const OtherSong& other : other_songs()) {
    SCOPED_TRACE(other.name);
    SongEnvironment env;
    MidiEventList* engine_list = read_into(engine_song, other.bytes, other.name);
    ASSERT_NE(engine_list, nullptr);
    const RecordState engine_state = state_of(engine_song);

    SongRecord own;
    for (int round = 0; round < 2; round++) {
      MidiEventList* list = read_into(own, other.bytes, other.name);
      ASSERT_NE(list, nullptr);
      EXPECT_TRUE(same_events(events_of(list), events_of(engine_list)));
      RecordState s = state_of(own);
      EXPECT_EQ(s.texts, engine_state.texts);
      EXPECT_EQ(s.mode, engine_state.mode);
      EXPECT_EQ(s.drum_channels, engine_state.drum_channels);
      EXPECT_EQ(s.divisions, engine_state.divisions);
      EXPECT_EQ(s.total_samples, engine_state.total_samples);
      EXPECT_EQ(s.sequence_name, engine_state.sequence_name);
      EXPECT_EQ(s.known_files, std::vector<std::string>{other.name});
      free_event_list(list);
      release_song_record(own);
    }
    free_event_list(engine_list);
  }
}
