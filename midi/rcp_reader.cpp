/*
 * Turns a Recomposer song, in its older or newer layout, into timed events in the song's
 * collector. read_recomposer checks the magic, fills a Song from the file header and has the
 * tracks read in turn. A Track walks fixed-size records, moves its tick by their steps, and
 * follows loops and repeated measures by changing the read offset. Note lengths become note-offs
 * through a queue ordered by end tick, drained as time moves on. The tracks share the Song's
 * record budget and its table of sounding notes, so a track must flush its queue before the next
 * one starts.
 */
#include "midi/rcp_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "streams/input_file.h"

namespace {

constexpr char kOldMagic[] = "RCM-PC98V2.0(C)COME ON MUSIC";       // 28 bytes
constexpr char kNewMagic[] = "COME ON MUSIC RECOMPOSER RCP3.0";    // 31 bytes
// The file header sizes include the 32 bytes read first for the magic, and the track header sizes
// include the size field at the front of the track.
constexpr int kOldHeaderSize = 1414;
constexpr int kNewHeaderSize = 3224;
constexpr int kOldTrackHeader = 44;
constexpr int kNewTrackHeader = 46;
// Loop starts nested deeper than this are counted but not stored, so their loop ends still pair up
// and their bodies play once.
constexpr int kLoopLevels = 16;
constexpr double kLoopSecondsLimit = 600.0;
// A buffer filled by fill_exclusive needs one byte more than this, for the closing 0xF7.
constexpr int kMaxExclusive = 1024;
// Records handled per song, jumps of loops and "same measure" included:
// nested loops without time in their bodies are otherwise bounded only by
// 255^16 repeats.
constexpr long kRecordBudget = 1L << 24;

// A place to jump back to, used for loop starts and for same-measure references alike. tick is the
// time at which it was stored; count is the number of passes begun, which a reference leaves at 0.
struct Loop {
  int64_t tick;
  long position;  // offset in the track of the record after the loop start
  int count;
};

// A sounding note of the queue, by channel * 128 + note.
struct Sounding {
  bool active = false;
  // end and order together rebuild the key of the note's queue entry, so while the note is active
  // both must equal what was inserted there.
  int64_t end = 0;
  uint64_t order = 0;
};

// Values from the file header, plus the state that outlives a single track.
struct Song {
  SongRecord& record;  // read into
  bool newer = false;
  int kind = 0;
  int tempo = 120;  // quarter notes per minute
  int play_bias = 0;
  int32_t divisions = 48;
  uint8_t templates[8][24] = {};
  // Counts down over the whole song, not per track: once it is used up, later tracks stop at their
  // first record, and budget_reported keeps the warning to one.
  long budget = kRecordBudget;
  bool budget_reported = false;
  // Shared by the tracks read one after another; every track leaves it empty.
  std::vector<Sounding> sounding = std::vector<Sounding>(256 * 128);
};

bool verbose_records() { return ctl != nullptr && ctl->verbosity >= VERB_DEBUG_SILLY; }

// Converted texts are UTF-8: a one-byte character (half-width kana, a
// Windows-1252 sign) can become three bytes.
size_t converted_room(size_t bytes) { return 3 * bytes + 7; }

// Trailing spaces and NULs go; the result is converted to the output text code.

std::string clean_text(const uint8_t* raw, int size) {
  int end = size;
  while (end > 0 && (raw[end - 1] == ' ' || raw[end - 1] == '\0')) end--;
  std::string src(reinterpret_cast<const char*>(raw), static_cast<size_t>(end));
  src.resize(std::strlen(src.c_str()));  // an embedded NUL ends the text
  std::vector<char> out(converted_room(src.size()));
  convert_text(src.c_str(), out.data(), out.size(), nullptr, nullptr);
  return out.data();
}

// Clamps the tempo to the 24 bits the event can hold and spreads them over its three bytes: low
// byte in the channel field, then high, then middle. 500,000 is 0x07A120, stored as 0x20, 0x07,
// 0xA1.
MidiEvent tempo_event(int32_t tick, long microseconds) {
  if (microseconds < 1) microseconds = 1;
  if (microseconds > 0xFFFFFF) microseconds = 0xFFFFFF;
  return MidiEvent{tick, ME_TEMPO, static_cast<uint8_t>(microseconds & 0xFF),
                   static_cast<uint8_t>(microseconds >> 16 & 0xFF), static_cast<uint8_t>(microseconds >> 8 & 0xFF)};
}

// One track's reading state.
class Track {
 public:
  // The song and the track data are held by reference and must outlive the Track. The layout
  // decides the record size and where the records begin.
  Track(Song& song, const std::vector<uint8_t>& data, int index)
      : song_(song), collector_(song.record.collector), d_(data), index_(index), record_size_(song.newer ? 6 : 4),
        first_record_(song.newer ? kNewTrackHeader : kOldTrackHeader), sounding_(song.sounding) {}

