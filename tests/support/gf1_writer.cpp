#include "tests/support/gf1_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace testing_support {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_text(std::vector<uint8_t>& out, size_t at, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), text.size());
}

}  // namespace

std::vector<uint8_t> write_gf1(const Gf1Patch& patch) {
  std::vector<uint8_t> out;
  if (patch.macbinary) {
    out.assign(128, 0);
    out[1] = 9;
    put_text(out, 2, "patch.pat");
  }
  const size_t h = out.size();
  out.resize(h + 239, 0);
  put_text(out, h, patch.magic);
  put_text(out, h + 12, patch.id);
  put_text(out, h + 22, "written by the test GF1 writer");
  out[h + 82] = patch.instruments;
  out[h + 83] = 14;
  out[h + 84] = 0;
  put16(out, h + 85, static_cast<uint32_t>(patch.samples.size()));
  put16(out, h + 87, 127);
  put16(out, h + 129, 0);
  put_text(out, h + 131, "test");
  out[h + 151] = patch.layers;
  out[h + 198] = patch.declared_samples ? *patch.declared_samples : static_cast<uint8_t>(patch.samples.size());
  for (const Gf1Sample& s : patch.samples) {
    const size_t b = out.size();
    out.resize(b + 96, 0);
    put_text(out, b, "wave");
    out[b + 7] = s.fractions;
    put32(out, b + 8, s.declared_length ? *s.declared_length : static_cast<uint32_t>(s.data.size()));
    put32(out, b + 12, s.loop_start);
    put32(out, b + 16, s.loop_end);
    put16(out, b + 20, s.rate);
    put32(out, b + 22, s.low_freq);
    put32(out, b + 26, s.high_freq);
    put32(out, b + 30, s.root_freq);
    put16(out, b + 34, 512);
    out[b + 36] = s.balance;
    for (int i = 0; i < 6; i++) {
      out[b + 37 + i] = s.env_rates[i];
      out[b + 43 + i] = s.env_offsets[i];
    }
    out[b + 49] = s.trem_sweep;
    out[b + 50] = s.trem_rate;
    out[b + 51] = s.trem_depth;
    out[b + 52] = s.vib_sweep;
    out[b + 53] = s.vib_rate;
    out[b + 54] = s.vib_depth;
    out[b + 55] = s.modes;
    put16(out, b + 56, 60);
    put16(out, b + 58, 1024);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

std::vector<uint8_t> pcm16_bytes(const std::vector<int16_t>& frames) {
  std::vector<uint8_t> out;
  out.reserve(frames.size() * 2);
  for (int16_t f : frames) {
    const uint16_t u = static_cast<uint16_t>(f);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

Gf1Sample looping_sample16(int frames, int loop_start_frame, int loop_end_frame) {
  Gf1Sample s;
  std::vector<int16_t> pcm(static_cast<size_t>(frames));
  for (int i = 0; i < frames; i++) pcm[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(i * 0.1)));
  s.data = pcm16_bytes(pcm);
  s.loop_start = static_cast<uint32_t>(loop_start_frame * 2);
  s.loop_end = static_cast<uint32_t>(loop_end_frame * 2);
  s.modes = 0x01 | 0x04 | 0x20 | 0x40;
  return s;
}

bool write_bytes_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace testing_support
