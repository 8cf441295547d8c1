/*
 * Turns Standard MIDI File data into events in the song's collector and, on a separate path, finds
 * a display title without loading the song. The reader takes timing and format from the header,
 * then copies each track chunk into memory and decodes events from that copy. Texts become lyric,
 * marker or karaoke events, stored titles, or printed lines, depending on the track and karaoke
 * state. Header results and the end of the current track live in per-engine variables shared by
 * the helpers, and the file label must be set before reading. The title path caches its findings
 * in the song info, whose texts are changed under song_info_mutex.
 */
#include "midi/smf_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/mod_reader.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "streams/input_file.h"

namespace {

constexpr int kMaxPrintedText = 8191;
// Counted from the first byte of the file: get_song_title has read four bytes by the time it
// skips, so it skips 124 more.
constexpr long kMacBinaryHeaderSize = 128;
// Long data is read in pieces so a length field claims no memory the file
// does not back.
constexpr long kReadPiece = 65536;

// Besides naming the file in messages, its suffix drives the .kar test in read_smf, so it has to
// be set before the read starts.
ZT_PER_ENGINE std::string file_label;
// Set by read_smf once the header is accepted and before the first track, because the title-track
// and karaoke tests below depend on it.
ZT_PER_ENGINE int smf_format = 0;
// Time-code divisions time the song from frames and ticks, never from tempo.
ZT_PER_ENGINE bool smpte_timing = false;
// Where the track being read ends: its End of Track, else its last event.
ZT_PER_ENGINE int64_t track_end_tick = 0;

// Indexed by meta event type. Slot 0 serves the types that have no label of their own.
const char* const kTextLabels[8] = {"Text event: ", "Text: ",   "Copyright: ", "Track name: ",
                                    "Instrument: ", "Lyric: ", "Marker: ",    "Cue point: "};

// Types 8 to 15 are texts too, but lie past the table; type 9, for example, gets "Text event: ".
const char* text_label(int type) { return kTextLabels[type >= 0 && type < 8 ? type : 0]; }

// The casts come before the shifts because a byte is promoted to signed int, where a value of 0x80
// or more shifted by 24 would not fit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A length of zero or less succeeds without touching the stream, so empty bodies count as read. A
// short read fails, and the bytes that did arrive are consumed.
bool read_exact(InputFile* f, void* buf, long n) {
  if (n <= 0) return true;
  return input_read(buf, 1, n, f) == n;
}

// Appends length bytes to out; false when the data ends first.
bool read_data(InputFile* f, long length, std::vector<char>& out) {
  // A length of 100000 is read as 65536 and then 34464 bytes. If the stream ends in the first
  // piece, no more than that piece was ever allocated.
  while (length > 0) {
    const long piece = length < kReadPiece ? length : kReadPiece;
    const size_t at = out.size();
    out.resize(at + piece);
    if (!read_exact(f, out.data() + at, piece)) return false;
    length -= piece;
  }
  return true;
}

// Reads length bytes and keeps at most `keep` of them: the rest is read and
// dropped, so a long text costs no more memory than the part that is kept.
// False when the data ends first.
bool read_data_kept(InputFile* f, long length, long keep, std::vector<char>& out) {
  // With length 10000 and keep 8191, 8191 bytes are appended and the other 1809 pass through
  // scratch. Consuming them matters: the next event starts right after the full length.
  const long kept = length < keep ? length : keep;
  if (!read_data(f, kept, out)) return false;
  char scratch[4096];
  for (long rest = length - kept; rest > 0;) {
    const long piece = rest < static_cast<long>(sizeof scratch) ? rest : static_cast<long>(sizeof scratch);
    if (!read_exact(f, scratch, piece)) return false;
    rest -= piece;
  }
  return true;
}

// The longest text kept from one event (shown, stored as a song text or a title).
constexpr long kMaxKeptText = kMaxPrintedText;

void report_short() { cmsg(CMSG_ERROR, VERB_NORMAL, "Warning: %s: Too shorten midi file.", reader_file_name()); }

// Converted copy of raw bytes, in a buffer of 3 * length + 7 bytes: room for
// UTF-8, where one byte of a text may become three.
std::vector<char> convert_bytes(const std::vector<char>& raw) {
  // The string supplies the closing zero that raw event bytes lack and that c_str() promises to
  // convert_text.
  std::string src(raw.begin(), raw.end());
  std::vector<char> out(3 * raw.size() + 7);
  convert_text(src.c_str(), out.data(), out.size(), nullptr, nullptr);
  return out;
}

// The field owns its text, so the old one is freed first. For that reason text must not point into
// the field being replaced.
void set_info_text(char*& field, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
  std::free(field);
  field = guarded_strdup(text);
}

// A text meta event that becomes a text event; false when the track fails.
bool add_text_meta(SongRecord& song, InputFile* f, int type, int32_t length, int32_t tick) {
  EventCollector& collector = song.collector;
  std::vector<char> raw;
  // A marker is stored in parentheses, "Verse" as "(Verse)". The opening one goes in before the
  // read, which appends behind it.
  if (type == 6) raw.push_back('(');
  if (!read_data_kept(f, length, kMaxKeptText, raw)) {
    report_short();
    return false;
  }
  if (type == 6) raw.push_back(')');
  raw.push_back('\0');

  MidiEvent ev;
  char* entry = make_text_event(collector, &ev, ME_TEXT, raw.data(), true);
  if (entry == nullptr) return true;
  // The first byte of entry holds the event type, so the text starts at entry + 1. Normalizing
  // works in place and also tidies the stored marker; one with nothing between its parentheses
  // adds no event.
  if (type == 6 && std::strcmp(normalize_spaces(entry + 1), "()") == 0) return true;

  int event_type = ME_TEXT;
  if (type == 1 && collector.karaoke_state == 2) {
    event_type = ME_KARAOKE_LYRIC;
    SongInfo* info = song.current_song_info;
    // "@T" lines carry the karaoke title. When the song info already had a karaoke name before
    // this read, for example from the title scan, adding them again would double it.
    if (info != nullptr && std::strncmp(raw.data(), "@T", 2) == 0 && !collector.had_karaoke_title) {
      std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
      info->karaoke_name = append_with_space(info->karaoke_name, raw.data() + 2);
    }
  } else if (type == 1 && collector.chorus_text) {
    event_type = ME_CHORUS_TEXT;
  } else if (type == 5) {
    event_type = ME_LYRIC;
  } else if (type == 6) {
    event_type = ME_MARKER;
  }
  // The type is known only now, so it is written twice: into the stored text's leading byte and
  // into the event. The two must agree.
  entry[0] = static_cast<char>(event_type);
  ev.type = static_cast<uint8_t>(event_type);
  ev.time = tick;
  collector_add(collector, ev);
  return true;
}

// Format 0 keeps everything in one track, so any position counts. In format 1 the first track
// describes the whole song, while names in later tracks belong to those tracks.
bool in_title_track(const EventCollector& collector) {
  return smf_format == 0 || (smf_format == 1 && collector.current_track == 0);
}

bool read_text_meta(SongRecord& song, InputFile* f, int type, int32_t length, int32_t tick);
// Set while read_track2_text hands its text back to read_text_meta. Without it the same text would
// be sent round again without end when it leaves the karaoke state at 0.
ZT_PER_ENGINE bool track2_text_peeked = false;

// A karaoke file without the "@KMIDI" mark still has "@T", "@L", "@I" ... texts
// opening its words track; the first of them makes the file karaoke. A .kar
// file without the mark may have its words in track 1 instead of track 2.
bool read_track2_text(SongRecord& song, InputFile* f, int32_t length, int32_t tick) {
  EventCollector& collector = song.collector;
  std::vector<char> raw;
  if (!read_data(f, length, raw)) {
    report_short();
    return false;
  }
  // Looks for "@" and a capital letter, so "@LENGL" matches while "@ home" does not.
  const bool at_text = raw.size() >= 2 && raw[0] == '@' && raw[1] >= 'A' && raw[1] <= 'Z';
  if (collector.current_track == 1) {
    collector.karaoke_by_name = false;  // only the first text of track 1 tells
    // A track 1 that opens with "@KMIDI" is the usual mark, not the words, so the .kar file keeps
    // state 1. Any other "@" text here means that the words are in this track.
    if (at_text && !(raw.size() >= 6 && std::memcmp(raw.data(), "@KMIDI", 6) == 0)) {
      collector.karaoke_state = 2;
      collector.karaoke_words_track = 1;
    }
  } else if (at_text) {
    collector.karaoke_state = 2;
  }
  // The bytes have already been taken from the track, so they are replayed from memory. The normal
  // text path then sees them with the karaoke state just decided.
  InputFile* text = open_input_memory(raw.data(), static_cast<long>(raw.size()), 0);
  track2_text_peeked = true;
  const bool ok = read_text_meta(song, text, 1, length, tick);
  track2_text_peeked = false;
  close_input_file(text);
  return ok;
}

// Types 1..15; false when the track fails.
bool read_text_meta(SongRecord& song, InputFile* f, int type, int32_t length, int32_t tick) {
  EventCollector& collector = song.collector;
  // The text has to be examined before it is sorted, because it can switch the file to karaoke and
  // so decide its own event type. Track 2 is tested while the state is still 0, track 1 just once
  // for a .kar name.
  if (type == 1 && smf_format == 1 && length > 0 && !track2_text_peeked &&
      ((collector.current_track == 2 && collector.karaoke_state == 0) ||
       (collector.current_track == 1 && collector.karaoke_by_name)))
    return read_track2_text(song, f, length, tick);
  // Lyrics become events in every track, markers only in the title track, and plain texts only
  // when tracing, karaoke or chorus text asks for them. The rest is printed and may be kept as a
  // title.
  const bool becomes_event =
      type == 5 ||
      (type == 1 && (opt_trace_text_meta_event || collector.karaoke_state == 2 || collector.chorus_text)) ||
      (type == 6 && in_title_track(collector));
  if (becomes_event) return add_text_meta(song, f, type, length, tick);

  SongInfo* info = song.current_song_info;
  if (type == 3 && in_title_track(collector) && info != nullptr) {
    // The first sequence name wins. Later ones are printed but not stored, which also keeps a name
    // found earlier by the title scan.
    if (info->sequence_name == nullptr) {
      char* text = print_text_meta(collector, f, type, length, "Sequence: ", true);
      if (text != nullptr) {
        set_info_text(info->sequence_name, normalize_spaces(text));
        std::free(text);
      }
    } else {
      print_text_meta(collector, f, type, length, "Sequence: ", false);
    }
    return true;
  }
  // Reached only by texts that did not become events, so karaoke words are not taken for the first
  // text line.
  if (type == 1 && in_title_track(collector) && info != nullptr && info->first_text_line == nullptr) {
    char* text = print_text_meta(collector, f, type, length, "Text: ", true);
    if (text != nullptr) {
      set_info_text(info->first_text_line, normalize_spaces(text));
      std::free(text);
    }
    return true;
  }
  print_text_meta(collector, f, type, length, text_label(type), false);
  return true;
}

// One meta event after its 0xFF; 1 when the track is complete, 0 to go on,
// -1 when it fails.
int read_meta(SongRecord& song, InputFile* f, int32_t tick) {
  EventCollector& collector = song.collector;
  const int type = input_getc(f);
  // Type and length are both read before either is tested, since at the end of the data both calls
  // report it by a negative value.
  const int32_t length = read_var_len(f);
  if (type < 0 || length == -1) {
    report_short();
    return -1;
  }
  // The remaining negative value is -2, for which read_var_len has already printed its message.
  if (length < 0) return -1;
  if (type >= 1 && type <= 15) return read_text_meta(song, f, type, length, tick) ? 0 : -1;
  switch (type) {
    case 0x00:
      if (length == 2) {
        uint8_t b[2] = {0, 0};
        if (!read_exact(f, b, 2)) {
          report_short();
          return -1;
        }
        cmsg(CMSG_INFO, VERB_DEBUG, "(Sequence Number %02x %02x)", b[0], b[1]);
      } else {
        cmsg(CMSG_INFO, VERB_DEBUG, "(Sequence Number len=%d)", static_cast<int>(length));
        input_skip(f, length);
      }
      return 0;
    case 0x20:
      if (length == 1) {
        const int c = input_getc(f);
        cmsg(CMSG_INFO, VERB_DEBUG, "(MIDI channel prefix %d)", c);
      } else {
        input_skip(f, length);
      }
      return 0;
    case 0x21:
      if (length == 1) {
        const int c = input_getc(f);
        if (c < 0) {
          report_short();
          return -1;
        }
        // Four bits of port and four of channel make 0 to 255, which fits the event's channel
        // byte. The port takes effect at the next status byte; running status keeps the channel
        // worked out before.
        collector.port = c & 0x0F;
        cmsg(CMSG_INFO, VERB_DEBUG, "(MIDI port number %d)", collector.port);
      } else {
        input_skip(f, length);
      }
      return 0;
    case 0x2F:
      // The length byte's claim is not skipped: decoding stops here and the caller discards the
      // rest of the chunk's copy.
      track_end_tick = tick;
      return 1;
    case 0x51: {
      if (smpte_timing) {
        cmsg(CMSG_INFO, VERB_DEBUG, "(Tempo ignored: the file is timed in frames)");
        break;
      }
      // Exactly three bytes, whatever the length says.
      const int t1 = input_getc(f), t2 = input_getc(f), t3 = input_getc(f);
      // Tempo bytes are not stored in file order: the low byte takes the channel's place, then
      // come the high and middle bytes. 500000 microseconds is 0x07A120, stored as 0x20, 0x07,
      // 0xA1. The SMPTE tempo in read_smf uses the same order.
      MidiEvent ev{tick, ME_TEMPO, static_cast<uint8_t>(t3 < 0 ? 0xFF : t3), static_cast<uint8_t>(t1 < 0 ? 0xFF : t1),
                   static_cast<uint8_t>(t2 < 0 ? 0xFF : t2)};
      collector_add(collector, ev);
      return 0;
    }
    case 0x54:
      cmsg(CMSG_INFO, VERB_DEBUG, "(SMPTE Offset meta event)");
      break;
    case 0x58:
      cmsg(CMSG_INFO, VERB_DEBUG, "(Time Signature meta event)");
      break;
    case 0x59:
      cmsg(CMSG_INFO, VERB_DEBUG, "(Key Signature meta event)");
      break;
    case 0x7F:
      cmsg(CMSG_INFO, VERB_DEBUG, "(Sequencer-Specific meta event, length %ld)", static_cast<long>(length));
      break;
    default:
      cmsg(CMSG_INFO, VERB_DEBUG, "(Meta event type 0x%02x, length %ld)", type, static_cast<long>(length));
      break;
  }
  input_skip(f, length);
  return 0;
}

// Reaching the chunk's end between events is accepted like an End of Track. Damage keeps the
// events already collected but makes read_smf stop after this track.
enum class TrackEnd { end_of_track, chunk_end, damaged };

// The events of one track chunk, read from its own bytes so nothing past the
// chunk is taken for events.
TrackEnd read_track_events(SongRecord& song, InputFile* f, int64_t tick) {
  EventCollector& collector = song.collector;
  // Starts at the track's own start, so a track without events ends where it began rather than
  // where the previous one ended.
  track_end_tick = tick;
  int kind = 0, channel = 0;  // a track opening with a data byte reads it as a note-off; -1: no running status
  while (!collector.overflowed) {
    errno = 0;
    const int first_byte = input_getc(f);
    if (first_byte < 0) return TrackEnd::chunk_end;  // between events: the chunk's end ends the track
    // The delta is decoded here and not by read_var_len, because an end before its first byte is a
    // normal finish while an end inside it is damage. Bytes 0x81 0x48 give 1 * 128 + 72 = 200
    // ticks.
    int32_t delta = first_byte & 0x7F;
    if (first_byte & 0x80) {
      int i = 1;
      int c = first_byte;
      for (; i < 4 && (c & 0x80); i++) {
        c = input_getc(f);
        if (c < 0) {
          report_short();
          return TrackEnd::damaged;
        }
        delta = (delta << 7) | (c & 0x7F);
      }
      if (c & 0x80) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Illigal Variable-length quantity format.", reader_file_name());
        return TrackEnd::damaged;
      }
    }
    // The sum is 64 bits wide and one delta is at most 268435455, so it cannot wrap before the
    // test. Events hold 32-bit times, hence the limit.
    tick += delta;
    if (tick > INT32_MAX) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Track time runs past the tick counter.", reader_file_name());
      return TrackEnd::damaged;
    }
    const int32_t now = static_cast<int32_t>(tick);