  // 0 when the track was read to its end, -1 when its data ended early.
  int read(bool complete) {
    const int size = static_cast<int>(d_.size());
    if (size < first_record_) return -1;
    int ch = d_[song_.newer ? 6 : 4];
    // A track skipped here still counts as read when its bytes were all present, so the caller
    // goes on to the next one.
    if (ch == 255) return complete ? 0 : -1;
    cmsg(CMSG_INFO, VERB_DEBUG, "Track channel %d", ch);
    if (ch > 31) cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP: Invalid channel: %d", ch);
    channel_ = ch;
    int key = d_[song_.newer ? 7 : 5];
    cmsg(CMSG_INFO, VERB_DEBUG, "Key offset %d", key);
    // Stored values 65 to 127 stand for negative offsets: 127 becomes -1 and 65 becomes -63.
    if (key > 64) key -= 128;
    key_offset_ = key + song_.play_bias;
    int time_offset = static_cast<int8_t>(d_[song_.newer ? 8 : 6]);
    cmsg(CMSG_INFO, VERB_DEBUG, "Time offset %d", time_offset);
    if (time_offset < -99 || time_offset > 99) {
      cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP: Invalid time offset: %d", time_offset);
      time_offset = time_offset < 0 ? -99 : 99;
    }
    // The value 1 in this byte skips the whole track, in the same way as channel 255 above.
    if (d_[song_.newer ? 9 : 7] == 1) return complete ? 0 : -1;
    const std::string name = clean_text(&d_[song_.newer ? 10 : 8], 36);
    if (!name.empty()) cmsg(CMSG_INFO, VERB_VERBOSE, "RCP Track name: %s", name.c_str());

    tick_ = collector_set_track(collector_, index_, true);
    tempo_us_ = 60000000.0 / song_.tempo;
    // The extra 99 ticks keep the start from going backwards: offsets -99, 0 and 99 move the track
    // on by 0, 99 and 198 ticks, so tracks keep their distances from each other.
    advance(time_offset + 99);

    bool ended = false;  // by a record
    long pos = first_record_;
    while (!ended && !collector_.overflowed && pos + record_size_ <= size) {
      // Jumps bring the same records round again, so the length of the data does not bound this
      // loop; the budget does.
      if (song_.budget-- <= 0) {
        if (!song_.budget_reported)
          cmsg(CMSG_WARNING, VERB_NORMAL, "RCP: Too many records repeated; the song ends here (ch=%d)", channel_);
        song_.budget_reported = true;
        break;
      }
      // A step or a gate is at most 65,535 ticks, so this margin of 131,072 lets one more record
      // be handled, and its note end, before now() could overflow its 32 bits.
      if (tick_ > INT32_MAX - 0x20000) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Track time runs past the tick counter.", reader_file_name());
        break;
      }
      const long at = pos;
      // pos moves past the record before it is handled, so handle sees where reading would go on
      // and can replace it with a jump target or push it over continuation records.
      pos += record_size_;
      ended = handle(at, pos);
    }
    // However the loop ended, the notes still sounding get their note-offs, which also clears the
    // shared table for the next track.
    flush();
    // Running out of records without an end record is an error only when the stream itself was
    // short; a complete track may simply stop.
    if (!ended && !complete && pos + record_size_ > size) return -1;
    return 0;
  }

 private:
  // One record decoded for either layout. Some bytes appear under two names, since the command
  // decides their meaning: p2 is the velocity byte, and p1 is the gate or, in the newer layout,
  // its low byte.
  struct Record {
    int command, step, gate, velocity, p1, p2;
    const uint8_t* raw;
  };

  // The caller must have checked that a whole record lies at this offset.
  Record record_at(long at) const {
    const uint8_t* r = &d_[at];
    Record rec{};
    rec.raw = r;
    rec.command = r[0];
    if (song_.newer) {
      rec.velocity = r[1];
      rec.step = r[2] | r[3] << 8;
      rec.gate = r[4] | r[5] << 8;
      rec.p1 = r[4];
      rec.p2 = r[1];
    } else {
      rec.step = r[1];
      rec.gate = r[2];
      rec.velocity = r[3];
      rec.p1 = r[2];
      rec.p2 = r[3];
    }
    return rec;
  }

  // The narrowing is sound because read stops before the 64-bit tick leaves the 32-bit range.
  int32_t now() const { return static_cast<int32_t>(tick_); }
  uint8_t ch8() const { return static_cast<uint8_t>(channel_); }

  void add(MidiEvent ev) {
    // A track whose channel is switched off sounds nothing until it is switched on again.
    if (channel_ < 0 && is_channel_event(ev.type)) return;
    collector_add(collector_, ev);
  }

  // An event is added only when the interpreter returns true; the time is filled in here, as the
  // message carries none.
  void add_sysex(const uint8_t* message, int length) {
    MidiEvent ev{};
    if (interpret_sysex(song_.record, message, length, &ev)) {
      ev.time = now();
      collector_add(collector_, ev);
    }
  }

