// A stand-in for the outside Recomposer converter, built by the tests: any
// file becomes one fixed Standard MIDI song, a single note of one second
// whose key is 60 + the conversion mode. A title starting "convert-fail"
// makes the conversion fail, "convert-empty" gives no data.
#include <cstring>
#include <vector>

namespace {

struct Converted {
  std::vector<unsigned char> smf;
};

std::vector<unsigned char> one_note_song(int key) {
  // Format 0, 480 ticks a quarter, 120 per minute: 960 ticks are one second.
  std::vector<unsigned char> s = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                  'M', 'T', 'r', 'k', 0, 0, 0, 13,
                                  0x00, 0x90, static_cast<unsigned char>(key), 100,
                                  0x87, 0x40, 0x80, static_cast<unsigned char>(key), 0,
                                  0x00, 0xFF, 0x2F, 0x00};
  return s;
}

bool title_starts(const unsigned char* data, long length, const char* text) {
  const size_t n = std::strlen(text);
  return length >= static_cast<long>(32 + n) && std::memcmp(data + 32, text, n) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* rcpcvConvertFileFromBuffer(const void* data, long length, int mode,
                                                                         void*, void*, void*, void*) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (title_starts(bytes, length, "convert-fail")) return nullptr;
  auto* c = new Converted;
  if (!title_starts(bytes, length, "convert-empty")) c->smf = one_note_song(60 + mode);
  return c;
}

__attribute__((visibility("default"))) long rcpcvGetSMFLength(void* handle) {
  return static_cast<long>(static_cast<Converted*>(handle)->smf.size());
}

__attribute__((visibility("default"))) const void* rcpcvGetSMF(void* handle) {
  Converted* c = static_cast<Converted*>(handle);
  return c->smf.empty() ? nullptr : c->smf.data();
}

__attribute__((visibility("default"))) void rcpcvDeleteObject(void* handle) { delete static_cast<Converted*>(handle); }
}