    const int status = input_getc(f);
    if (status < 0) {
      report_short();
      return TrackEnd::damaged;
    }
    // Moved only once a status byte has followed the delta, so a delta cut off from its event does
    // not lengthen the track.
    track_end_tick = tick;

    if (status == 0xF0 || status == 0xF7) {
      // Running status goes on after System Exclusive, as the files expect.
      const int32_t length = read_var_len(f);
      if (length == -1) {
        report_short();
        return TrackEnd::damaged;
      }
      if (length < 0) return TrackEnd::damaged;
      // An empty message has nothing to interpret, and its data pointer could be null.
      if (length == 0) continue;
      if (status == 0xF7) {
        input_skip(f, length);
        continue;
      }
      std::vector<char> data;
      if (!read_data(f, length, data)) {
        report_short();
        return TrackEnd::damaged;
      }
      MidiEvent ev{};
      // The bytes passed on start after 0xF0. The event is added only when interpret_sysex returns
      // true, and it gets its time here.
      if (interpret_sysex(song, reinterpret_cast<const uint8_t*>(data.data()), length, &ev)) {
        ev.time = now;
        collector_add(collector, ev);
      }
      continue;
    }
    if (status == 0xFF) {
      const int r = read_meta(song, f, now);
      if (r < 0) return TrackEnd::damaged;
      if (r > 0) return TrackEnd::end_of_track;
      continue;
    }
    if (status >= 0xF1) {
      // System common and real-time messages: their data bytes are theirs, and
      // system common ends running status.
      int data_bytes = 0;
      switch (status) {
        case 0xF1: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys Com MTC quarter frame)"); data_bytes = 1; break;
        case 0xF2: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys Com Song Position Pntr)"); data_bytes = 2; break;
        case 0xF3: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys Com Song Select(Song #))"); data_bytes = 1; break;
        case 0xF6: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys Com tune request)"); break;
        case 0xF8: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys real time timing clock)"); break;
        case 0xFA: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys real time start)"); break;
        case 0xFB: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys real time continue)"); break;
        case 0xFC: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys real time stop)"); break;
        case 0xFE: cmsg(CMSG_INFO, VERB_DEBUG, "(Sys real time active sensing)"); break;
        default: cmsg(CMSG_INFO, VERB_DEBUG, "(Undefined status byte 0x%02X)", status); break;
      }
      // 0xF1 to 0xF6 cancel running status; real-time bytes from 0xF8 up may stand between channel
      // messages and leave it alone.
      if (status < 0xF8) kind = -1;
      input_skip(f, data_bytes);
      continue;
    }

    int first;
    if (status & 0x80) {
      // Status 0x93 on port 1 gives channel 3 + 16 = 19 and kind 1, a note-on. Both outlive this
      // pass of the loop, which is what running status relies on.
      channel = (status & 0x0F) + 16 * collector.port;
      kind = (status >> 4) & 7;
      first = input_getc(f);
    } else if (kind < 0) {
      cmsg(CMSG_INFO, VERB_DEBUG, "(Data byte 0x%02X without a status)", status);
      continue;
    } else {
      // Under running status the byte read as status is already the first data byte.
      first = status;
    }
    // Program change and channel pressure carry one data byte. Reading a second would swallow the
    // next delta, so 0 stands in and passes the end test below.
    const int second = kind == 4 || kind == 5 ? 0 : input_getc(f);
    if (first < 0 || second < 0) {
      report_short();
      return TrackEnd::damaged;
    }
    const uint8_t ch = static_cast<uint8_t>(channel);
    const uint8_t a = static_cast<uint8_t>(first & 0x7F);
    const uint8_t b2 = static_cast<uint8_t>(second & 0x7F);
    switch (kind) {
      case 0: collector_add(collector, MidiEvent{now, ME_NOTEOFF, ch, a, b2}); break;
      case 1:
        // By MIDI convention a note-on with velocity 0 is a release, which lets files stay in
        // running status for both.
        if (b2 > 0)
          collector_add(collector, MidiEvent{now, ME_NOTEON, ch, a, b2});
        else
          collector_add(collector, MidiEvent{now, ME_NOTEOFF, ch, a, 0});
        break;
      case 2: collector_add(collector, MidiEvent{now, ME_KEYPRESSURE, ch, a, b2}); break;
      case 3: add_control_event(collector, now, ch, a, b2); break;
      case 4: collector_add(collector, MidiEvent{now, ME_PROGRAM, ch, a, 0}); break;
      case 5: collector_add(collector, MidiEvent{now, ME_CHANNEL_PRESSURE, ch, a, 0}); break;
      default: collector_add(collector, MidiEvent{now, ME_PITCHWHEEL, ch, a, b2}); break;
    }
  }
  // The loop is left this way only when the collector has overflowed; reporting damage keeps
  // read_smf from starting another track.
  return TrackEnd::damaged;
}