  // Handles the record at offset at; pos is the offset to read on from.
  // True when the track ends here.
  bool handle(long at, long& pos) {
    const Record r = record_at(at);
    if (verbose_records()) {
      char note_name[16];
      const char* name = recomposer_command_name(r.command);
      if (r.command < 128) {
        std::snprintf(note_name, sizeof note_name, "NoteOn %d", r.command);
        name = note_name;
      }
      if (song_.newer)
        cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "[%d] %d %s: ch=%d step=%d gate=%d a=%d b=%d sp=%d", static_cast<int>(at),
             now(), name, channel_, r.step, r.gate, r.p1, r.p2, depth_);
      else
        cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "[%d] %d %s: ch=%d step=%d a=%d b=%d sp=%d", static_cast<int>(at), now(), name,
             channel_, r.step, r.p1, r.p2, depth_);
    }
    const int c = r.command;
    if (c < 128) {
      // A gate of 0 makes the record a rest. The transposed note wraps within 0 to 127, so 120
      // raised by 12 becomes 4. The note is queued before time advances, so a gate shorter than
      // the step puts its note-off inside the step.
      if (r.gate > 0) note_on((c + key_offset_) & 0x7F, r.velocity, r.gate);
      advance(r.step);
      return false;
    }
    switch (c) {
      case 144: case 145: case 146: case 147: case 148: case 149: case 150: case 151: {
        // The stored template is 24 bytes with no guaranteed terminator, so a 0xF7 is put behind
        // it to stop the expansion.
        uint8_t templ[25];
        std::memcpy(templ, song_.templates[c - 144], 24);
        templ[24] = 0xF7;
        uint8_t msg[kMaxExclusive + 1];
        const int n = fill_exclusive(templ, 25, msg, channel_, r.p1, r.p2);
        add_sysex(msg, n);
        advance(r.step);
        return false;
      }
      case 152: {
        std::vector<uint8_t> data;
        const int per = song_.newer ? 5 : 2;
        // Gathers the payload of the 0xF7 records that follow and moves pos past them. The limit
        // leaves room for the terminator added below; records beyond it reach case 247, which logs
        // them and takes no time.
        while (pos + record_size_ <= static_cast<long>(d_.size()) && d_[pos] == 0xF7 &&
               data.size() + per <= 1023) {
          const uint8_t* x = &d_[pos];
          if (song_.newer)
            data.insert(data.end(), x + 1, x + 6);
          else
            data.insert(data.end(), x + 2, x + 4);
          pos += record_size_;
        }
        data.push_back(0xF7);
        uint8_t msg[kMaxExclusive + 1];
        const int n = fill_exclusive(data.data(), static_cast<int>(data.size()), msg, channel_, r.p1, r.p2);
        add_sysex(msg, n);
        advance(r.step);
        return false;
      }
      case 192: case 193: case 194: case 195: case 197: case 198: case 199: case 200: case 201: case 202:
      case 203: case 204: case 205: case 206: case 207: case 220:
        if (song_.newer)
          cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP %s is not unsupported: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)",
               recomposer_command_name(c), c, r.raw[1], r.raw[2], r.raw[3], r.raw[4], r.raw[5], channel_);
        else
          cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP %s is not unsupported: 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)",
               recomposer_command_name(c), c, r.step, r.p1, r.p2, channel_);
        // The step still counts for a command that produces no event, or the rest of the track
        // would play early.
        advance(r.step);
        return false;
      case 208:
      case 221: {
        // The two upper address bytes are remembered per maker; the parameter commands below
        // supply the remaining address byte and the value.
        Module& m = c == 208 ? yamaha_ : roland_;
        m.base[0] = r.p1 & 0x7F;
        m.base[1] = r.p2 & 0x7F;
        m.base_given = true;
        advance(r.step);
        return false;
      }
      case 210:
      case 223: {
        Module& m = c == 210 ? yamaha_ : roland_;
        m.device = r.p1 & 0x7F;
        m.model = r.p2 & 0x7F;
        m.device_given = true;
        advance(r.step);
        return false;
      }
      case 209:
      case 211:
      case 222: {
        Module& m = c == 222 ? roland_ : yamaha_;
        // Command 211 shares the Yamaha state but gives no warnings. For the others the defaults
        // are used when nothing was set, and marking the device as given limits that warning to
        // one per maker and track.
        if (c != 211) {
          if (!m.base_given)
            cmsg(CMSG_WARNING, VERB_VERBOSE, c == 209 ? "YamPara used before initializing YamBase"
                                                      : "RolPara used before initializing RolBase");
          if (!m.device_given)
            cmsg(CMSG_WARNING, VERB_VERBOSE, c == 209 ? "YamPara used before initializing YamDev#"
                                                      : "RolPara used before initializing RolDev#");
          m.device_given = true;
        }
        const int a = r.p1 & 0x7F, b = r.p2 & 0x7F;
        // The byte before 0xF7 is a checksum that brings address and value to a multiple of 128.
        // For 0x40, 0x00, 0x7F, 0x00 the sum is 191, the remainder 63 and the checksum 65, giving
        // 256; the mask turns a result of 128 into 0.
        const uint8_t msg[10] = {static_cast<uint8_t>(c == 222 ? 0x41 : 0x43),
                                 static_cast<uint8_t>(m.device),
                                 static_cast<uint8_t>(m.model),
                                 0x12,
                                 static_cast<uint8_t>(m.base[0]),
                                 static_cast<uint8_t>(m.base[1]),
                                 static_cast<uint8_t>(a),
                                 static_cast<uint8_t>(b),
                                 static_cast<uint8_t>((128 - (m.base[0] + m.base[1] + a + b) % 128) & 0x7F),
                                 0xF7};
        add_sysex(msg, 10);
        advance(r.step);
        return false;
      }
      case 225:
        cmsg(CMSG_WARNING, VERB_VERBOSE, "BnkLPrg is not supported: 0x%02x 0x%02x", r.p1, r.p2);
        advance(r.step);
        return false;
      case 226:
        // The bank goes first because a MIDI bank select takes effect at the next program change.
        // This call does not pass through add, so it needs its own test for a switched-off
        // channel.
        if (channel_ >= 0) add_control_event(collector_, now(), channel_, 0, r.p2);
        add(MidiEvent{now(), ME_PROGRAM, ch8(), static_cast<uint8_t>(r.p1 & 0x7F), 0});
        advance(r.step);
        return false;
      case 229:
        cmsg(CMSG_WARNING, VERB_VERBOSE, "Key scan 0x%02x 0x%02x is not supported", r.p1, r.p2);
        advance(r.step);
        return false;
      case 230:
        // Channels are stored from 1, and 0 gives -1, which switches the track's channel off.
        // Notes already sounding are unaffected, since their queue entries hold their own channel.
        channel_ = r.p1 - 1;
        if (r.p1 == 0) cmsg(CMSG_INFO, VERB_VERBOSE, "MIDI channel off");
        if (channel_ > 31) cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP: Invalid channel: %d", channel_);
        advance(r.step);
        return false;
      case 231:
        if (r.p2 != 0) {
          cmsg(CMSG_WARNING, VERB_VERBOSE, "tempo graduation is not supported: (%d,%d)", r.p1, r.p2);
        } else {
          // The factor is in 64ths of the header tempo, not of the current one, so changes do not
          // build up. With a header tempo of 120, 32 gives 60 quarters per minute, or 1,000,000
          // microseconds; a factor of 0 is replaced by 64, the header tempo itself.
          int factor = r.p1;
          if (factor == 0) {
            cmsg(CMSG_WARNING, VERB_VERBOSE, "Invalid tempo change\n");
            factor = 64;
          }
          // Kept as well as sent, because loop_end uses it to turn ticks into seconds.
          tempo_us_ = 60000000.0 / (song_.tempo * factor / 64.0);
          collector_add(collector_, tempo_event(now(), static_cast<long>(tempo_us_)));
        }
        advance(r.step);
        return false;
      case 234:
        add(MidiEvent{now(), ME_CHANNEL_PRESSURE, ch8(), static_cast<uint8_t>(r.p1 & 0x7F), 0});
        advance(r.step);
        return false;
      case 235:
        if (channel_ >= 0) add_control_event(collector_, now(), channel_, r.p1, r.p2);
        advance(r.step);
        return false;
      case 236:
        add(MidiEvent{now(), ME_PROGRAM, ch8(), static_cast<uint8_t>(r.p1 & 0x7F), 0});
        advance(r.step);
        return false;
      case 237:
        add(MidiEvent{now(), ME_KEYPRESSURE, ch8(), static_cast<uint8_t>(r.p1 & 0x7F), static_cast<uint8_t>(r.p2 & 0x7F)});
        advance(r.step);
        return false;
      case 238:
        add(MidiEvent{now(), ME_PITCHWHEEL, ch8(), static_cast<uint8_t>(r.p1 & 0x7F), static_cast<uint8_t>(r.p2 & 0x7F)});
        advance(r.step);
        return false;
      case 245:
        return false;
      case 246:
        comment(r, pos);
        return false;
      // Continuation records are normally consumed with the exclusive or comment they belong to;
      // one met here stood alone or exceeded their length limit.
      case 247:
        cmsg(CMSG_WARNING, VERB_VERBOSE, "Something's wrong: 2nd Event is appeared");
        return false;
      case 248:
        loop_end(r, pos);
        return false;
      case 249:
        // In the older layout a step of 255 makes this record no loop start at all, so the depth
        // must stay as it is.
        if (!song_.newer && r.step == 255) return false;
        cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Loop start at %d", static_cast<int>(at));
        if (depth_ < kLoopLevels)
          loops_[depth_] = Loop{tick_, pos, 1};
        else
          cmsg(CMSG_WARNING, VERB_VERBOSE, "Too deeply nested %d (ch=%d, Ignored this loop)", depth_, channel_);
        // The depth grows even when the loop was not stored, so that its end is matched to it and
        // not to an outer loop.
        depth_++;
        return false;
      case 252:
        same_measure(r, at, pos);
        return false;
      case 253:
        // Outside a repeated measure this record does nothing and takes no time.
        if (return_level_ >= 0) measure_return(pos);
        return false;
      case 254:
        return true;
      default:
        if (song_.newer)
          cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP Unknown Command: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)", c,
               r.raw[1], r.raw[2], r.raw[3], r.raw[4], r.raw[5], channel_);
        else
          cmsg(CMSG_WARNING, VERB_VERBOSE, "RCP Unknown Command: 0x%02x 0x%02x 0x%02x 0x%02x (ch=%d)", c, r.step,
               r.p1, r.p2, channel_);
        // These four exact bytes end an older-layout track; other unknown commands are logged and
        // passed over without advancing time.
        if (!song_.newer && c == 0xE9 && r.raw[1] == 0xF0 && r.raw[2] == 0xE0 && r.raw[3] == 0x80) {
          cmsg(CMSG_ERROR, VERB_VERBOSE, "RCP e9 f0 e0 80 is end of track ??");
          return true;
        }
        return false;
    }
  }

  // Joins a comment with its continuation records and either adds it as a text event or logs it.
  // No time passes.
  void comment(const Record& r, long& pos) {
    std::string text;
    if (song_.newer)
      text.assign(r.raw + 1, r.raw + 6);
    else
      text.assign(r.raw + 2, r.raw + 4);
    const size_t per = song_.newer ? 5 : 2;
    // Whole records are taken while the text stays within 63 bytes, which comes to 60 bytes at 5
    // per record and 62 at 2 per record.
    while (pos + record_size_ <= static_cast<long>(d_.size()) && d_[pos] == 0xF7 && text.size() + per <= 63) {
      const uint8_t* x = &d_[pos];
      if (song_.newer)
        text.append(x + 1, x + 6);
      else
        text.append(x + 2, x + 4);
      pos += record_size_;
    }
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (opt_trace_text_meta_event) {
      MidiEvent ev{};
      // A comment for which no event can be made is dropped without stopping the track.
      if (make_text_event(collector_, &ev, ME_TEXT, text.c_str(), true) != nullptr) {
        ev.time = now();
        collector_add(collector_, ev);
      }
    } else if (ctl != nullptr && ctl->verbosity >= VERB_VERBOSE) {
      std::vector<char> out(converted_room(text.size()));
      convert_text(text.c_str(), out.data(), out.size(), nullptr, nullptr);
      cmsg(CMSG_INFO, VERB_VERBOSE, "Comment: %s", out.data());
    }
  }

  // Closes the innermost level: either leaves it or sets pos back to the record after the loop
  // start.
  void loop_end(const Record& r, long& pos) {
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Loop end at %d", static_cast<int>(pos - record_size_));
    if (depth_ == 0) {
      cmsg(CMSG_WARNING, VERB_VERBOSE, "Misplaced loop end (ch=%d)", channel_);
      return;
    }
    // This loop was never stored, so there is no entry to read and its body is not repeated.
    if (depth_ > kLoopLevels) {
      depth_--;
      return;
    }
    const int i = depth_ - 1;
    // The innermost level is a same-measure jump, not a loop, so a loop end met here ends the
    // repeated measure and reading returns to the record after the reference.
    if (return_level_ == i) {
      measure_return(pos);
      return;
    }
    Loop& loop = loops_[i];
    const int endless_mark = song_.newer ? 0xFFFF : 255;
    // count starts at 1 for the pass already played, so a step of 3 jumps back at counts 1 and 2
    // and leaves at 3: three passes. The endless mark also leaves at once, so that such a loop
    // plays once.
    if (r.step == endless_mark || (r.step != 0 && loop.count >= r.step)) {
      depth_ = i;
      return;
    }
    // Measures from the first entry into the loop, over all its passes, at the tempo now in force.
    // With 48 ticks per quarter and 500,000 microseconds, 57,600 ticks make the limit of 600
    // seconds.
    const double seconds = static_cast<double>(tick_ - loop.tick) * tempo_us_ / (1e6 * song_.divisions);
    // A count of 0 repeats until the time bound; a body without time never reaches it.
    if (seconds > kLoopSecondsLimit || (r.step == 0 && tick_ == loop.tick)) {
      if (seconds > kLoopSecondsLimit) cmsg(CMSG_WARNING, VERB_VERBOSE, "Loop time exceeded (ch=%d)", channel_);
      depth_ = i;
      return;
    }
    loop.count++;
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Jump to %d (cnt=%d)", static_cast<int>(loop.position), loop.count);
    pos = loop.position;
  }

  // Needs return_level_ to be 0 or more. Resetting the depth also drops loops that were opened
  // inside the repeated measure and not closed.
  void measure_return(long& pos) {
    depth_ = return_level_;
    pos = loops_[return_level_].position;
    return_level_ = -1;
  }

  // The target offset of a same-measure record, -1 when it has none.
  long measure_target(const Record& r) const {
    long x;
    if (!song_.newer) {
      // The older layout stores a byte offset from the start of the track, header included.
      x = r.p2 * 256L + r.p1;
      if (x % 4 != 0) return -1;
    } else if (song_.kind == SONG_KIND_G36) {
      // Here the gate is a record number: 48 gives 6 * 48 - 242 = 46, the first record after the
      // track header.
      x = 6L * r.gate - 242;
    } else {
      // Rounds a byte offset down to a record boundary. Records start at 46 and are 6 bytes long,
      // so 46 stays and 50 also gives 46.
      x = r.gate - (r.gate + 2L) % 6;
    }
    // Callers read a record at the result without further checks, so it must lie wholly inside the
    // data and on a record boundary.
    if (x < first_record_ || x + record_size_ > static_cast<long>(d_.size()) ||
        (x - first_record_) % record_size_ != 0) {
      cmsg(CMSG_WARNING, VERB_NOISY, "RCP Invalid same measure: %d (ch=%d)", static_cast<int>(x), channel_);
      return -1;
    }
    return x;
  }

  void same_measure(const Record& r, long at, long& pos) {
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Same measure at %d", static_cast<int>(at));
    if (depth_ >= kLoopLevels) cmsg(CMSG_WARNING, VERB_VERBOSE, "Too deeply nested %d (ch=%d)", depth_, channel_);
    // Repeated measures do not nest: a reference met inside one ends it, as a measure end would.
    if (return_level_ >= 0) {
      measure_return(pos);
      return;
    }
    if (depth_ >= kLoopLevels) return;
    // A reference may point at another reference, so the chain is followed to the first real
    // record. A bad or circular chain leaves pos alone, and the track goes on after this record.
    long x = measure_target(r);
    // A chain of references longer than the track has records goes round in a circle.
    const long longest_chain = static_cast<long>(d_.size()) / record_size_ + 1;
    for (long hops = 0; x >= 0; hops++) {
      if (hops > longest_chain) {
        cmsg(CMSG_WARNING, VERB_NOISY, "RCP Invalid same measure: %d (ch=%d)", static_cast<int>(x), channel_);
        return;
      }
      cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Jump to %d", static_cast<int>(x));
      const Record next = record_at(x);
      if (next.command != 252) break;
      x = measure_target(next);
    }
    if (x < 0) return;
    // pos still points behind the reference, which is where measure_return must resume; it may be
    // replaced by the target only after this.
    loops_[depth_] = Loop{tick_, pos, 0};
    return_level_ = depth_;
    depth_++;
    pos = x;
  }

  // The note queue keeps each sounding note by the tick it ends at; notes
  // ending at one tick leave in the order they entered the queue.
  void note_on(int note, int velocity, int gate) {
    if (channel_ < 0) return;
    Sounding& slot = sounding_[(channel_ & 0xFF) * 128 + note];
    // A note struck again before its end is tied: no new note-on is sent, and the new velocity is
    // ignored. With a step of 48, a gate of 49 ties to the next equal note, while a gate of 48 has
    // ended by then and sounds anew.
    if (slot.active) {
      // The old key has to be erased before end changes, or the entry could no longer be found.
      // The slot given is irrelevant, as the ordering ignores it.
      queue_.erase(QueueKey{slot.end, slot.order, 0});
      slot.end = tick_ + gate;
      queue_.insert(QueueKey{slot.end, slot.order, (channel_ & 0xFF) * 128 + note});
      return;
    }
    if (velocity > 127) velocity = 127;
    // A note of velocity 0 would be taken for a note-off.
    if (velocity == 0) return;
    collector_add(collector_,
                  MidiEvent{now(), ME_NOTEON, ch8(), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)});
    slot = Sounding{true, tick_ + gate, next_order_++};
    queue_.insert(QueueKey{slot.end, slot.order, (channel_ & 0xFF) * 128 + note});
  }

  // Ends every note due by tick `until`, each at its own tick.
  void end_notes_until(int64_t until) {
    while (!queue_.empty() && queue_.begin()->end <= until) {
      const QueueKey k = *queue_.begin();
      queue_.erase(queue_.begin());
      sounding_[k.slot].active = false;
      tick_ = k.end;
      const int note = k.slot & 127;
      // The channel comes from the queue entry, so a channel change during the note does not send
      // its note-off elsewhere.
      collector_add(collector_,
                    MidiEvent{now(), ME_NOTEOFF, static_cast<uint8_t>(k.slot >> 7), static_cast<uint8_t>(note), 0});
      cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "NoteOff %d at %d", note, now());
    }
  }

  // Notes ending exactly at the new tick are ended too, so their note-offs come before whatever
  // the next record adds at that tick.
  void advance(int n) {
    const int64_t target = tick_ + n;
    end_notes_until(target);
    tick_ = target;
  }

  void flush() { end_notes_until(INT64_MAX); }

  // Address and device settings remembered between the commands of one maker; they start afresh
  // with each track.
  struct Module {
    int base[2] = {0, 0};
    int device = 0x10, model = 0x16;
    bool base_given = false, device_given = false;
  };

  Song& song_;
  EventCollector& collector_;
  const std::vector<uint8_t>& d_;
  const int index_;
  const int record_size_;
  const int first_record_;
  int64_t tick_ = 0;
  // Counted from 0; negative while the channel is switched off.
  int channel_ = 0;
  int key_offset_ = 0;
  double tempo_us_ = 500000;
  Loop loops_[kLoopLevels] = {};
  // Counts open loops and repeated measures, and may exceed kLoopLevels, so it must be checked
  // before it indexes loops_.
  int depth_ = 0;
  // The level holding the return point of the repeated measure being played, or -1 outside one.
  int return_level_ = -1;
  Module roland_, yamaha_;
  struct QueueKey {
    int64_t end;
    uint64_t order;
    int slot;  // channel * 128 + note
    // order is unique within the track, so notes with the same end tick remain separate entries in
    // the set.
    bool operator<(const QueueKey& o) const { return end != o.end ? end < o.end : order < o.order; }
  };
  std::vector<Sounding>& sounding_;
  std::set<QueueKey> queue_;
  uint64_t next_order_ = 0;
};

