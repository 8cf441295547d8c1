// Writes examples/demo.mid: a short original piece in four tracks (tempo and
// title, melody, bass with pitch bends, drums) with program changes, pan,
// volume and sustain.
#include <cstdio>

#include "tools/smf_writer.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "examples/demo.mid";
  const int q = 480;  // ticks per quarter note
  smfw::Song song;
  song.division = q;

  auto& conductor = song.add_track();
  conductor.text(0, 0x03, "Zanthorp demo: Morning Loop");
  conductor.text(0, 0x01, "An original piece made by tools/make_demo");
  conductor.tempo(0, 500000);  // 120 BPM
  conductor.meta(0, 0x58, {4, 2, 24, 8});
  conductor.tempo(16 * q, 545455);  // 110 BPM for the last bars
  conductor.text(16 * q, 0x06, "Coda");

  // Melody: electric piano on channel 1, with sustain pedal.
  auto& melody = song.add_track();
  melody.text(0, 0x03, "Melody");
  melody.program(0, 0, 4).control(0, 0, 7, 100).control(0, 0, 10, 44);
  const int tune[] = {72, 76, 79, 76, 74, 77, 81, 77, 76, 79, 84, 79, 74, 71, 67, 72};
  for (int bar = 0; bar < 5; bar++) {
    for (int i = 0; i < 16; i++) {
      int key = tune[(i + bar * 4) % 16] - (bar == 4 ? 12 : 0);
      melody.note((bar * 16 + i) * q / 4, q / 4 - 10, 0, key, 80 + (i % 4 == 0 ? 20 : 0));
    }
    melody.control(bar * 4 * q, 0, 64, 127).control(bar * 4 * q + 4 * q - 20, 0, 64, 0);
  }
  melody.note(20 * q, 4 * q, 0, 72, 90).note(20 * q, 4 * q, 0, 76, 80).note(20 * q, 4 * q, 0, 79, 80);

  // Bass: fingered bass on channel 2, panned right, with bends into notes.
  auto& bass = song.add_track();
  bass.text(0, 0x03, "Bass");
  bass.program(0, 1, 33).control(0, 1, 7, 110).control(0, 1, 10, 84);
  const int roots[] = {36, 41, 43, 36, 41};
  for (int bar = 0; bar < 5; bar++) {
    for (int beat = 0; beat < 4; beat++) {
      int tick = (bar * 4 + beat) * q;
      bass.note(tick, q / 2, 1, roots[bar] + (beat == 3 ? 7 : 0), 100);
    }
    bass.pitch_bend(bar * 4 * q + 3 * q, 1, 8192 - 1024).pitch_bend(bar * 4 * q + 3 * q + q / 4, 1, 8192);
  }
  bass.note(20 * q, 4 * q, 1, 36, 100);

  // Drums on channel 10: kick, snare, closed hi-hat, a crash at the end.
  auto& drums = song.add_track();
  drums.text(0, 0x03, "Drums");
  drums.control(0, 9, 7, 100);
  for (int beat = 0; beat < 20; beat++) {
    int tick = beat * q;
    drums.note(tick, q / 8, 9, beat % 2 ? 38 : 36, beat % 2 ? 90 : 110);
    drums.note(tick, q / 8, 9, 42, 70).note(tick + q / 2, q / 8, 9, 42, 55);
  }
  drums.note(20 * q, q, 9, 49, 110).note(20 * q, q, 9, 36, 110);

  if (!song.write(path)) {
    std::fprintf(stderr, "make_demo: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
