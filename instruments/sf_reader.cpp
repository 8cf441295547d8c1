/*
 * Parses a SoundFont's RIFF stream into a SoundFontFile without loading the sample data.
 * read_soundfont resets the result and runs a Reader, which walks the top-level LISTs and hands
 * their sub-chunks to one method for each list type; a shared Cursor counts the position. Headers
 * go straight into the result, while bag, generator and modulator tables wait in Tables until the
 * walk ends and build_layers cuts them into layers. The version found in INFO decides how later
 * chunks are decoded, so it has to come first. finish_sample_headers is a separate pass that
 * derives sizes and loop guards from neighbouring sample headers.
 */
#include "instruments/sf_reader.h"

#include <algorithm>
#include <cstring>

#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "streams/input_file.h"

namespace {

constexpr uint32_t kInfoShowLimit = 96;
// Tables are read in pieces of this size, so that a chunk size read from
// the file never decides an allocation before the bytes are really there.
constexpr uint32_t kReadPiece = 1u << 20;
// Frames after the last sample that a loop may read into.
constexpr uint32_t kDefaultLoopGuard = 48;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 as an
// int would run into the sign bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Chunk ids are four bytes with no NUL behind them, hence memcmp over a fixed length rather than a
// string compare.
bool id_is(const uint8_t* id, const char* want) { return std::memcmp(id, want, 4) == 0; }

// A name field: cut at its 20th byte and at its first NUL, trailing spaces dropped.
std::string field_name(const uint8_t* p) {
  size_t n = 0;
  while (n < kSfSampleNameSize - 1 && p[n] != 0) n++;
  while (n > 0 && p[n - 1] == ' ') n--;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The file as a sequence of bytes with the position counted here, so that
// the sample data's offset is known whatever kind of stream it is.
struct Cursor {
  InputFile* file;
  uint64_t pos = 0;
  // Grows only in read, not in skip, so passing over the sample data moves pos but is not counted
  // as bytes read.
  uint64_t bytes_read = 0;

  // True only when all n bytes arrived. A short read still advances pos by what was delivered, and
  // an error result leaves the counts alone.
  bool read(void* out, uint32_t n) {
    const long got = url_nread(file->url, out, static_cast<long>(n));
    if (got > 0) {
      pos += static_cast<uint64_t>(got);
      bytes_read += static_cast<uint64_t>(got);
    }
    return got == static_cast<long>(n);
  }
  // Reads n bytes into out, growing it piece by piece; false when the file ends first.
  bool read_bytes(uint32_t n, std::vector<uint8_t>& out) {
    out.clear();
    // A chunk claiming 3 MiB in a file with 10 bytes left allocates one piece, fails its read and
    // stops there. After a failure out holds a partly filled piece, so callers discard it.
    while (out.size() < n) {
      const uint32_t piece = std::min<uint32_t>(kReadPiece, n - static_cast<uint32_t>(out.size()));
      const size_t at = out.size();
      out.resize(at + piece);
      if (!read(out.data() + at, piece)) return false;
    }
    return true;
  }
  void skip(uint32_t n) {
    if (n == 0) return;
    url_skip(file->url, static_cast<long>(n));
    pos += n;
  }
};

// Marks where one layer's generators and modulators begin; they end where the next bag's begin, so
// a bag is only usable together with its successor.
struct Bag {
  uint16_t gen_index;
  uint16_t mod_index;
};

struct Tables {
  std::vector<Bag> pbag, ibag;
  std::vector<SfGenerator> pgen, igen;
  std::vector<SfModulator> pmod, imod;
  // Set when the chunk is met, even if it holds no records, so that an absent table can be told
  // from an empty one. Modulators have no flag because layers can be built without them.
  bool have_pbag = false, have_ibag = false, have_pgen = false, have_igen = false;
};

class Reader {
 public:
  Reader(InputFile* f, SoundFontFile* sf, const char* name) : c_{f}, sf_(sf), name_(name) {}
  int run();

 private:
  // false: a sub-chunk header could not be read and reading of the file stops.
  bool read_list(const uint8_t* type, uint32_t remaining);
  void read_info_chunk(const uint8_t* id, uint32_t size);
  bool read_sdta_chunk(const uint8_t* id, uint32_t size);
  bool read_pdta_chunk(const uint8_t* id, uint32_t size);
  void build_layers();
  template <typename Header>
  void build_layers_of(std::vector<Header>& headers, const std::vector<Bag>& bags,
                       const std::vector<SfGenerator>& gens, const std::vector<SfModulator>& mods,
                       const char* what);

  Cursor c_;
  SoundFontFile* sf_;
  const char* name_;
  Tables t_;
  // Lets read_info_chunk, which returns nothing, report a failed read; read_list checks it after
  // each sub-chunk.
  bool stopped_ = false;
};

// Returns -1 only when the RIFF or sfbk mark is missing. A file that breaks off later still gives
// 0, with whatever was read before the break.
int Reader::run() {
  uint8_t h[8];
  if (!c_.read(h, 4) || !id_is(h, "RIFF")) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: *** not a RIFF file", name_);
    return -1;
  }
  // The first read takes the RIFF size and the second overwrites it: the walk runs until the
  // stream ends and doesn't rely on that size.
  if (!c_.read(h, 4) || !c_.read(h, 4) || !id_is(h, "sfbk")) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: *** not a SoundFont file", name_);
    return -1;
  }
  while (!stopped_ && c_.read(h, 8)) {
    const uint32_t size = le32(h + 4);
    if (!id_is(h, "LIST")) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** illegal id in level 0: %4.4s %4d", name_,
           reinterpret_cast<const char*>(h), static_cast<int>(size));
      c_.skip(size);
      continue;
    }
    uint8_t type[4];
    if (!c_.read(type, 4)) break;
    cmsg(CMSG_INFO, VERB_DEBUG, "%c%c%c%c:", type[0], type[1], type[2], type[3]);
    // The list size includes the four type bytes just read. A size below 4 is taken as an empty
    // list, since the unsigned subtraction would wrap to nearly 4 GiB.
    const uint32_t remaining = size >= 4 ? size - 4 : 0;
    if (id_is(type, "INFO") || id_is(type, "sdta") || id_is(type, "pdta")) {
      if (id_is(type, "INFO")) {
        sf_->info_pos = static_cast<uint32_t>(c_.pos);
        sf_->info_size = remaining;
      }
      if (!read_list(type, remaining)) break;
    } else {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** illegal id in level 1: %4.4s", name_,
           reinterpret_cast<const char*>(type));
      c_.skip(remaining);
    }
  }
  // Runs after the whole walk, also one cut short, because headers, bags and generators sit in
  // separate chunks and refer to each other by index.
  build_layers();
  sf_->bytes_read = c_.bytes_read;
  return 0;
}