bool read_exact(InputFile* f, void* buf, long n) { return n <= 0 || input_read(buf, 1, n, f) == n; }

// The caller must zero errno before reading; otherwise a stale error would be reported in place of
// a short header.
void report_short_header() {
  if (errno != 0)
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", reader_file_name(), std::strerror(errno));
  else
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Too short Recomposer file header.", reader_file_name());
}

// Reads one track from the stream into the collector; 0, or -1 when the
// data ended inside it.
int read_recomposer_track(InputFile* file, Song& song, int index) {
  if (verbose_records() && file->url->tell != nullptr)
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Track top: %ld", input_tell(file));
  uint8_t head[6];
  const int size_bytes = song.newer ? 4 : 2;
  if (!read_exact(file, head, size_bytes + 2)) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: Track %d is cut short.", reader_file_name(), index + 1);
    return -1;
  }
  const int size = head[0] | head[1] << 8;
  cmsg(CMSG_INFO, VERB_DEBUG, "Track size %d", size);
  cmsg(CMSG_INFO, VERB_DEBUG, "Track number %d", head[size_bytes]);
  const int header = song.newer ? kNewTrackHeader : kOldTrackHeader;
  // A size that does not even cover the track header ends the track after it.
  const int wanted = size < header ? header : size;
  // The size field and the two bytes after it are kept in the buffer, so header positions and
  // same-measure offsets count from the start of the track.
  std::vector<uint8_t> data(static_cast<size_t>(wanted));
  std::memcpy(data.data(), head, static_cast<size_t>(size_bytes + 2));
  const long got = input_read(data.data() + size_bytes + 2, 1, wanted - size_bytes - 2, file);
  const bool complete = got == wanted - size_bytes - 2;
  if (got < 0) return -1;
  // Shrinks the buffer to what arrived, so the record loop stops at real data and not at zero
  // filling.
  data.resize(static_cast<size_t>(size_bytes + 2 + got));
  if (static_cast<int>(data.size()) < header) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: Track %d is cut short.", reader_file_name(), index + 1);
    return -1;
  }
  Track track(song, data, index);
  const int r = track.read(complete);
  if (r != 0) cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: Track %d is cut short.", reader_file_name(), index + 1);
  return r;
}