// The four bytes of a chunk type that is not "MTrk" but still a chunk:
// printable ASCII, as SMF 1.0 asks of chunk types.
bool is_chunk_type(const uint8_t* id) {
  for (int i = 0; i < 4; i++)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return true;
}

// With no_header and corrupt no track was added, so read_smf does not count it. A damaged_track is
// counted, since its events up to the damage remain.
enum class ChunkResult { track, damaged_track, no_header, corrupt };

// Bytes the header claimed but that turned out to open the first chunk (a
// header length that is plainly wrong); read before the file.
ZT_PER_ENGINE std::vector<char> pending_bytes;

// Every chunk read made for read_smf goes through here: pending_bytes precede the stream's
// position, and reading the stream directly would take bytes out of order.
long read_chunk_bytes(InputFile* f, void* buf, long n) {
  long got = 0;
  auto* out = static_cast<char*>(buf);
  while (got < n && !pending_bytes.empty()) {
    const long take = std::min<long>(n - got, static_cast<long>(pending_bytes.size()));
    std::memcpy(out + got, pending_bytes.data(), static_cast<size_t>(take));
    pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + take);
    got += take;
  }
  if (got < n) {
    const long r = input_read(out + got, 1, n - got, f);
    // A negative result from the stream is not added, so the count returned covers bytes that
    // really arrived.
    if (r > 0) got += r;
  }
  return got;
}