bool Reader::read_list(const uint8_t* type, uint32_t remaining) {
  while (remaining >= 8) {
    uint8_t h[8];
    if (!c_.read(h, 8)) return false;
    // Both subtractions stay at or above 0: the loop guarantees the 8 header bytes, and size is
    // cut below. With 100 bytes left, a sub-chunk claiming 200 gets 92 and ends the list.
    remaining -= 8;
    uint32_t size = le32(h + 4);
    cmsg(CMSG_INFO, VERB_DEBUG, " %c%c%c%c:", h[0], h[1], h[2], h[3]);
    // A sub-chunk cannot be larger than the list that holds it.
    if (size > remaining) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** chunk %4.4s (%u bytes) is larger than its list, cut to %u", name_,
           reinterpret_cast<const char*>(h), static_cast<unsigned>(size), static_cast<unsigned>(remaining));
      size = remaining;
    }
    remaining -= size;
    if (id_is(type, "INFO")) {
      read_info_chunk(h, size);
    } else if (id_is(type, "sdta")) {
      if (!read_sdta_chunk(h, size)) return false;
    } else if (!read_pdta_chunk(h, size)) {
      return false;
    }
    if (stopped_) return false;
  }
  // Fewer than 8 bytes can't hold another header; skipping them puts the cursor on the next
  // top-level chunk.
  c_.skip(remaining);
  return true;
}