void set_sequence_name(SongInfo* info, const uint8_t* raw) {
  if (info == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
  // A name that is already set is kept; the test and the assignment happen under one lock.
  if (info->sequence_name != nullptr) return;
  info->sequence_name = guarded_strdup(clean_text(raw, 64).c_str());
}

}  // namespace

// Gives names for log messages as static strings that need no freeing. Note numbers come out as
// "Unknown", so the record trace builds their text itself.
const char* recomposer_command_name(int c) {
  static const char* const kUser[8] = {"UserExclusive0", "UserExclusive1", "UserExclusive2", "UserExclusive3",
                                       "UserExclusive4", "UserExclusive5", "UserExclusive6", "UserExclusive7"};
  if (c >= 144 && c <= 151) return kUser[c - 144];
  switch (c) {
    case 152: return "ChannelExclusive";
    case 192: return "DX7 function";
    case 193: return "DX parameter";
    case 194: return "DX RERF";
    case 195: return "TX function";
    case 197: return "FB-01 P parameter";
    case 198: return "FB-01 S System";
    case 199: return "TX81Z V VCED";
    case 200: return "TX81Z A ACED";
    case 201: return "TX81Z P PCED";
    case 202: return "TX81Z S System";
    case 203: return "TX81Z E EFFECT";
    case 204: return "DX7-2 R REMOTE SW";
    case 205: return "DX7-2 A ACED";
    case 206: return "DX7-2 P PCED";
    case 207: return "TX802 P PCED";
    case 208: return "YamahaBase";
    case 209: return "YamahaPara";
    case 210: return "YamahaDevice";
    case 211: return "XGPara";
    case 220: return "MKS-7";
    case 221: return "RolandBase";
    case 222: return "RolandPara";
    case 223: return "RolandDevice";
    case 225: return "BnkLPrg";
    case 226: return "Bank&ProgCng";
    case 229: return "KeyScan";
    case 230: return "ChChange";
    case 231: return "TempoChange";
    case 234: return "ChannelAfterTouch";
    case 235: return "ControlChange";
    case 236: return "ProgChange";
    case 237: return "AfterTouch";
    case 238: return "PitchBend";
    case 245: return "KeyChange";
    case 246: return "Comment";
    case 247: return "2ndEvent";
    case 248: return "LoopEnd";
    case 249: return "LoopStart";
    case 252: return "SameMeasure";
    case 253: return "MeasureEnd";
    case 254: return "EndOfTrack";
    default: return "Unknown";
  }
}

