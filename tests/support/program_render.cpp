#include "tests/support/program_render.h"

#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testing_support {

std::string zanthorp_program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const std::filesystem::path p = std::filesystem::path(bin) / "apps" / "zanthorp";
  return std::filesystem::is_regular_file(p) ? p.string() : "";
}

int run_command(const std::string& command) {
  const int r = std::system(command.c_str());
  if (r == -1 || !WIFEXITED(r)) return -1;
  return WEXITSTATUS(r);
}

bool read_wav(const std::string& path, Audio* out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + i];
    return v;
  };
  int format = 0, channels = 0, bits = 0;
  size_t data = 0, data_size = 0;
  for (size_t c = 12; c + 8 <= b.size();) {
    const uint32_t size = le(c + 4, 4);
    if (std::memcmp(&b[c], "fmt ", 4) == 0 && c + 24 <= b.size()) {
      format = int(le(c + 8, 2));
      channels = int(le(c + 10, 2));
      out->rate = int(le(c + 12, 4));
      bits = int(le(c + 22, 2));
      if (format == 0xFFFE && c + 34 <= b.size()) format = int(le(c + 32, 2));
    } else if (std::memcmp(&b[c], "data", 4) == 0) {
      data = c + 8;
      data_size = std::min<size_t>(size, b.size() - data);
      break;
    }
    c += 8 + size + (size & 1);
  }
  if (data == 0 || channels <= 0 || (format != 1 && format != 3)) return false;
  const int bytes = bits / 8;
  const size_t frames = data_size / size_t(bytes * channels);
  out->mono.assign(frames, 0.0f);
  for (size_t f = 0; f < frames; f++) {
    double sum = 0;
    for (int ch = 0; ch < channels; ch++) {
      const size_t at = data + (f * size_t(channels) + size_t(ch)) * size_t(bytes);
      double v;
      if (format == 3 && bits == 32) {
        float x;
        const uint32_t u = le(at, 4);
        std::memcpy(&x, &u, 4);
        v = x;
      } else if (bits == 8) {
        v = (b[at] - 128) / 128.0;
      } else {
        const uint32_t u = le(at, bytes);
        const int shift = 32 - bits;
        v = double(int32_t(u << shift)) / 2147483648.0;
      }
      sum += v;
    }
    out->mono[f] = float(sum / channels);
  }
  return true;
}

std::vector<double> onsets(const Audio& a, double floor) {
  std::vector<double> out;
  const size_t w = size_t(a.rate / 200);
  if (w == 0) return out;
  bool quiet = true;
  for (size_t at = 0; at + w <= a.mono.size(); at += w) {
    double s = 0;
    for (size_t i = at; i < at + w; i++) s += double(a.mono[i]) * a.mono[i];
    const double rms = std::sqrt(s / double(w));
    if (quiet && rms > floor) {
      out.push_back(double(at) / a.rate);
      quiet = false;
    } else if (rms < floor / 2) {
      quiet = true;
    }
  }
  return out;
}

std::vector<std::vector<double>> chroma(const Audio& a) {
  std::vector<std::vector<double>> frames;
  if (a.rate <= 0) return frames;
  const size_t hop = size_t(a.rate / 10), n = 8192;
  // A Hann-windowed transform per frame; bins between 55 Hz and 4 kHz fold
  // into pitch classes (C = 0).
  std::vector<double> window(n);
  for (size_t i = 0; i < n; i++) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
  for (size_t at = 0; at + n <= a.mono.size() || (at == 0 && !a.mono.empty()); at += hop) {
    std::vector<std::complex<double>> x(n);
    double energy = 0;
    for (size_t i = 0; i < n; i++) {
      const double v = at + i < a.mono.size() ? a.mono[at + i] : 0.0;
      energy += v * v;
      x[i] = v * window[i];
    }
    // Iterative radix-2 transform.
    for (size_t i = 1, j = 0; i < n; i++) {
      size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
      const std::complex<double> wl = std::polar(1.0, -2 * M_PI / double(len));
      for (size_t i = 0; i < n; i += len) {
        std::complex<double> wv = 1;
        for (size_t k = 0; k < len / 2; k++) {
          const auto u = x[i + k], v = x[i + k + len / 2] * wv;
          x[i + k] = u + v;
          x[i + k + len / 2] = u - v;
          wv *= wl;
        }
      }
    }
    std::vector<double> c(12, 0.0);
    if (energy / double(n) > 1e-7) {
      for (size_t k = 1; k < n / 2; k++) {
        const double f = double(k) * a.rate / double(n);
        if (f < 55 || f > 4000) continue;
        const double midi = 69 + 12 * std::log2(f / 440.0);
        const int pc = ((int(std::lround(midi)) % 12) + 12) % 12;
        c[size_t(pc)] += std::abs(x[k]);
      }
      double norm = 0;
      for (double v : c) norm += v * v;
      norm = std::sqrt(norm);
      if (norm > 0)
        for (double& v : c) v /= norm;
    }
    frames.push_back(c);
    if (at + n > a.mono.size()) break;
  }
  return frames;
}

double chroma_similarity(const std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y) {
  const size_t n = std::min(x.size(), y.size());
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < n; i++) {
    double dot = 0, nx = 0, ny = 0;
    for (int k = 0; k < 12; k++) {
      dot += x[i][size_t(k)] * y[i][size_t(k)];
      nx += x[i][size_t(k)] * x[i][size_t(k)];
      ny += y[i][size_t(k)] * y[i][size_t(k)];
    }
    if (nx == 0 || ny == 0) continue;
    sum += dot / std::sqrt(nx * ny);
    count++;
  }
  return count > 0 ? sum / count : 0;
}

}  // namespace testing_support
