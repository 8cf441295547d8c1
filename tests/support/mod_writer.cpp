#include "tests/support/mod_writer.h"

#include <algorithm>
#include <cmath>

namespace testing_support {

namespace {
void put16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_text(std::vector<uint8_t>& out, const std::string& s, size_t size) {
  for (size_t i = 0; i < size; i++) out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
}  // namespace

ModWriter::ModWriter(int channels, std::string signature) : channels_(channels), signature_(std::move(signature)) {}

ModWriter& ModWriter::cell(int pattern, int row, int channel, int sample, int period, int effect, int param) {
  auto& p = patterns_[pattern];
  p.resize(static_cast<size_t>(channels_) * 256);
  uint8_t* c = &p[(static_cast<size_t>(row) * channels_ + channel) * 4];
  c[0] = static_cast<uint8_t>((sample & 0xF0) | ((period >> 8) & 0x0F));
  c[1] = static_cast<uint8_t>(period);
  c[2] = static_cast<uint8_t>(((sample & 0x0F) << 4) | (effect & 0x0F));
  c[3] = static_cast<uint8_t>(param);
  return *this;
}

std::vector<uint8_t> ModWriter::bytes() const {
  std::vector<uint8_t> out;
  put_text(out, title, 20);
  const int sample_count = fifteen_samples ? 15 : 31;
  for (int i = 0; i < sample_count; i++) {
    const ModWriterSample& s = samples[i];
    put_text(out, s.name, 22);
    put16(out, static_cast<int>(s.data.size() / 2));
    out.push_back(static_cast<uint8_t>(s.finetune));
    out.push_back(static_cast<uint8_t>(s.volume));
    put16(out, s.loop_start / 2);
    put16(out, s.loop_length / 2);
  }
  out.push_back(static_cast<uint8_t>(song_length));
  out.push_back(static_cast<uint8_t>(restart));
  const bool pairs = signature_ == "FLT8";
  for (int i = 0; i < 128; i++) out.push_back(static_cast<uint8_t>(pairs ? orders[i] * 2 : orders[i]));
  if (!fifteen_samples) put_text(out, signature_, 4);
  const int count = *std::max_element(orders, orders + 128) + 1;
  for (int i = 0; i < count; i++) {
    auto it = patterns_.find(i);
    std::vector<uint8_t> p = it != patterns_.end() ? it->second : std::vector<uint8_t>(static_cast<size_t>(channels_) * 256, 0);
    if (!pairs) {
      out.insert(out.end(), p.begin(), p.end());
      continue;
    }
    for (int half = 0; half < 2; half++)
      for (int row = 0; row < 64; row++) {
        const auto from = p.begin() + (row * 8 + half * 4) * 4;
        out.insert(out.end(), from, from + 16);
      }
  }
  for (int i = 0; i < sample_count; i++)
    for (int8_t b : samples[i].data) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<int8_t> sine_sample(int frames, double period, int amplitude) {
  std::vector<int8_t> out(static_cast<size_t>(frames));
  for (int i = 0; i < frames; i++)
    out[i] = static_cast<int8_t>(std::lround(amplitude * std::sin(2.0 * M_PI * i / period)));
  return out;
}

}  // namespace testing_support