// Up to length bytes of a chunk body; the count that arrived.
long read_chunk_body(InputFile* f, long length, std::vector<char>& out) {
  long got = 0;
  while (got < length) {
    const long piece = length - got < kReadPiece ? length - got : kReadPiece;
    const size_t at = out.size();
    out.resize(at + piece);
    const long n = read_chunk_bytes(f, out.data() + at, piece);
    // Trims the piece to what arrived, so the size of out matches the data. A chunk claiming 2 GB
    // with 1000 bytes behind it allocates one 65536-byte piece and ends at 1000.
    out.resize(at + n);
    got += n;
    if (n < piece) break;
  }
  return got;
}

// The next track chunk, unknown chunks skipped by their length: its events
// go into the collector from start_tick on.
ChunkResult read_track_chunk(SongRecord& song, InputFile* f, int track, bool rewind, int64_t start_tick) {
  EventCollector& collector = song.collector;
  for (;;) {
    uint8_t header[8];
    if (read_chunk_bytes(f, header, 8) != 8) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Can't read track header.", reader_file_name());
      return ChunkResult::no_header;
    }
    const uint32_t length = be32(header + 4);
    if (std::memcmp(header, "MTrk", 4) != 0) {
      if (!is_chunk_type(header)) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Corrupt MIDI file.", reader_file_name());
        return ChunkResult::corrupt;
      }
      cmsg(CMSG_INFO, VERB_VERBOSE, "%s: Skipped a chunk of type %.4s (%lu bytes)", reader_file_name(),
           reinterpret_cast<const char*>(header), static_cast<unsigned long>(length));
      std::vector<char> skipped;
      if (read_chunk_body(f, static_cast<long>(length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length), skipped) < (long)length) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Can't read track header.", reader_file_name());
        return ChunkResult::no_header;
      }
      continue;
    }
    std::vector<char> body;
    const long wanted = static_cast<long>(length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length);
    const bool whole = read_chunk_body(f, wanted, body) == wanted;
    // The collector has to know the track before any event is added, because the text handling
    // reads current_track from it.
    collector_set_track(collector, track, rewind);
    // A body shorter than claimed is still decoded as far as it goes, and the chunk is reported as
    // damaged afterwards.
    InputFile* events = open_input_memory(body.data(), static_cast<long>(body.size()), 0);
    const TrackEnd end = read_track_events(song, events, start_tick);
    close_input_file(events);
    // The track lasts until its End of Track: the marker keeps trailing rests
    // (playing goes on past silence while one is ahead).
    if (track_end_tick <= INT32_MAX)
      collector_add(collector, MidiEvent{static_cast<int32_t>(track_end_tick), ME_LAST, 0, 0, 0});
    // Tested before whole, so a chunk cut in the middle of an event, which the event reader has
    // already reported, does not get a second warning.
    if (end == TrackEnd::damaged) return ChunkResult::damaged_track;
    if (!whole) {
      report_short();
      return ChunkResult::damaged_track;
    }
    if (end == TrackEnd::chunk_end)
      cmsg(CMSG_INFO, VERB_DEBUG, "%s: Track %d ends at its chunk's end without End of Track", reader_file_name(),
           track);
    return ChunkResult::track;
  }
}