// Expands a template into out and returns the length, closing 0xF7 included. Bytes 0x80 to 0x82
// are replaced by the two parameters and the channel. With p1 = 5, the template 41 10 83 40 00 80
// 84 F7 becomes 41 10 40 00 05 3B F7, as 0x40 + 5 = 69 and 128 - 69 = 59.
int fill_exclusive(const uint8_t* templ, int templ_size, uint8_t* out, int channel, int p1, int p2) {
  int n = 0, sum = 0;
  for (int i = 0; i < templ_size && i < kMaxExclusive && templ[i] != 0xF7; i++) {
    int b = templ[i];
    switch (b) {
      case 0x80: b = p1; break;
      case 0x81: b = p2; break;
      case 0x82: b = channel; break;
      // Emits nothing; it restarts the sum, so that the bytes before it stay outside the checksum.
      case 0x83: sum = 0; continue;
      // The checksum keeps the sum of the message's data a multiple of 128.
      case 0x84: out[n++] = static_cast<uint8_t>((128 - sum % 128) & 0x7F); continue;
      default: break;
    }
    sum += b & 0xFF;
    out[n++] = static_cast<uint8_t>(b);
  }
  out[n++] = 0xF7;
  return n;
}

// The magic settles the layout, and the file name only picks between two kinds of it; without a
// name the result is RCP or G36.
int recomposer_kind(const uint8_t magic[32], const char* name) {
  if (std::memcmp(magic, kOldMagic, 28) == 0)
    return name != nullptr && has_extension(name, ".r36", 0) ? SONG_KIND_R36 : SONG_KIND_RCP;
  if (std::memcmp(magic, kNewMagic, 31) == 0)
    return name != nullptr && has_extension(name, ".g18", 0) ? SONG_KIND_G18 : SONG_KIND_G36;
  return 0;
}