void Reader::read_info_chunk(const uint8_t* id, uint32_t size) {
  if (id_is(id, "ifil") && size >= 4) {
    uint8_t v[4];
    if (!c_.read(v, 4)) {
      stopped_ = true;
      return;
    }
    sf_->version = le16(v);
    sf_->minor = le16(v + 2);
    cmsg(CMSG_INFO, VERB_DEBUG, "  version %d, minor %d", sf_->version, sf_->minor);
    c_.skip(size - 4);
    return;
  }
  if (id_is(id, "INAM")) {
    std::vector<uint8_t> text;
    if (!c_.read_bytes(size, text)) {
      stopped_ = true;
      return;
    }
    // The name ends at the first NUL, or at the end of the chunk if there is none.
    sf_->name.assign(reinterpret_cast<const char*>(text.data()),
                     std::find(text.begin(), text.end(), uint8_t{0}) - text.begin());
    cmsg(CMSG_INFO, VERB_DEBUG, "  name %s", sf_->name.c_str());
    return;
  }
  // Other INFO texts are read only to be shown, so at lower verbosity they are skipped.
  if (ctl != nullptr && ctl->verbosity >= VERB_DEBUG) {
    const uint32_t shown = std::min(size, kInfoShowLimit);
    // Room for 96 characters, the three dots and the closing NUL.
    char text[kInfoShowLimit + 4];
    if (!c_.read(text, shown)) {
      stopped_ = true;
      return;
    }
    text[shown] = '\0';
    if (size > kInfoShowLimit) std::strcat(text, "...");
    cmsg(CMSG_INFO, VERB_DEBUG, "  %s", text);
    c_.skip(size - shown);
    return;
  }
  c_.skip(size);
}

bool Reader::read_sdta_chunk(const uint8_t* id, uint32_t size) {
  if (id_is(id, "smpl")) {
    // Only the place and length are noted here, so the samples can be fetched later without
    // walking the file again.
    sf_->sample_data_pos = static_cast<uint32_t>(c_.pos);
    sf_->sample_data_size = size;
    sf_->sample_data_found = true;
    c_.skip(size);
    return true;
  }
  if (id_is(id, "snam")) {
    if (sf_->version != 1) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** version 2 has obsolete format??", name_);
      c_.skip(size);
      return true;
    }
    std::vector<uint8_t> data;
    if (!c_.read_bytes(size, data)) return false;
    const size_t count = size / kSfSampleNameSize;
    // Version 1 keeps sample names apart from the headers, and either chunk may come first. If
    // this one does, it sizes the table, and the later shdr fills in the numbers without touching
    // the names.
    if (sf_->samples.empty()) {
      sf_->samples.resize(count);
    } else if (sf_->samples.size() != count) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** different # of samples ?? (%d : %d)\n", name_,
           static_cast<int>(sf_->samples.size()), static_cast<int>(count));
      // Names that can't be matched to headers by index are dropped; the chunk has been consumed,
      // so reading goes on.
      return true;
    }
    for (size_t i = 0; i < count; i++) sf_->samples[i].name = field_name(data.data() + i * kSfSampleNameSize);
    return true;
  }
  c_.skip(size);
  return true;
}