// Depends on errno being cleared just before the read. A system error is then reported as such,
// and a stream that merely ended gives "Not a MIDI file!".
void report_unreadable_header() {
  if (errno != 0)
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", reader_file_name(), std::strerror(errno));
  else
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Not a MIDI file!", reader_file_name());
}

}  // namespace

const char* reader_file_name() { return file_label.c_str(); }
void set_reader_file_name(const char* name) { file_label = name != nullptr ? name : ""; }

// Takes seven bits from each byte, high part first, up to four bytes. 0x83 0x80 0x00 gives 3, then
// 384, then 49152. Returns -1 when the data ends, without a message, and -2 after reporting a
// quantity that is too long.
int32_t read_var_len(InputFile* file) {
  int32_t value = 0;
  for (int i = 0; i < 4; i++) {
    const int c = input_getc(file);
    if (c < 0) return -1;
    value = (value << 7) | (c & 0x7F);
    if (!(c & 0x80)) return value;
  }
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Illigal Variable-length quantity format.", reader_file_name());
  return -2;
}

// Expects the stream just after the "MThd" mark, at the header length. Returns 0 when a song,
// perhaps partial, is in the collector, and 1 when it is refused.
int read_smf(SongRecord& song, InputFile* file) {
  EventCollector& collector = song.collector;
  SongInfo* info = song.current_song_info;
  if (info != nullptr && info->song_kind == 0) info->song_kind = SONG_KIND_SMF;
  // Noted before any track is read, since the reading itself fills karaoke_name and would
  // otherwise block the second "@T" line of the same file.
  collector.had_karaoke_title = info != nullptr && info->karaoke_name != nullptr;

  errno = 0;
  uint8_t b[4];
  if (!read_exact(file, b, 4)) {
    report_unreadable_header();
    return 1;
  }
  const uint32_t header_length = be32(b);
  uint8_t h[6];
  errno = 0;
  if (!read_exact(file, h, 6)) {
    report_unreadable_header();
    return 1;
  }
  const int format = be16(h);
  const int tracks = be16(h + 2);
  const uint16_t division = be16(h + 4);
  int32_t divisions = division;
  // A set top bit means time code: the high byte is the negated frame rate, the low byte the ticks
  // per frame. 0xE728 is -25 and 40, so 25 * 40 = 1000.
  if (division & 0x8000) divisions = -static_cast<int8_t>(division >> 8) * (division & 0xFF);
  pending_bytes.clear();
  if (header_length > 6) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: MIDI file header size %ld bytes", reader_file_name(),
         static_cast<long>(header_length));
    // A header length that runs into the first track chunk is wrong, not
    // the chunk: the chunk is kept.
    std::vector<char> extra;
    const long claimed = static_cast<long>(header_length - 6 > 0x7FFFFFFFu ? 0x7FFFFFFFu : header_length - 6);
    // Eight bytes are enough to recognize a chunk header. If "MTrk" opens them they go to
    // pending_bytes and are read again as the first chunk; otherwise the rest of the claimed
    // header is skipped.
    read_chunk_body(file, std::min<long>(claimed, 8), extra);
    if (extra.size() >= 4 && std::memcmp(extra.data(), "MTrk", 4) == 0)
      pending_bytes = extra;
    else if (claimed > 8)
      input_skip(file, claimed - 8);
  }
  if (format > 2) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Unknown MIDI file format %d", reader_file_name(), format);
    return 1;
  }
  // Every tick would last forever: nothing sensible can be played.
  if (divisions == 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: MIDI file divisions of 0 can't be played", reader_file_name());
    return 1;
  }
  cmsg(CMSG_INFO, VERB_VERBOSE, "Format: %d  Tracks: %d  Divisions: %d", format, tracks, static_cast<int>(divisions));
  smf_format = format;
  if (info != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
    info->format = static_cast<int16_t>(format);
    info->track_count = static_cast<int16_t>(tracks);
    info->divisions = divisions;
    const long pos = file->url != nullptr && file->url->tell != nullptr ? input_tell(file) : -1;
    // Stays -1 when the stream cannot tell its position or the position does not fit 32 bits.
    info->header_size = pos >= 0 && pos <= INT32_MAX ? static_cast<int32_t>(pos) : -1;
  }

  smpte_timing = (division & 0x8000) != 0;
  if (smpte_timing) {
    // Frames per second (29 means 30 drop-frame: 29.97) times ticks per frame
    // is the tick rate; as a tempo over `divisions` ticks per "quarter":
    const int frames = -static_cast<int8_t>(division >> 8);
    const double real_fps = frames == 29 ? 29.97 : frames;
    // At 25 frames this is 1000000, so `divisions` ticks last one second. At 29 with 80 ticks per
    // frame, 2320 ticks in 967634 microseconds give 29.97 * 80, about 2397.6 ticks a second.
    const auto tempo = static_cast<int32_t>(1e6 * frames / real_fps + 0.5);
    collector_add(collector, MidiEvent{0, ME_TEMPO, static_cast<uint8_t>(tempo & 0xFF),
                                       static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>((tempo >> 8) & 0xFF)});
  }
  // State 1 equals having seen "@KMIDI". karaoke_by_name additionally lets the first text of track
  // 1 claim that track for the words.
  if (format == 1 && has_extension(reader_file_name(), ".kar", 1)) {
    collector.karaoke_state = 1;
    collector.karaoke_by_name = true;
  }

  // Format 0 has one track whatever the header says; format 2 tracks follow
  // one another, each from the End of Track of the one before.
  const int wanted = format == 0 ? 1 : tracks;
  int read_count = 0;
  int64_t start = 0;
  bool damaged = false;
  ChunkResult last = ChunkResult::track;
  for (int t = 0; t < wanted && !collector.overflowed; t++) {
    // Format 0 and 1 tracks run side by side, so the collector is rewound and time starts at 0. In
    // format 2 both go on from the track before.
    last = read_track_chunk(song, file, t, format != 2, format == 2 ? start : 0);
    if (last == ChunkResult::no_header || last == ChunkResult::corrupt) break;
    read_count++;
    if (format == 2 && track_end_tick > start) start = track_end_tick;
    if (last == ChunkResult::damaged_track) {
      damaged = true;
      break;
    }
  }
  bool has_music = false;
  // The reader adds end markers itself, and a tempo for time-code files, so these prove nothing
  // about the content. Without this test a file with empty or broken tracks would count as
  // playable.
  for (EventNode* n = collector.head; n != nullptr && !has_music; n = n->next)
    has_music = n->event.type != ME_NONE && n->event.type != ME_LAST && n->event.type != ME_TEMPO;
  if (read_count < wanted || damaged) {
    // A partial song is accepted as long as something playable arrived. A header announcing 5
    // tracks with 3 present plays those 3 and warns.
    if (read_count == 0 || !has_music) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Nothing of the song could be read.", reader_file_name());
      return 1;
    }
    if (damaged)
      cmsg(CMSG_WARNING, VERB_NORMAL, "Warning: %s: track %d of %d is damaged: the rest of it and the tracks after it are lost.",
           reader_file_name(), read_count, wanted);
    else
      cmsg(CMSG_WARNING, VERB_NORMAL, "Warning: %s: only %d of %d tracks could be read.", reader_file_name(),
           read_count, wanted);
  }
  return 0;
}

