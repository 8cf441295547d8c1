// RIFF MIDI files: a Standard MIDI file inside the "data" chunk of a RIFF
// form "RMID", often after or before other chunks.
#include <gtest/gtest.h>

#include <cstring>

#include "midi/midi_event.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"
#include "tools/smf_writer.h"

namespace {

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back((v >> (8 * i)) & 0xff);
}

// The size field holds the body's own size, while an odd body is followed by a zero byte that the
// size leaves out. The five bytes of odd_info below are written with size 5 and take up six, so a
// reader that skips the chunk by its size alone would miss the next id by one byte.
void put_chunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& body) {
  out.insert(out.end(), id, id + 4);
  put_le32(out, (uint32_t)body.size());
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() & 1) out.push_back(0);
}

// The outer size counts the form and the chunks, not the eight bytes of "RIFF" and the size
// itself: one LIST chunk of two bytes gives 4 + 8 + 2 = 14.
std::vector<uint8_t> riff(const char* form, const std::vector<std::pair<const char*, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> body(form, form + 4);
  for (auto& [id, data] : chunks) put_chunk(body, id, data);
  std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
  put_le32(out, (uint32_t)body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> small_song() {
  smfw::Song song;
  song.format = 0;
  auto& t = song.add_track();
  t.text(0, 0x03, "Wrapped tune");
  for (int i = 0; i < 5; i++) t.note(i * 240, 200, 0, 60 + i, 90);
  return song.bytes();
}

}  // namespace

TEST(RiffMidi, ReadsTheSongInsideTheDataChunk) {
  const auto smf = small_song();
  std::vector<uint8_t> odd_info{'I', 'N', 'F', 'O', 'x'};  // an odd size, padded
  for (const auto& wrapped : {riff("RMID", {{"data", smf}}), riff("RMID", {{"LIST", odd_info}, {"data", smf}})}) {
    // A new environment for each wrapping; both lists are freed before it goes out of scope.
    testing_support::SongEnvironment env;
    MidiEventList* plain = testing_support::read_song_bytes(smf, "plain.mid");
    MidiEventList* rmid = testing_support::read_song_bytes(wrapped, "wrapped.rmi");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(rmid, nullptr);
    auto a = testing_support::music_events(plain), b = testing_support::music_events(rmid);
    ASSERT_EQ(a.size(), b.size());
    // Compared byte for byte, times included. The sizes were asserted equal first, which keeps
    // b[i] in range.
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << i;
    EXPECT_EQ(plain->samples, rmid->samples);
    free_event_list(plain);
    free_event_list(rmid);
  }
}

TEST(RiffMidi, OtherRiffFormsAreNotMidiFiles) {
  testing_support::SongEnvironment env;
  testing_support::CaptureCtl cap;
  // Another form, an RMID form with no data chunk, and five bytes that stop inside the size field.
  for (const auto& bytes : {riff("WAVE", {{"fmt ", {1, 0}}}), riff("RMID", {{"LIST", {1, 2}}}),
                            std::vector<uint8_t>{'R', 'I', 'F', 'F', 0}}) {
    EXPECT_EQ(testing_support::read_song_bytes(bytes, "odd.rmi"), nullptr);
  }
  EXPECT_TRUE(cap.contains("Not a MIDI file!")) << cap.all();
}