bool Reader::read_pdta_chunk(const uint8_t* id, uint32_t size) {
  const bool v1 = sf_->version == 1;
  // Stays 0 for ids that are not decoded, which includes pmod and imod in a version 1 file; those
  // chunks are skipped whole.
  uint32_t record = 0;
  if (id_is(id, "phdr")) record = kSfPresetHeaderSize;
  else if (id_is(id, "pbag") || id_is(id, "ibag")) record = kSfBagSize;
  else if (id_is(id, "pgen") || id_is(id, "igen")) record = kSfGeneratorSize;
  else if (id_is(id, "inst")) record = kSfInstrumentHeaderSize;
  else if (id_is(id, "shdr")) record = v1 ? kSfSampleHeaderSizeV1 : kSfSampleHeaderSize;
  else if (!v1 && (id_is(id, "pmod") || id_is(id, "imod"))) record = kSfModulatorSize;
  if (record == 0) {  // anything else
    c_.skip(size);
    return true;
  }
  std::vector<uint8_t> data;
  if (!c_.read_bytes(size, data)) return false;
  // The division drops an incomplete record at the end of the chunk, so the loops below stay
  // inside data.
  const size_t count = size / record;
  const uint8_t* p = data.data();

  if (id_is(id, "phdr")) {
    sf_->presets.resize(count);
    for (size_t i = 0; i < count; i++, p += record) {
      SfPresetRecord& r = sf_->presets[i];
      r.name = field_name(p);
      r.preset = le16(p + 20);
      r.bank = le16(p + 22);
      r.bag_index = le16(p + 24);
      cmsg(CMSG_INFO, VERB_DEBUG, "  Preset %d (%s) index=%d bank=%d preset=%d", static_cast<int>(i),
           r.name.c_str(), r.bag_index, r.bank, r.preset + sf_->shown_progbase);
    }
  } else if (id_is(id, "pbag") || id_is(id, "ibag")) {
    // The first letter of the id picks the preset or the instrument side; both share one record
    // layout.
    std::vector<Bag>& bags = id[0] == 'p' ? t_.pbag : t_.ibag;
    (id[0] == 'p' ? t_.have_pbag : t_.have_ibag) = true;
    bags.resize(count);
    for (size_t i = 0; i < count; i++, p += record) bags[i] = Bag{le16(p), le16(p + 2)};
  } else if (id_is(id, "pmod") || id_is(id, "imod")) {
    std::vector<SfModulator>& mods = id[0] == 'p' ? t_.pmod : t_.imod;
    mods.resize(count);
    for (size_t i = 0; i < count; i++, p += record)
      mods[i] = SfModulator{le16(p), le16(p + 2), static_cast<int16_t>(le16(p + 4)), le16(p + 6), le16(p + 8)};
  } else if (id_is(id, "pgen") || id_is(id, "igen")) {
    std::vector<SfGenerator>& gens = id[0] == 'p' ? t_.pgen : t_.igen;
    (id[0] == 'p' ? t_.have_pgen : t_.have_igen) = true;
    gens.resize(count);
    for (size_t i = 0; i < count; i++, p += record)
      gens[i] = SfGenerator{le16(p), static_cast<int16_t>(le16(p + 2))};
  } else if (id_is(id, "inst")) {
    sf_->instruments.resize(count);
    for (size_t i = 0; i < count; i++, p += record) {
      SfInstrumentHeader& r = sf_->instruments[i];
      r.name = field_name(p);
      r.bag_index = le16(p + 20);
      cmsg(CMSG_INFO, VERB_DEBUG, "  InstHdr %d (%s) bagNdx=%d", static_cast<int>(i), r.name.c_str(), r.bag_index);
    }
  } else if (!v1) {  // "shdr", version 2
    sf_->samples.resize(count);
    for (size_t i = 0; i < count; i++, p += record) {
      SoundFontSample& s = sf_->samples[i];
      s.name = field_name(p);
      s.start = le32(p + 20);
      s.end = le32(p + 24);
      s.loop_start = le32(p + 28);
      s.loop_end = le32(p + 32);
      s.sample_rate = le32(p + 36);
      s.root_key = p[40];
      // The byte is signed: 251 means -5.
      s.pitch_correction = static_cast<int8_t>(p[41]);
      s.sample_link = le16(p + 42);
      s.sample_type = le16(p + 44);
    }
  } else {  // "shdr", version 1: no names, no rates, no keys
    sf_->samples.resize(count);
    bool all_rom = true;
    for (size_t i = 0; i < count; i++, p += record) {
      SoundFontSample& s = sf_->samples[i];
      s.start = le32(p);
      s.end = le32(p + 4);
      s.loop_start = le32(p + 8);
      s.loop_end = le32(p + 12);
      s.sample_rate = 44100;
      s.root_key = 60;
      s.pitch_correction = 0;
      s.sample_link = 0;
      // Samples at the head of the table that start beyond 0 lie in the sound ROM.
      all_rom = all_rom && s.start != 0;
      // With starts 500, 900, 0, 400 the first two samples are marked 0x8001 and the others 1: the
      // first start of 0 ends the ROM run for good.
      s.sample_type = all_rom ? 0x8001 : 1;
    }
  }
  return true;
}