// Works in place: the write position never passes the read position, as the text can only shrink.
// "\tHello \r\n World " becomes "Hello World".
char* normalize_spaces(char* text) {
  if (text == nullptr) return nullptr;
  char* out = text;
  bool space = false;
  for (char* p = text; *p; p++) {
    char c = *p;
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (c == ' ') {
      // Drops leading spaces and all but the first of a run.
      if (out == text || space) continue;
      space = true;
    } else {
      space = false;
    }
    *out++ = c;
  }
  // Runs are already collapsed, so at most one trailing space is left to remove.
  if (out > text && out[-1] == ' ') out--;
  *out = '\0';
  return text;
}

// Takes over old and returns the text to keep, which may be old itself. Callers must store the
// result, as old may have been freed, and both callers hold song_info_mutex meanwhile.
char* append_with_space(char* old, const char* addition) {
  if (addition == nullptr || *addition == '\0') return old;
  if (old == nullptr) return guarded_strdup(addition);
  // Titles made of many pieces stop growing at the kept length: each piece
  // would otherwise copy everything before it.
  const size_t a = std::strlen(old);
  if (a >= static_cast<size_t>(kMaxKeptText)) return old;
  // With 8000 bytes in old and 500 to add, 191 are taken. The space brings the result to 8192, and
  // later pieces are dropped by the test above.
  const size_t b = std::min(std::strlen(addition), static_cast<size_t>(kMaxKeptText) - a);
  // The two extra bytes are the space between the parts and the closing zero.
  auto* joined = static_cast<char*>(guarded_large_malloc(a + b + 2));
  std::memcpy(joined, old, a);
  joined[a] = ' ';
  std::memcpy(joined + a + 1, addition, b);
  joined[a + 1 + b] = '\0';
  std::free(old);
  return joined;
}

// Reads and prints the text. With keep set it returns a copy that the caller frees; null means
// that nothing was asked for or that the data ended early.
char* print_text_meta(EventCollector& collector, InputFile* file, int type, int32_t length, const char* label,
                      bool keep) {
  if (length < 1) {
    cmsg(CMSG_TEXT, VERB_VERBOSE, "%s", label);
    return keep ? guarded_strdup("") : nullptr;
  }
  std::vector<char> raw;
  if (!read_data_kept(file, length, kMaxKeptText, raw)) return nullptr;
  std::vector<char> text = convert_bytes(raw);
  // The mark is sought in the raw bytes, before conversion can change them. It is what makes a
  // format 1 file karaoke by content.
  if (type == 1 && collector.current_track == 1 && smf_format == 1 && raw.size() >= 6 &&
      std::memcmp(raw.data(), "@KMIDI", 6) == 0)
    collector.karaoke_state = 1;
  std::string line = std::string(label) + text.data();
  // Shortens the printed line alone; the copy returned below holds the whole converted text.
  if (line.size() > kMaxPrintedText) line.resize(kMaxPrintedText);
  cmsg(CMSG_TEXT, VERB_VERBOSE, "%s", line.c_str());
  return keep ? guarded_strdup(text.data()) : nullptr;
}

