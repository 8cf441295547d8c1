// Decompresses the same 10 MB input with our DEFLATE decoder and with zlib
// and prints both throughputs and their ratio (ours / zlib's).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streams/inflate.h"

namespace {

// Song-like material: text, repeated event patterns and some noise.
std::string make_input(size_t size) {
  // The fixed seed makes mt19937 give the same sequence on each run, so throughputs from different
  // runs are measured on the same bytes.
  std::mt19937 rng(42);
  static const char* words[] = {"NoteOn ", "NoteOff ", "Channel ", "Program ", "Tempo ", "\n", "Velocity ", "Bank "};
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 40; i++) s += words[rng() % 8];
        break;
      case 1:
        for (int i = 0; i < 200; i++) s += static_cast<char>(rng());
        break;
      // Twelve bytes from 0x90 to 0x9f repeated 30 times give 360 bytes that compress mostly into
      // back references at distance 12.
      case 2: {
        std::string pattern;
        for (int i = 0; i < 12; i++) pattern += static_cast<char>(0x90 + rng() % 16);
        for (int i = 0; i < 30; i++) s += pattern;
        break;
      }
      default:
        s.append(300, static_cast<char>(rng() % 4));
    }
  }
  // The last chunk usually runs past the target, so the excess is cut to make the length exact for
  // the check in main.
  s.resize(size);
  return s;
}

std::vector<uint8_t> compress(const std::string& data) {
  z_stream s{};
  // Negative window bits select raw DEFLATE with a 32 KB window and no zlib header or checksum;
  // theirs() must pass the same -15.
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for these settings, which lets a single deflate call with
  // Z_FINISH write the whole stream.
  std::vector<uint8_t> out(deflateBound(&s, data.size()));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct Feed {
  const std::vector<uint8_t>* data;
  size_t pos;
};

// Hands out the next bytes up to size and advances pos; once the data is used up it returns 0.
long feed_read(char* buffer, long size, void* context) {
  Feed* f = static_cast<Feed*>(context);
  size_t n = f->data->size() - f->pos;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  if (n) std::memcpy(buffer, f->data->data() + f->pos, n);
  f->pos += n;
  return static_cast<long>(n);
}

constexpr size_t kPiece = 16384;  // what a reader asks for at a time

// Each read offers a full kPiece whatever is left, so out needs kPiece bytes beyond the decoded
// size. A result of 0 or less ends the loop, and a short total then shows up in main.
size_t ours(const std::vector<uint8_t>& compressed, std::string& out) {
  Feed feed{&compressed, 0};
  InflateDecoder* d = inflate_open(feed_read, &feed);
  size_t total = 0;
  long got;
  while ((got = inflate_read(d, out.data() + total, static_cast<long>(kPiece))) > 0) total += static_cast<size_t>(got);
  inflate_close(d);
  return total;
}

size_t theirs(const std::vector<uint8_t>& compressed, std::string& out) {
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  size_t total = 0;
  int rc = Z_OK;
  // Z_STREAM_END leaves the loop as any error does; only the returned total tells them apart.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(out.data() + total);
    s.avail_out = static_cast<uInt>(kPiece);
    rc = inflate(&s, Z_NO_FLUSH);
    total = s.total_out;
  }
  inflateEnd(&s);
  return total;
}

template <class F>
double best_seconds(F f, int rounds) {
  // The fastest round counts, as it is the one least disturbed by other load.
  double best = 1e9;
  for (int i = 0; i < rounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  const size_t size = 10u << 20;
  std::string input = make_input(size);
  std::vector<uint8_t> compressed = compress(input);
  std::string a(size + kPiece, '\0'), b(size + kPiece, '\0');
  size_t na = 0, nb = 0;
  double ta = best_seconds([&] { na = ours(compressed, a); }, 7);
  double tb = best_seconds([&] { nb = theirs(compressed, b); }, 7);
  bool same = na == size && nb == size && std::memcmp(a.data(), input.data(), size) == 0;
  std::printf("input %zu bytes, compressed %zu bytes\n", size, compressed.size());
  // The size cancels out of the ratio: 0.05 s for ours against 0.04 s for zlib gives 0.80, and
  // above 1 ours is faster.
  std::printf("ours: %.1f MB/s   zlib: %.1f MB/s   ratio %.2f   %s\n", size / ta / 1e6, size / tb / 1e6, tb / ta,
              same ? "output identical" : "OUTPUT DIFFERS");
  return same ? 0 : 1;
}