// first4 holds the bytes the caller has already taken from the stream. Returns 1 when the header
// cannot be used, else 0, even when the tracks end early.
int read_recomposer(SongRecord& record, InputFile* file, const uint8_t first4[4], const char* name) {
  uint8_t magic[32];
  std::memcpy(magic, first4, 4);
  errno = 0;
  if (!read_exact(file, magic + 4, 28)) {
    report_short_header();
    return 1;
  }
  Song song{record};
  song.kind = recomposer_kind(magic, name);
  if (song.kind == 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Not a MIDI file!", reader_file_name());
    return 1;
  }
  song.newer = song.kind == SONG_KIND_G18 || song.kind == SONG_KIND_G36;
  SongInfo* info = record.current_song_info;

  const int header_size = song.newer ? kNewHeaderSize : kOldHeaderSize;
  std::vector<uint8_t> h(static_cast<size_t>(header_size));
  std::memcpy(h.data(), magic, 32);
  errno = 0;
  if (!read_exact(file, h.data() + 32, header_size - 32)) {
    report_short_header();
    return 1;
  }
  set_sequence_name(info, &h[32]);

  int tracks, low, high;
  if (!song.newer) {
    for (int line = 0; line < 12; line++) {
      const std::string memo = clean_text(&h[96 + 28 * line], 28);
      if (!memo.empty()) cmsg(CMSG_INFO, VERB_VERBOSE, "Memo: %s", memo.c_str());
    }
    low = h[448];
    song.tempo = h[449];
    song.play_bias = static_cast<int8_t>(h[453]);
    tracks = h[486];
    high = h[487];
  } else {
    const std::string memo = clean_text(&h[160], 360);
    if (!memo.empty()) cmsg(CMSG_INFO, VERB_VERBOSE, "Memo: %s", memo.c_str());
    tracks = h[520];
    low = h[522];
    high = h[523];
    song.tempo = h[524];
    song.play_bias = static_cast<int8_t>(h[529]);
  }
  cmsg(CMSG_INFO, VERB_DEBUG, "Number of tracks %d", tracks);
  cmsg(CMSG_INFO, VERB_DEBUG, "Tempo %d", song.tempo);
  cmsg(CMSG_INFO, VERB_DEBUG, "Play bias %d", song.play_bias);
  // Values the reader cannot use fall back to defaults instead of rejecting the song: 18 tracks,
  // tempo 120, no transposition.
  if (tracks != 18 && tracks != 36) tracks = 18;
  if (song.tempo < 8 || song.tempo > 250) song.tempo = 120;
  if (song.play_bias < -36 || song.play_bias > 36) song.play_bias = 0;

  const int templates_at = song.newer ? 2840 : 1030;
  for (int t = 0; t < 8; t++) {
    // Entries are 48 bytes, of which the second 24 are the template. The eight end exactly at the
    // header's end: 1030 + 384 = 1414 and 2840 + 384 = 3224.
    std::memcpy(song.templates[t], &h[templates_at + 48 * t + 24], 24);
    const uint8_t id = song.templates[t][0];
    // The first template with a first byte in this range sets the maker; later ones find it set.
    if (id >= 1 && id <= 0x7D && info != nullptr && manufacturer_id_unset(info->manufacturer_id)) {
      std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
      info->manufacturer_id = id;
    }
  }
  // The resolution is split into two bytes: high 1 and low 224 make 480 ticks per quarter.
  song.divisions = high * 256 + low;
  cmsg(CMSG_INFO, VERB_DEBUG, "divisions %d", static_cast<int>(song.divisions));
  // Ticks have no length at resolution 0, and loop_end divides by it.
  if (song.divisions == 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Recomposer file of resolution 0 can't be played", reader_file_name());
    return 1;
  }
  if (info != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
    info->song_kind = song.kind;
    info->divisions = song.divisions;
    info->format = 1;
    info->track_count = static_cast<int16_t>(tracks);
    info->header_size = header_size;
  }

  // The header tempo holds from the start whatever state the first track is in.
  if (song.tempo != 120) {
    // A tempo of 120 gets no event, as the MIDI file standard assumes it when none is given. A
    // tempo of 100 is sent as 600,000 microseconds.
    collector_set_track(record.collector, 0, true);
    collector_add(record.collector, tempo_event(0, 60000000L / song.tempo));
  }
  // Tracks follow one another in the stream, so after a short one nothing further can be located;
  // what was collected up to then is kept and the song still counts as read.
  for (int t = 0; t < tracks && !record.collector.overflowed; t++)
    if (read_recomposer_track(file, song, t) != 0) break;
  return 0;
}