// Returns a pointer into info, not a copy, so it is good only until that text is replaced. Formats
// other than 0 and 1 give no title.
const char* choose_title(const SongInfo* info) {
  if (info == nullptr || (info->format != 0 && info->format != 1)) return nullptr;
  const char* t = info->sequence_name;
  if (t == nullptr) t = info->karaoke_name;
  if (t == nullptr) t = info->first_text_line;
  if (t == nullptr) return nullptr;
  // A name made only of spaces, or an empty one, gives null; the other candidates are not tried
  // after it.
  for (const char* p = t; *p; p++)
    if (*p != ' ') return t;
  return nullptr;
}

namespace {

// The title scan's own reading state: it shares nothing with the reader but
// the record it fills.
struct TitleScan {
  // Points at a track's memory copy while that track is scanned, and at the real file between
  // tracks.
  InputFile* f;
  SongInfo* info;
  int karaoke;  // -1 off, 0 looking, 1 "@KMIDI" seen in track 1, 2 from track 2 on

  // A variable-length quantity, -1 when it ends early or runs too long; quiet,
  // since the scan may run beside a song being read.
  int32_t var_len() {
    int32_t value = 0;
    for (int i = 0; i < 4; i++) {
      const int c = input_getc(f);
      if (c < 0) return -1;
      value = (value << 7) | (c & 0x7F);
      if (!(c & 0x80)) return value;
    }
    return -1;
  }

  // True to read on, false when the scan ends.
  bool text(int track, int type, const std::vector<char>& raw) {
    std::vector<char> conv = convert_bytes(raw);
    std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
    if (track == 0) {
      if (type == 3 && info->sequence_name == nullptr) {
        info->sequence_name = guarded_strdup(normalize_spaces(conv.data()));
        // With karaoke off nothing later could outrank the sequence name, so the scan can stop
        // here.
        if (karaoke == -1) return false;
      } else if (info->first_text_line == nullptr) {
        info->first_text_line = guarded_strdup(normalize_spaces(conv.data()));
      }
      return true;
    }
    const bool starts_kmidi = raw.size() >= 6 && std::memcmp(raw.data(), "@KMIDI", 6) == 0;
    // Each step depends on the track number: the mark counts in track 1, and the first text in
    // track 2 then moves 1 to 2. From 2 on, "@T" lines are collected as title pieces.
    if (track == 1 && starts_kmidi) karaoke = 1;
    if (track == 2 && karaoke == 1) karaoke = 2;
    // The words track of a karaoke file without the mark opens with "@" texts.
    if (track == 2 && karaoke == 0 && type == 1 && raw.size() >= 2 && raw[0] == '@' && raw[1] >= 'A' && raw[1] <= 'Z')
      karaoke = 2;
    if (karaoke == 2 && type == 1) {
      if (raw.size() >= 2 && raw[0] == '@' && raw[1] == 'T') {
        std::string rest(raw.begin() + 2, raw.end());
        info->karaoke_name = append_with_space(info->karaoke_name, rest.c_str());
      } else if (!raw.empty() && raw[0] == '\\') {
        // A backslash opens the first line of the lyrics, behind the title lines, so there is
        // nothing more to find.
        return false;
      }
    }
    return true;
  }

  // One track chunk, unknown chunks before it skipped; false when the scan ends.
  bool track(int n) {
    // Later tracks matter for karaoke alone; once that is ruled out they are not even read.
    if (n > 0 && karaoke == -1) return false;
    uint8_t header[8];
    for (;;) {
      if (!read_exact(f, header, 8)) return false;
      if (std::memcmp(header, "MTrk", 4) == 0) break;
      if (!is_chunk_type(header)) return false;
      input_skip(f, static_cast<long>(be32(header + 4) & 0x7FFFFFFFu));
    }
    std::vector<char> body;
    const long length = static_cast<long>(be32(header + 4) & 0x7FFFFFFFu);
    read_chunk_body(f, length, body);
    // The stream is swapped so that the helpers read from the chunk's copy. It must be put back
    // before returning, or the next track would be read from a closed stream.
    InputFile* file = f;
    f = open_input_memory(body.data(), static_cast<long>(body.size()), 0);
    // The events come first, so titles in a cut chunk are still found; the size test then ends the
    // scan, as no chunk can follow.
    const bool more = track_events(n) && static_cast<long>(body.size()) == length;
    close_input_file(f);
    f = file;
    return more;
  }

  bool track_events(int n) {
    int data_bytes = 2;  // of the last channel message, for running status
    for (;;) {
      if (var_len() < 0) return true;  // the chunk's end
      const int status = input_getc(f);
      if (status < 0) return false;
      if (status == 0xF0 || status == 0xF7) {
        int32_t length = var_len();
        if (length < 0) return false;
        // The first data byte of an exclusive message identifies the manufacturer. The first one
        // found is kept; the byte is then taken off length so that the skip below ends at the
        // right place.
        if (manufacturer_id_unset(info->manufacturer_id) && length > 0 && status == 0xF0) {
          const int id = input_getc(f);
          if (id < 0) return false;
          std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
          info->manufacturer_id = static_cast<uint8_t>(id);
          length--;
        }
        input_skip(f, length);
        continue;
      }
      if (status == 0xFF) {
        const int type = input_getc(f);
        const int32_t length = var_len();
        if (type < 0 || length < 0) return false;
        if (type == 0x2F) return true;
        if ((type == 1 || type == 3) && length > 0 && (n == 0 || karaoke != -1)) {
          std::vector<char> raw;
          if (!read_data_kept(f, length, kMaxKeptText, raw)) return false;
          if (!text(n, type, raw)) return false;
          continue;
        }
        input_skip(f, length);
        continue;
      }
      // A channel event means that this is no karaoke header or words track. Track 0 is still read
      // on for its name, while in a later track the scan ends.
      karaoke = -1;
      if (n != 0) return false;
      if (status & 0x80) {
        const int kind = (status >> 4) & 7;
        if (kind <= 3 || kind == 6)
          data_bytes = 2;
        else if (kind == 4 || kind == 5)
          data_bytes = 1;
        else
          data_bytes = status == 0xF2 ? 2 : status == 0xF3 ? 1 : 0;
        input_skip(f, data_bytes);
      } else if (data_bytes > 1) {
        // Running status: the byte just read was the first data byte.
        input_skip(f, data_bytes - 1);
      }
    }
  }
};

}  // namespace

