/*
 * Holds the table of output modes and the operations on it: lookup by letter or file extension,
 * changing a mode's encoding from option letters, and copying a record. Lookups return the table's
 * own records, so letters applied to one change that record itself. copy_play_mode gives the
 * caller a separate record with its own writer state, which free_play_mode_copy must release. A
 * mode that discards its output is defined here too.
 */
#include "output/output.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ctl/control_mode.h"
#include "output/aiff_file.h"
#include "output/audio_device.h"
#include "output/au_file.h"
#include "output/raw_file.h"
#include "output/sndfile_file.h"
#include "output/sound_file.h"
#include "output/wave_file.h"

namespace {

// No descriptor is involved: 0 merely marks the record open, and null_close puts back -1.
int null_open(PlayMode* self) {
  self->handle = 0;
  return 0;
}
void null_close(PlayMode* self) { self->handle = -1; }
int null_output_data(PlayMode*, int32_t*, int32_t) { return 0; }
int null_drain(PlayMode*) { return 0; }
void null_purge(PlayMode*) {}
int32_t null_current_samples(PlayMode*) { return -1; }
int null_output_busy(PlayMode*) { return 0; }

}  // namespace

ZT_PER_ENGINE PlayMode null_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 16, {0, 0, 0, 0}, "No output", 'n', nullptr,
    null_open, null_close, null_output_data, null_drain, null_purge, null_current_samples, null_output_busy,
};

ZT_PER_ENGINE PlayMode* play_mode_list[] = {
    &audio_device_play_mode,  // the audio device, 'd'
    &wave_play_mode, &raw_play_mode, &au_play_mode, &aiff_play_mode,
    &flac_play_mode, &vorbis_play_mode, &opus_play_mode,
    &null_play_mode,  // keep last: tests and benchmarks pick it by letter
    nullptr,
};

namespace {

// A copy's record first, so the copy is freed from its record.
struct ModeCopy {
  PlayMode mode;
  SoundFile* file;  // a plain file writer's
  void* coder;      // a FLAC/Ogg writer's
};
static_assert(std::is_standard_layout_v<ModeCopy> && offsetof(ModeCopy, mode) == 0, "the record comes first");

}  // namespace

// Returns null for a null mode, for a context of unknown kind, and for the audio device, whose
// queue and position live outside the record. The device is recognised by its open function, so a
// duplicate of its record is refused too.
PlayMode* copy_play_mode(const PlayMode* mode) {
  if (mode == nullptr || mode->open == audio_device_play_mode.open) return nullptr;
  auto* copy = new ModeCopy{*mode, nullptr, nullptr};
  // The source may be open; the copy must start closed and not share its handle.
  copy->mode.handle = -1;
  if (is_sndfile_mode(mode)) {
    copy->coder = copy_sndfile_context(mode);
    copy->mode.context = copy->coder;
  } else if (sound_file_of(*mode) != nullptr) {
    copy->file = new SoundFile;
    copy->mode.context = copy->file;
  } else if (mode->context != nullptr) {
    delete copy;  // state this file does not know how to copy
    return nullptr;
  }
  return &copy->mode;
}

// Takes only null or a pointer from copy_play_mode: the cast back relies on the record being the
// first member of a ModeCopy, and a table entry has no such block around it.
void free_play_mode_copy(PlayMode* copy) {
  if (copy == nullptr) return;
  auto* c = reinterpret_cast<ModeCopy*>(copy);
  if (c->coder != nullptr) free_sndfile_context(c->coder);
  delete c->file;
  delete c;
}

PlayMode* find_play_mode(char letter) {
  for (int i = 0; play_mode_list[i] != nullptr; i++)
    if (play_mode_list[i]->id_character == letter) return play_mode_list[i];
  return nullptr;
}