template <typename Header>
void Reader::build_layers_of(std::vector<Header>& headers, const std::vector<Bag>& bags,
                             const std::vector<SfGenerator>& gens, const std::vector<SfModulator>& mods,
                             const char* what) {
  // A header's bags run up to the next header's bag_index, so the last header only closes the one
  // before it and gets no layers itself.
  for (size_t i = 0; i + 1 < headers.size(); i++) {
    Header& h = headers[i];
    int from = h.bag_index, to = headers[i + 1].bag_index;
    if (to - from < 0) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: illegal layer numbers %d", name_, to - from);
      // Gives up this header only; the ones after it are still built.
      continue;
    }
    // Each layer's generators end where the next bag's begin, so the last
    // usable bag is one before the end of the table.
    const int usable = static_cast<int>(bags.size()) - 1;
    if (to > usable) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: %s %d (%s): bag indexes %d..%d beyond the %d bags of the file", name_,
           what, static_cast<int>(i), h.name.c_str(), from, to, usable < 0 ? 0 : usable);
      // With 5 bags usable is 4, so a header claiming bags 2..6 is cut to 2..4 and gets layers
      // from bags 2 and 3, the latter ending at bag 4.
      to = std::max(usable, from);
      if (from > usable) continue;
    }
    for (int b = from; b < to; b++) {
      int g0 = bags[b].gen_index, g1 = bags[b + 1].gen_index;
      if (g1 - g0 < 0) {
        cmsg(CMSG_WARNING, VERB_NORMAL, "%s: illegal list numbers %d", name_, g1 - g0);
        // Drops the rest of this header's layers and keeps those already built.
        break;
      }
      if (g1 > static_cast<int>(gens.size())) {
        cmsg(CMSG_WARNING, VERB_NORMAL, "%s: %s %d (%s): generator indexes %d..%d beyond the %d generators", name_,
             what, static_cast<int>(i), h.name.c_str(), g0, g1, static_cast<int>(gens.size()));
        g1 = static_cast<int>(gens.size());
        if (g0 > g1) break;
      }
      // Every pass that gets here adds one entry to layers and one to mod_layers, empty if need
      // be, so the same index means the same layer in both.
      h.layers.emplace_back(gens.begin() + g0, gens.begin() + g1);
      // Modulator indexes out of order or beyond the table give the layer none.
      const int m0 = bags[b].mod_index, m1 = bags[b + 1].mod_index;
      if (m0 < m1 && m1 <= static_cast<int>(mods.size()))
        h.mod_layers.emplace_back(mods.begin() + m0, mods.begin() + m1);
      else
        h.mod_layers.emplace_back();
    }
  }
}

void Reader::build_layers() {
  // If any of the four tables is missing, presets and instruments alike stay without layers,
  // though the read still succeeds.
  if (!(t_.have_pbag && t_.have_pgen && t_.have_ibag && t_.have_igen)) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: *** illegal bags / gens", name_);
    return;
  }
  build_layers_of(sf_->presets, t_.pbag, t_.pgen, t_.pmod, "preset");
  build_layers_of(sf_->instruments, t_.ibag, t_.igen, t_.imod, "instrument");
}

}  // namespace

int read_soundfont(InputFile* file, SoundFontFile* sf, const char* file_name) {
  const int shown_progbase = sf->shown_progbase;
  *sf = SoundFontFile{};
  // Carried over the reset because it is the caller's setting, not file content; the preset
  // messages add it to the program number.
  sf->shown_progbase = shown_progbase;
  Reader r(file, sf, file_name != nullptr ? file_name : "(soundfont)");
  return r.run();
}

// Needs the samples in file order, as each one is judged against its neighbours. The version 1
// loop shift is added in place, so a second call would move the loops again.
void finish_sample_headers(SoundFontFile* sf) {
  int64_t prev_end = 0;
  const size_t n = sf->samples.size();
  for (size_t i = 0; i < n; i++) {
    SoundFontSample& s = sf->samples[i];
    if (sf->version == 1) {
      s.loop_start += 1;
      s.loop_end += 2;
    }
    const bool last = i + 1 == n;
    const int64_t next_start = last ? 0 : sf->samples[i + 1].start;
    // Gets no data if it is a ROM sample or begins before the previous sample's end. A start of 0
    // is exempt from the overlap test.
    if ((s.sample_type & kSfRomSample) || (s.start != 0 && s.start < prev_end)) {
      s.size = 0;
    } else {
      int64_t d = next_start - int64_t{s.start};
      // The size normally reaches to the next sample's start, gap included: start 1000, end 1500,
      // next 1546 gives 546 frames. The last sample, or one whose successor starts earlier, uses
      // its own end plus 48, here 548.
      if (last || d < 0) d = int64_t{s.end} - s.start + kDefaultLoopGuard;
      s.size = static_cast<uint32_t>(std::clamp<int64_t>(d, 0, UINT32_MAX));
    }
    // The guard is the gap behind the sample, at most 48 frames: 46 in the example above, 48 if
    // the next sample began at 3000. An overlapping successor also gives 48.
    int64_t guard = last ? kDefaultLoopGuard : next_start - int64_t{s.end};
    if (guard < 0 || guard > kDefaultLoopGuard) guard = kDefaultLoopGuard;
    s.loop_guard = static_cast<uint32_t>(guard);
    prev_end = s.end;
  }
}

// Unlike the reset in read_soundfont, this one clears shown_progbase too.
void free_soundfont_description(SoundFontFile* sf) { *sf = SoundFontFile{}; }
