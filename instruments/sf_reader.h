// The SoundFont file reader: walks a RIFF "sfbk" file (SoundFont 2 layout,
// and the older SoundFont 1 layout) and keeps its tables in memory: name and
// version, where the sample data lies, presets, instruments and sample
// headers, and for every preset and instrument its layers of generators.
// It reads no sample data (the builder reads what a song needs, later).
// thread: the core thread at start-up; the song thread for nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instruments/sf_zone.h"

struct InputFile;

// On-disk record sizes of the "pdta" tables.
constexpr uint32_t kSfPresetHeaderSize = 38;
constexpr uint32_t kSfBagSize = 4;
constexpr uint32_t kSfGeneratorSize = 4;
constexpr uint32_t kSfInstrumentHeaderSize = 22;
constexpr uint32_t kSfSampleHeaderSize = 46;
constexpr uint32_t kSfSampleHeaderSizeV1 = 16;
constexpr uint32_t kSfSampleNameSize = 20;
constexpr uint32_t kSfModulatorSize = 10;

// Sample type bit of a sample that lives in a sound ROM, not in the file.
constexpr uint16_t kSfRomSample = 0x8000;
// Sample type bit of a compressed (Ogg Vorbis) sample of an SF3 file: start
// and end are then byte offsets into the sample data, loops are frames
// from the sample's first decoded frame.
constexpr uint16_t kSfVorbisSample = 0x0010;

struct SfGenerator {
  uint16_t oper;
  int16_t amount;  // signed value, or low byte / high byte of a range
};

using SfLayer = std::vector<SfGenerator>;
using SfModLayer = std::vector<SfModulator>;

struct SfPresetRecord {
  std::string name;
  int preset = 0, bank = 0, bag_index = 0;
  std::vector<SfLayer> layers;
  std::vector<SfModLayer> mod_layers;  // one per layer, maybe empty
};

struct SfInstrumentHeader {
  std::string name;
  int bag_index = 0;
  std::vector<SfLayer> layers;
  std::vector<SfModLayer> mod_layers;  // one per layer, maybe empty
};

struct SoundFontSample {
  std::string name;
  uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0;  // sample frames
  uint32_t sample_rate = 0;
  uint8_t root_key = 0;
  int8_t pitch_correction = 0;  // cents
  uint16_t sample_link = 0, sample_type = 0;
  uint32_t size = 0;        // frames of data that belong to this sample
  uint32_t loop_guard = 0;  // frames between its end and the next sample
};

struct SoundFontFile {
  std::string name;  // "INAM"
  int version = 0, minor = 0;
  uint32_t sample_data_pos = 0, sample_data_size = 0;  // "smpl": file offset and bytes
  int shown_progbase = 0;  // added to preset numbers in messages (the caller sets it)
  uint32_t info_pos = 0, info_size = 0;
  std::vector<SfPresetRecord> presets;          // the last is the terminal record
  std::vector<SfInstrumentHeader> instruments;  // likewise
  std::vector<SoundFontSample> samples;
  uint64_t bytes_read = 0;  // bytes the reader took from the file
  bool sample_data_found = false;
};

// Fills sf from an open file positioned at its start. 0, or -1 when the file
// is not a SoundFont (reported as an error). Truncated or inconsistent tables
// are reported as warnings; what could be read is kept. file_name is used in
// messages.
[[nodiscard]] int read_soundfont(InputFile* file, SoundFontFile* sf, const char* file_name);

// Computes size and loop_guard of every sample and moves version 1 loops.
void finish_sample_headers(SoundFontFile* sf);

void free_soundfont_description(SoundFontFile* sf);