// Letters act from left to right, so a later one overrides an earlier: "1U" ends as 8-bit µ-law,
// "U1" as 16-bit linear. A failure returns 1 and keeps the changes already made.
int apply_output_format_letters(PlayMode* mode, const char* letters) {
  if (letters == nullptr) return 0;
  for (const char* p = letters; *p != '\0'; p++) {
    int32_t& enc = mode->encoding;
    switch (*p) {
      case '1':
        enc = (enc | ENC_16BIT) & ~(ENC_ULAW | ENC_ALAW);
        break;
      case 'l':
        // Leaves the width alone: after 'U' has cleared the 16-bit flag, 'l' gives 8-bit linear.
        enc &= ~(ENC_ULAW | ENC_ALAW);
        break;
      case '8':
        enc &= ~ENC_16BIT;
        break;
      case 'A':
        enc = (enc | ENC_ALAW) & ~(ENC_ULAW | ENC_16BIT);
        break;
      case 'U':
        enc = (enc | ENC_ULAW) & ~(ENC_ALAW | ENC_16BIT);
        break;
      case 'M':
        enc |= ENC_MONO;
        break;
      case 'S':
        enc &= ~ENC_MONO;
        break;
      case 's':
        enc |= ENC_SIGNED;
        break;
      case 'u':
        enc &= ~ENC_SIGNED;
        break;
      case 'x':
        // A toggle, so a second 'x' undoes the first.
        enc ^= ENC_BYTESWAP;
        break;
      case 'q': {
        if (!is_sndfile_mode(mode)) {
          cmsg(CMSG_ERROR, VERB_NORMAL, "Unknown format modifier `%c'", *p);
          return 1;
        }
        long value = 0;
        bool digits = false;
        // Stops with p on the last digit taken, which the outer loop then steps past. A digit is
        // taken only while value is below 1000, so it cannot exceed 9999 or overflow. Without
        // digits, -1 tells a bare 'q' from "q0".
        for (; std::isdigit(static_cast<unsigned char>(p[1])) && value < 1000; p++, digits = true) value = value * 10 + (p[1] - '0');
        if (!digits) value = -1;
        if (set_sndfile_quality(mode, value) != 0) return 1;
        break;
      }
      default:
        cmsg(CMSG_ERROR, VERB_NORMAL, "Unknown format modifier `%c'", *p);
        return 1;
    }
  }
  return 0;
}

void print_output_modes(std::FILE* out) {
  std::fputs("Available output modes (-O option):\n", out);
  for (int i = 0; play_mode_list[i] != nullptr; i++) {
    const PlayMode* m = play_mode_list[i];
    if (is_sndfile_mode(m))
      std::fprintf(out, "  -O%c     %s (append qn: %s, default %d)\n", m->id_character, m->id_name,
                   m->id_character == 'F' ? "compression level 0-8" : "quality 0-10", sndfile_quality(m));
    else
      std::fprintf(out, "  -O%c     %s\n", m->id_character, m->id_name);
  }
}

void print_output_format_letters(std::FILE* out) {
  std::fputs(
      "Output format options (append to -O? option):\n"
      "   `8'    8-bit sample width\n"
      "   `1'    16-bit sample width\n"
      "   `U'    U-Law encoding\n"
      "   `A'    A-Law encoding\n"
      "   `l'    linear encoding\n"
      "   `M'    monophonic\n"
      "   `S'    stereo\n"
      "   `s'    signed output\n"
      "   `u'    unsigned output\n"
      "   `x'    byte-swapped output\n",
      out);
}

namespace {

struct Extension {
  char letter;
  const char* ext;
};
// The first extension of a letter is the one written; the others are read.
constexpr Extension kExtensions[] = {
    {'w', ".wav"}, {'r', ".raw"}, {'u', ".au"}, {'u', ".snd"}, {'a', ".aiff"}, {'a', ".aif"},
    {'F', ".flac"}, {'V', ".ogg"}, {'V', ".oga"}, {'O', ".opus"},
};

}  // namespace

const char* play_mode_extension(const PlayMode* mode) {
  if (mode == nullptr) return nullptr;
  for (const Extension& e : kExtensions)
    if (e.letter == mode->id_character) return e.ext;
  return nullptr;
}

PlayMode* play_mode_for_file_name(const char* name) {
  if (name == nullptr) return nullptr;
  const char* dot = std::strrchr(name, '.');
  const char* slash = std::strrchr(name, '/');
  // A dot before the last slash belongs to a directory: "v1.2/song" has no extension and gives
  // null.
  if (dot == nullptr || (slash != nullptr && dot < slash)) return nullptr;
  for (const Extension& e : kExtensions) {
    // Equal lengths keep the index below inside e.ext. The table is lower case, so folding the
    // name alone lets ".WAV" match.
    if (std::strlen(e.ext) != std::strlen(dot)) continue;
    bool same = true;
    for (size_t i = 0; dot[i] != '\0'; i++)
      same &= std::tolower(static_cast<unsigned char>(dot[i])) == e.ext[i];
    if (same) return find_play_mode(e.letter);
  }
  return nullptr;
}