// Expects the stream after "RIFF". On success it stands at the first byte of the embedded MIDI
// file, where the caller reads the magic again.
bool skip_to_rmid_data(InputFile* file) {
  uint8_t head[8];
  if (!read_exact(file, head, 8) || std::memcmp(head + 4, "RMID", 4) != 0) return false;
  // Walk the chunks to "data"; a file that has none within a few chunks is not one.
  for (int chunk = 0; chunk < 64; chunk++) {
    uint8_t c[8];
    if (!read_exact(file, c, 8)) return false;
    // RIFF sizes are little-endian, unlike those in the MIDI data inside.
    const uint32_t size = static_cast<uint32_t>(c[4]) | c[5] << 8 | c[6] << 16 | static_cast<uint32_t>(c[7]) << 24;
    if (std::memcmp(c, "data", 4) == 0) return true;
    if (size > 0x7fffffffu) return false;
    // A chunk of 5 bytes takes 6 in the file; without the pad byte the next header would be read
    // one byte early.
    input_skip(file, static_cast<long>(size + (size & 1)));  // chunks are padded to even sizes
  }
  return false;
}

// The returned text belongs to the song info and is not to be freed. A null name means the current
// song.
const char* get_song_title(SongRecord& song, const char* name) {
  if (name == nullptr) {
    if (song.current_song_info == nullptr) return nullptr;
    name = song.current_song_info->file_name;
  }
  SongInfo* info = find_song_info(song, name, false);
  // A file scanned before is answered without opening it again. A negative format, stored below
  // for unknown formats, also counts as scanned.
  if (info != nullptr && (info->sequence_name != nullptr || info->first_text_line != nullptr || info->format < 0))
    return choose_title(info);
  if (info == nullptr) info = find_song_info(song, name, true);

  InputFile* f = open_input_file(name, 1, 0);
  if (f == nullptr) return nullptr;
  if (get_module_type(name) != 0) {
    // A module's title is its first 19 bytes.
    char title[20] = {};
    const bool got = read_exact(f, title, 20);
    close_input_file(f);
    if (!got) return nullptr;
    title[19] = '\0';
    std::vector<char> conv(3 * 19 + 7);
    convert_text(title, conv.data(), conv.size(), nullptr, nullptr);
    std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
    // Not a MIDI format here: choose_title accepts only 0 and 1, so a module needs one of them to
    // get its title through.
    info->format = 0;
    if (info->sequence_name == nullptr) info->sequence_name = guarded_strdup(conv.data());
    if (info->first_text_line == nullptr) info->first_text_line = guarded_strdup("");
    return choose_title(info);
  }
  uint8_t magic[4];
  const char* answer = nullptr;
  bool ok = read_exact(f, magic, 4);
  // A leading zero byte is taken for a MacBinary header, and the real magic is looked for behind
  // it.
  if (ok && magic[0] == 0) {
    input_skip(f, kMacBinaryHeaderSize - 4);
    ok = read_exact(f, magic, 4);
  }
  if (ok && std::memcmp(magic, "RIFF", 4) == 0) ok = skip_to_rmid_data(f) && read_exact(f, magic, 4);
  if (ok) {
    if (std::memcmp(magic, "RCM-", 4) == 0 || std::memcmp(magic, "COME", 4) == 0) {
      // With the four magic bytes this reaches offset 32, where the 64-byte title field starts;
      // its padding of spaces or zeros is trimmed below.
      input_skip(f, 28);
      char title[65] = {};
      if (read_exact(f, title, 64)) {
        int end = 64;
        while (end > 0 && (title[end - 1] == ' ' || title[end - 1] == '\0')) end--;
        title[end] = '\0';
        std::vector<char> conv(3 * 64 + 7);
        convert_text(title, conv.data(), conv.size(), nullptr, nullptr);
        std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
        info->format = 1;
        if (info->sequence_name == nullptr) info->sequence_name = guarded_strdup(conv.data());
      }
      // A file too short for the title is still accepted, and the empty first text line stored at
      // the end keeps it from being opened again.
      ok = true;
    } else if (magic[0] == 'M' && magic[1] == '1') {
      std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
      info->format = 1;
    } else if (std::memcmp(magic, "MThd", 4) == 0) {
      uint8_t h[8];
      ok = read_exact(f, h, 8);
      if (ok) {
        const uint32_t length = be32(h);
        const int format = be16(h + 4), tracks = be16(h + 6);
        {
          std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
          // Storing -1 for an unknown format makes the next call return at once with no title.
          info->format = static_cast<int16_t>(format <= 2 ? format : -1);
          info->track_count = static_cast<int16_t>(tracks);
        }
        if (format > 2) {
          ok = false;
        } else {
          // Eight bytes were read: the length field and four bytes of the header body. For the
          // usual length of 6, two more lead to the first chunk.
          if (length > 4) input_skip(f, static_cast<long>(length - 4));
          const long pos = f->url != nullptr && f->url->tell != nullptr ? input_tell(f) : -1;
          {
            std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
            info->header_size = pos >= 0 && pos <= INT32_MAX ? static_cast<int32_t>(pos) : -1;
          }
          if (format != 2) {
            // Karaoke words sit in track 2, so fewer than three tracks turn the search off and
            // track 0 alone is read. A .kar name starts in state 1, as if the mark had been seen.
            TitleScan scan{f, info, tracks < 3 ? -1 : has_extension(name, ".kar", 1) ? 1 : 0};
            const int count = tracks < 3 ? 1 : 3;
            for (int t = 0; t < count && t < tracks; t++)
              if (!scan.track(t)) break;
          }
        }
      }
    } else {
      ok = false;
    }
  }
  close_input_file(f);
  if (!ok) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
  // The empty text marks the file as scanned even when no title was found, so later calls take the
  // early return above.
  if (info->first_text_line == nullptr) info->first_text_line = guarded_strdup("");
  answer = choose_title(info);
  return answer;
}
