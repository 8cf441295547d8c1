/*
 * Collects samples, instruments and presets in a Bank and serializes them into one SoundFont byte
 * buffer. The add functions return indexes for kSampleId and kInstrument generators, so adding
 * samples first, then instruments, then presets gives each level the numbers it needs.
 * Bank::write() works from the inside out, record tables first, then chunks, lists and the RIFF
 * wrapper, since each size field needs its finished body. The last functions find and overwrite
 * fields in such a buffer.
 */
#include "tools/sf2_writer.h"

#include <algorithm>
#include <cstring>

namespace sf2w {
namespace {

constexpr uint32_t kZeroFramesAfterSample = 46;

void le16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(std::vector<uint8_t>& o, uint32_t v) {
  le16(o, v & 0xFFFF);
  le16(o, v >> 16);
}
void id(std::vector<uint8_t>& o, const char* s) {
  for (int i = 0; i < 4; i++) o.push_back(static_cast<uint8_t>(s[i]));
}
// Fixed 20-byte field: longer names are cut without a terminator, shorter ones are filled with
// zeros.
void name20(std::vector<uint8_t>& o, const std::string& s) {
  for (size_t i = 0; i < 20; i++) o.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
void chunk(std::vector<uint8_t>& o, const char* cid, const std::vector<uint8_t>& body) {
  id(o, cid);
  le32(o, static_cast<uint32_t>(body.size()));
  o.insert(o.end(), body.begin(), body.end());
  // RIFF chunks start on even offsets, so an odd body gets a zero byte that the size leaves out: 5
  // bytes store size 5 but take 6.
  if (body.size() & 1) o.push_back(0);
}
std::vector<uint8_t> list(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> o;
  id(o, "LIST");
  le32(o, static_cast<uint32_t>(body.size() + 4));
  id(o, type);
  o.insert(o.end(), body.begin(), body.end());
  return o;
}

// Bags and generators of a header list; fills bag indexes.
void zones_out(const std::vector<std::vector<Zone>>& all, const std::vector<ZoneMods>& all_mods,
               std::vector<uint8_t>& bags, std::vector<uint8_t>& gens, std::vector<uint8_t>& mods,
               std::vector<uint16_t>& first_bag) {
  uint32_t bag = 0, gen = 0, mod = 0;
  for (size_t h = 0; h < all.size(); h++) {
    const auto& zones = all[h];
    // Indexes run on across all headers, so one header's zones end where the next one's begin.
    // Headers with 2 and 1 zones give 0, 2 and, from the closing entry after the loop, 3.
    first_bag.push_back(static_cast<uint16_t>(bag));
    for (size_t zi = 0; zi < zones.size(); zi++) {
      const Zone& z = zones[zi];
      // Written before the zone's own records, so both counters still hold the index of its first
      // generator and modulator.
      le16(bags, gen);
      le16(bags, mod);
      if (zi < all_mods[h].size()) {
        for (const Mod& m : all_mods[h][zi]) {
          le16(mods, m.source);
          le16(mods, m.dest);
          le16(mods, static_cast<uint16_t>(m.amount));
          le16(mods, m.amount_source);
          le16(mods, m.transform);
          mod++;
        }
      }
      for (const Gen& g : z) {
        le16(gens, g.oper);
        le16(gens, static_cast<uint16_t>(g.amount));
        gen++;
      }
      bag++;
    }
  }
  first_bag.push_back(static_cast<uint16_t>(bag));
  le16(bags, gen);  // terminal bag
  le16(bags, mod);
  le32(gens, 0);  // terminal generator
  mods.insert(mods.end(), 10, 0);  // terminal modulator
}

}  // namespace

int Bank::add_sample(const std::string& name, const std::vector<int16_t>& frames, uint32_t rate, uint8_t root_key,
                     int8_t correction, uint32_t loop_start, uint32_t loop_end) {
  SampleHeader h;
  h.name = name;
  // Taken before the frames go in. In an empty bank, 100 frames span 0 to 100, with end one past
  // the last; after the zero frames the next sample starts at 146, and its loop start of 10 is
  // stored as 156.
  h.start = static_cast<uint32_t>(data.size());
  h.end = h.start + static_cast<uint32_t>(frames.size());
  h.loop_start = h.start + loop_start;
  h.loop_end = h.start + loop_end;
  h.rate = rate;
  h.root_key = root_key;
  h.correction = correction;
  data.insert(data.end(), frames.begin(), frames.end());
  data.insert(data.end(), kZeroFramesAfterSample, 0);
  samples.push_back(h);
  return static_cast<int>(samples.size()) - 1;
}

int Bank::add_compressed_sample(const std::string& name, const std::vector<uint8_t>& ogg, uint32_t rate,
                                uint8_t root_key, uint32_t loop_start, uint32_t loop_end) {
  SampleHeader h;
  h.name = name;
  // Counts bytes in compressed, which match offsets in the written chunk only while data is empty,
  // because write() puts data first.
  h.start = static_cast<uint32_t>(compressed.size());
  h.end = h.start + static_cast<uint32_t>(ogg.size());
  // Not shifted by start, unlike in add_sample().
  h.loop_start = loop_start;
  h.loop_end = loop_end;
  h.rate = rate;
  h.root_key = root_key;
  h.type = 0x11;  // mono, Ogg Vorbis
  compressed.insert(compressed.end(), ogg.begin(), ogg.end());
  samples.push_back(h);
  version = 3;
  minor = 1;
  return static_cast<int>(samples.size()) - 1;
}

int Bank::add_instrument(const std::string& n, std::vector<Zone> zones) {
  instruments.push_back(Instrument{n, std::move(zones), {}});
  return static_cast<int>(instruments.size()) - 1;
}

int Bank::add_preset(const std::string& n, int b, int p, std::vector<Zone> zones) {
  presets.push_back(Preset{n, p, b, std::move(zones), {}});
  return static_cast<int>(presets.size()) - 1;
}

std::vector<uint8_t> Bank::write() const {
  std::vector<uint8_t> info, v;
  le16(v, static_cast<uint32_t>(version));
  le16(v, static_cast<uint32_t>(minor));
  chunk(info, "ifil", v);
  std::vector<uint8_t> nm(name.begin(), name.end());
  // The terminator and the evening byte belong to the body and count in its size: "test bank"
  // takes 10 bytes.
  nm.push_back(0);
  if (nm.size() & 1) nm.push_back(0);
  chunk(info, "INAM", nm);
  std::vector<uint8_t> eng{'E', 'M', 'U', '8', '0', '0', '0', 0};
  chunk(info, "isng", eng);

  std::vector<uint8_t> sdta, smpl;
  for (int16_t s : data) le16(smpl, static_cast<uint16_t>(s));
  smpl.insert(smpl.end(), compressed.begin(), compressed.end());
  if (smpl.size() & 1) smpl.push_back(0);
  chunk(sdta, "smpl", smpl);
  // Version 1 keeps the names here, in sample order, and the header loop below leaves them out.
  if (version == 1) {
    std::vector<uint8_t> snam;
    for (const SampleHeader& h : samples) name20(snam, h.name);
    chunk(sdta, "snam", snam);
  }

  std::vector<std::vector<Zone>> pz, iz;
  std::vector<ZoneMods> pm, im;
  for (const Preset& p : presets) pz.push_back(p.zones), pm.push_back(p.mods);
  for (const Instrument& i : instruments) iz.push_back(i.zones), im.push_back(i.mods);
  std::vector<uint8_t> phdr, pbag, pgen, inst, ibag, igen, shdr, pmod, imod;
  std::vector<uint16_t> pfirst, ifirst;
  zones_out(pz, pm, pbag, pgen, pmod, pfirst);
  zones_out(iz, im, ibag, igen, imod, ifirst);
  // The pass beyond the last preset writes the terminal record, even for an empty bank.
  // zones_out() returns one more index than there are presets, so pfirst[i] stays in range.
  for (size_t i = 0; i <= presets.size(); i++) {
    const bool end = i == presets.size();
    name20(phdr, end ? "EOP" : presets[i].name);
    le16(phdr, end ? 0 : static_cast<uint32_t>(presets[i].preset));
    le16(phdr, end ? 0 : static_cast<uint32_t>(presets[i].bank));
    le16(phdr, pfirst[i]);
    le32(phdr, 0);
    le32(phdr, 0);
    le32(phdr, 0);
  }
  for (size_t i = 0; i <= instruments.size(); i++) {
    name20(inst, i == instruments.size() ? "EOI" : instruments[i].name);
    le16(inst, ifirst[i]);
  }
  for (size_t i = 0; i <= samples.size(); i++) {
    const bool end = i == samples.size();
    // Version 1 gets no terminal record, and its headers stop after the four positions: 16 bytes
    // instead of 46.
    if (end && version == 1) break;
    const SampleHeader h = end ? SampleHeader{"EOS", 0, 0, 0, 0, 0, 0, 0, 0, 0} : samples[i];
    if (version != 1) name20(shdr, h.name);
    le32(shdr, h.start);
    le32(shdr, h.end);
    le32(shdr, h.loop_start);
    le32(shdr, h.loop_end);
    if (version == 1) continue;
    le32(shdr, h.rate);
    shdr.push_back(h.root_key);
    shdr.push_back(static_cast<uint8_t>(h.correction));
    le16(shdr, h.link);
    le16(shdr, h.type);
  }
  std::vector<uint8_t> pdta;
  chunk(pdta, "phdr", phdr);
  chunk(pdta, "pbag", pbag);
  chunk(pdta, "pmod", pmod);
  chunk(pdta, "pgen", pgen);
  chunk(pdta, "inst", inst);
  chunk(pdta, "ibag", ibag);
  chunk(pdta, "imod", imod);
  chunk(pdta, "igen", igen);
  chunk(pdta, "shdr", shdr);

  std::vector<uint8_t> body;
  id(body, "sfbk");
  for (const auto& l : {list("INFO", info), list("sdta", sdta), list("pdta", pdta)})
    body.insert(body.end(), l.begin(), l.end());
  std::vector<uint8_t> out;
  id(out, "RIFF");
  // Leaves out the 8 bytes of the RIFF id and this size field.
  le32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Tries each byte offset instead of walking chunk sizes, so it still works after a size was
// patched, but equal bytes inside earlier data match too. Starts after the 12-byte RIFF header and
// stops where an 8-byte chunk header no longer fits.
size_t find_chunk(const std::vector<uint8_t>& file, const char cid[4]) {
  for (size_t i = 12; i + 8 <= file.size(); i++)
    if (std::memcmp(file.data() + i, cid, 4) == 0) return i;
  return static_cast<size_t>(-1);
}

// Overwrites in place, so at + 4 must not pass the end of the buffer. A chunk found at i has its
// size at i + 4.
void put_le32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) file[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void put_le16(std::vector<uint8_t>& file, size_t at, uint16_t v) {
  file[at] = static_cast<uint8_t>(v);
  file[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace sf2w
