// The library end to end, a fresh synthesizer (and so a fresh engine, on a
// thread of its own) for every input: the bytes are a song loaded from
// memory as a standard MIDI file, a module or a Recomposer file, rendered in
// pieces with a seek and direct events between them. Nothing may crash, and
// everything the engine took must be given back when the handle goes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/sf2_writer.h"
#include "zanthorp/zanthorp.h"

namespace {

char written_bank[64];
void remove_bank() { std::remove(written_bank); }

// One looping sine preset at program 0 and a drum kit, written once.
const std::string& bank_path() {
  static const std::string path = [] {
    sf2w::Bank bank;
    std::vector<int16_t> sine(512);
    for (size_t i = 0; i < sine.size(); i++) sine[i] = static_cast<int16_t>((i % 64 < 32 ? 1 : -1) * 9000);
    const int s = bank.add_sample("tone", sine, 22050, 60, 0, 0, 512);
    const int inst = bank.add_instrument(
        "tone", {{sf2w::Gen{sf2w::kSampleModes, 1}, sf2w::Gen{sf2w::kSampleId, static_cast<int16_t>(s)}}});
    bank.add_preset("tone", 0, 0, {{sf2w::Gen{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    bank.add_preset("kit", 128, 0, {{sf2w::Gen{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    const std::vector<uint8_t> bytes = bank.write();
    const std::string p = "/tmp/zanthorp_api_fuzz_" + std::to_string(getpid()) + ".sf2";
    if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    std::snprintf(written_bank, sizeof written_bank, "%s", p.c_str());
    std::atexit(remove_bank);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const kNames[] = {"song.mid", "song.mod", "song.rcp", "song.kar"};
  static const int kRates[] = {8000, 22050, 44100, 48000};
  zanthorp_settings settings{};
  settings.rate = kRates[data[0] & 3];
  settings.verbosity = 4;  // every message is formatted, none is shown
  zanthorp_synth* s = nullptr;
  if (zanthorp_create_from_soundfont(&s, bank_path().c_str(), &settings) != ZANTHORP_OK) return 0;
  const uint8_t control = data[1];
  if (zanthorp_load_memory(s, data + 3, size - 3, kNames[(data[0] >> 2) & 3]) == ZANTHORP_OK) {
    std::vector<int16_t> pcm(2 * 4096);
    std::vector<float> pcm_float(2 * 4096);
    const long length = zanthorp_song_length(s);
    long budget = settings.rate * 3L;  // at most three seconds of sound per input
    for (int piece = 0; budget > 0; piece++) {
      const long want = 1 + (data[2] + piece * 613) % 4096;
      const long got = piece & 1 ? zanthorp_render_float(s, pcm_float.data(), want)
                                 : zanthorp_render_s16(s, pcm.data(), want);
      if (got <= 0) break;
      budget -= got;
      if (piece == 2 && (control & 1)) zanthorp_seek(s, length > 0 ? (length * (control >> 1)) / 128 : 0);
      if (piece == 3 && (control & 2)) {
        zanthorp_note_on(s, control & 15, control >> 1, 100);
        zanthorp_control_change(s, control & 15, control & 127, data[2] & 127);
      }
    }
  }
  zanthorp_unload(s);
  zanthorp_note_on(s, 9, 36, 120);
  zanthorp_pitch_bend(s, 0, (control * 64) & 16383);
  int16_t tail[2 * 256];
  zanthorp_render_s16(s, tail, 256);
  zanthorp_destroy(s);
  return 0;
}
