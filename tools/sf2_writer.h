// A small SoundFont 2 writer: samples, instruments and presets made of zones
// of generators, written as a RIFF "sfbk" file with the terminal records.
// The built-in General MIDI bank and the SoundFont test fixtures use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sf2w {

struct Gen {
  uint16_t oper;
  int16_t amount;
};
// A key or velocity range generator.
inline Gen range(uint16_t oper, int lo, int hi) {
  return Gen{oper, static_cast<int16_t>(static_cast<uint16_t>((hi << 8) | lo))};
}

// Generator numbers used by the writers.
enum : uint16_t {
  kStartOffset = 0, kEndOffset = 1, kLoopStartOffset = 2, kLoopEndOffset = 3, kStartCoarse = 4,
  kVibLfoToPitch = 6, kCutoff = 8, kFilterQ = 9, kModLfoToVolume = 13, kPan = 17, kModLfoDelay = 21,
  kModLfoFreq = 22, kVibLfoDelay = 23, kVibLfoFreq = 24, kVolDelay = 33, kVolAttack = 34, kVolHold = 35,
  kVolDecay = 36, kVolSustain = 37, kVolRelease = 38, kInstrument = 41, kKeyRange = 43, kVelRange = 44,
  kKeynum = 46, kAttenuation = 48, kCoarseTune = 51, kFineTune = 52, kSampleId = 53, kSampleModes = 54,
  kScaleTuning = 56, kExclusiveClass = 57, kRootKey = 58,
};

// Zones list their generators in file order: ranges first, instrument or
// sample last (the writer does not reorder).
using Zone = std::vector<Gen>;

// A modulator as the file stores it (sources and transform as the standard's
// bit fields).
struct Mod {
  uint16_t source, dest;
  int16_t amount;
  uint16_t amount_source = 0, transform = 0;
};
// The modulators of each zone by zone index (shorter than the zones: the
// rest have none).
using ZoneMods = std::vector<std::vector<Mod>>;

struct Preset {
  std::string name;
  int preset = 0, bank = 0;
  std::vector<Zone> zones;
  ZoneMods mods;
};

struct Instrument {
  std::string name;
  std::vector<Zone> zones;
  ZoneMods mods;
};

struct SampleHeader {
  std::string name;
  uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0;  // frames in the data
  uint32_t rate = 22050;
  uint8_t root_key = 60;
  int8_t correction = 0;
  uint16_t link = 0, type = 1;
};

struct Bank {
  std::string name = "test bank";
  int version = 2, minor = 1;  // version 1 writes the older sample-header layout
  std::vector<int16_t> data;   // all sample frames
  // Compressed (SF3) banks: the sample data chunk holds these bytes instead
  // of data (version 3 is written when any is added).
  std::vector<uint8_t> compressed;
  std::vector<SampleHeader> samples;
  std::vector<Instrument> instruments;
  std::vector<Preset> presets;

  // Appends frames and the 46 zero frames that follow every sample; loop
  // points are relative to the sample's first frame. Returns the sample index.
  int add_sample(const std::string& name, const std::vector<int16_t>& frames, uint32_t rate, uint8_t root_key,
                 int8_t correction = 0, uint32_t loop_start = 0, uint32_t loop_end = 0);
  // Appends an Ogg Vorbis stream as a compressed sample: start and end are
  // its bytes in the chunk, loop points frames of the decoded sample.
  int add_compressed_sample(const std::string& name, const std::vector<uint8_t>& ogg, uint32_t rate,
                            uint8_t root_key, uint32_t loop_start = 0, uint32_t loop_end = 0);
  int add_instrument(const std::string& name, std::vector<Zone> zones);
  int add_preset(const std::string& name, int bank, int preset, std::vector<Zone> zones);
  std::vector<uint8_t> write() const;
};

// Offset of the first chunk header with this id inside a written file, or
// npos (tests patch sizes and fields through it).
size_t find_chunk(const std::vector<uint8_t>& file, const char id[4]);
void put_le32(std::vector<uint8_t>& file, size_t at, uint32_t v);
void put_le16(std::vector<uint8_t>& file, size_t at, uint16_t v);

}  // namespace sf2w
