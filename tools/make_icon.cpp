// Draws the program icon as PNG files of the given sizes: a rounded square,
// a sine wave and a note, the same shapes as data/zanthorp.svg. PNG is
// written with stored deflate blocks, so no compression library is needed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Filled by init_crc, which main runs before drawing; chunk depends on it through crc.
uint32_t crc_table[256];

void init_crc() {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    // One bit per step of the reflected CRC-32: a set low bit shifts out and folds the polynomial
    // in, so crc can later take a whole byte per lookup.
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[n] = c;
  }
}

uint32_t crc(const std::vector<uint8_t>& d, size_t from) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < d.size(); i++) c = crc_table[(c ^ d[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void be32(std::vector<uint8_t>& d, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the data alone, while the checksum covers type and data. Remembering start
// after the length is written lets crc read both straight from out. type must have at least four
// characters.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(out, crc(out, start));
}

// A stored block holds at most 65535 bytes because its length field has 16 bits. A 256-pixel icon
// has 256 * (1 + 256 * 4) = 262400 raw bytes, so it takes four full blocks and one of 260. The
// do-while still writes a final block when raw is empty.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // The length is repeated with its bits inverted, low byte first, as deflate requires of a
    // stored block.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes, not of the block headers. Reducing at each step keeps both
  // sums below 65521, so b fits the upper 16 bits.
  uint32_t a = 1, b = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  return z;
}

struct Rgba {
  double r, g, b, a;
};

// Over: paint colour c with coverage k onto p.
void over(Rgba& p, const Rgba& c, double k) {
  const double a = c.a * k;
  const double out_a = a + p.a * (1 - a);
  // Nothing painted on nothing: leaving here avoids dividing by zero below.
  if (out_a <= 0) return;
  p.r = (c.r * a + p.r * p.a * (1 - a)) / out_a;
  p.g = (c.g * a + p.g * p.a * (1 - a)) / out_a;
  p.b = (c.b * a + p.b * p.a * (1 - a)) / out_a;
  p.a = out_a;
}

double clamp01(double v) { return std::max(0.0, std::min(1.0, v)); }

// Signed distances in the 256-unit design square of the SVG.
double rounded_square(double x, double y) {
  const double half = 112, radius = 40;
  // Measured from the centres of the corner arcs. At x 16, y 128, qx is 112 - 72 = 40, and 40 -
  // radius gives 0: the left edge.
  const double qx = std::fabs(x - 128) - (half - radius), qy = std::fabs(y - 128) - (half - radius);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
}

double wave(double x, double y) {
  // y = 150 + 36 sin(...) between x 40 and 216, 10 units thick.
  if (x < 40 || x > 216) return 1e9;
  const double t = (x - 40) / 176 * 2 * M_PI;
  const double wy = 150 + 36 * std::sin(t);
  const double slope = 36 * std::cos(t) * 2 * M_PI / 176;
  // Dividing by the slope term turns vertical distance into roughly perpendicular distance, so the
  // line does not thin out on its steep parts.
  return std::fabs(y - wy) / std::sqrt(1 + slope * slope) - 7;
}

double note(double x, double y) {
  // A head (ellipse-ish circle) and a stem with a flag.
  const double head = std::hypot((x - 150) / 1.25, y - 96) - 18;
  const double stem = std::max(std::fabs(x - 169) - 5, std::max(y - 96, 36 - y));
  const double flag = std::max(std::hypot(x - 169, y - 36) - 30, std::max(169 - x, y - 66));
  // min joins shapes, max intersects them, and a negated distance cuts one out: the inner circle
  // hollows the flag.
  return std::min(head, std::min(stem, std::max(flag, -(std::hypot(x - 164, y - 60) - 22))));
}

std::vector<uint8_t> draw(int size) {
  const int ss = 4;  // supersampling per axis
  std::vector<uint8_t> raw;
  for (int py = 0; py < size; py++) {
    raw.push_back(0);  // filter: none
    for (int px = 0; px < size; px++) {
      double cover_bg = 0, cover_wave = 0, cover_note = 0, grad = 0;
      for (int sy = 0; sy < ss; sy++)
        for (int sx = 0; sx < ss; sx++) {
          const double x = (px + (sx + 0.5) / ss) * 256.0 / size, y = (py + (sy + 0.5) / ss) * 256.0 / size;
          if (rounded_square(x, y) < 0) cover_bg += 1, grad += y / 256;
          if (wave(x, y) < 0) cover_wave += 1;
          if (note(x, y) < 0) cover_note += 1;
        }
      const double n = ss * ss;
      Rgba p{0, 0, 0, 0};
      // The gradient is averaged over covered samples only, so edge pixels keep their true shade.
      const double g = cover_bg > 0 ? grad / cover_bg : 0;
      over(p, Rgba{0.13 - 0.06 * g, 0.20 - 0.08 * g, 0.42 - 0.12 * g, 1}, cover_bg / n);
      over(p, Rgba{1.0, 0.62, 0.18, 1}, cover_wave / n);
      over(p, Rgba{0.96, 0.96, 0.98, 1}, cover_note / n);
      raw.push_back(static_cast<uint8_t>(std::lround(clamp01(p.r) * 255)));
      raw.push_back(static_cast<uint8_t>(std::lround(clamp01(p.g) * 255)));
      raw.push_back(static_cast<uint8_t>(std::lround(clamp01(p.b) * 255)));
      raw.push_back(static_cast<uint8_t>(std::lround(clamp01(p.a) * 255)));
    }
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  be32(ihdr, static_cast<uint32_t>(size));
  be32(ihdr, static_cast<uint32_t>(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_icon <output folder> <size>...\n");
    return 2;
  }
  init_crc();
  for (int i = 2; i < argc; i++) {
    const int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is no number, so this rejects it too. Icons of earlier arguments
    // are already written by then.
    if (size < 8 || size > 1024) return 2;
    const std::string name = std::string(argv[1]) + "/zanthorp-" + argv[i] + ".png";
    const std::vector<uint8_t> png = draw(size);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
      std::perror(name.c_str());
      return 1;
    }
  }
  return 0;
}
