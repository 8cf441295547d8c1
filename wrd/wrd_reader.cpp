/*
 * Turns a song's display script into timed events among the MIDI events already collected, so the
 * collector must be filled before the script is read. read_wrd_script derives the script's name
 * and opens it, and read_wrd_stream runs a ScriptReader over its lines. Lines starting with "@" or
 * "^" go through command_line to command; other lines become text events. The reader keeps its own
 * clock, now_, in ticks: waits, rests and line ends move it forward, and effects queued for later
 * are inserted as it passes them. stopped_ is the shared brake that ends the loops and blocks
 * further inserts.
 */
#include "wrd/wrd_reader.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "streams/input_file.h"

namespace {

// The line reader's buffer: at most 254 bytes of a line arrive at once.
constexpr int kLineBuffer = 255;
// This many bad lines get a warning; the next one ends the reading.
constexpr int kMaxErrors = 30;
constexpr int kMaxName = 255;
// An argument list without ")" is cut after this many bytes, and scanning goes on right behind the
// cut.
constexpr int kMaxParenArgs = 254;

// First byte of a two-byte Shift_JIS character. Its second byte can equal an ASCII character such
// as "|" or "\", so text must be stepped over by whole characters.
bool is_sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Signed decimal, saturating, stopping at the first other character.
int32_t parse_decimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t v = 0;
  // Once v reaches 2^40, further digits are skipped. That is far beyond 32 bits, so clamp32 still
  // saturates, and the multiplication cannot overflow 64 bits. Text without digits gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
    if (v < INT64_C(1) << 40) v = v * 10 + (s[i] - '0');
  return clamp32(negative ? -v : v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first character that is not a hex digit, so empty text gives 0. Saturates in the
// same way as parse_decimal.
int32_t parse_hex_digits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) break;
    if (v < INT64_C(1) << 40) v = v * 16 + d;
  }
  return clamp32(v);
}

// Numbers of "^" commands: empty is "not given", "$" starts hexadecimal.
int32_t parse_extended(std::string_view s) {
  if (s.empty()) return kWrdNoArg;
  if (s[0] == '$') {
    s.remove_prefix(1);
    // The sign stands after the "$": "$-1F" gives -31. Negating cannot overflow, because
    // parse_hex_digits returns at most INT32_MAX and, without a sign of its own, never less than
    // 0.
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    const int32_t v = parse_hex_digits(s);
    return negative ? -v : v;
  }
  return parse_decimal(s);
}

// Cuts at "," and ";" into at most max fields; empty fields count, also one
// after a final separator ("1," is two fields), so that "^PAL(1,)" reads its
// colour as not given.
std::vector<std::string_view> split_fields(std::string_view text, size_t max) {
  // The views point into the caller's text, which must outlive them. Text behind the last field
  // that fits is dropped: "1,2,3" with max 2 gives "1" and "2".
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  size_t start = 0;
  while (fields.size() < max) {
    size_t end = start;
    while (end < text.size() && text[end] != ',' && text[end] != ';') end++;
    fields.push_back(text.substr(start, end - start));
    if (end >= text.size()) break;
    start = end + 1;
  }
  return fields;
}

// Positions count from 1. Past the end the result is a zero byte, so wrd_command_code can test
// letters of short names without checking the length.
char letter_at(const std::string& name, size_t position) {
  return position >= 1 && position <= name.size() ? name[position - 1] : '\0';
}

// An event held back until the clock reaches its due tick, which is the key in pending_.
struct Pending {
  int code;
  int value;
};

// Holds the state of one pass over one script. Inserts normally happen at now_, which does not
// decrease, so the collector can walk forward from its cursor instead of searching from the head
// each time.
class ScriptReader {
 public:
  ScriptReader(EventCollector& collector, InputFile* file, int32_t division)
      : collector_(collector), file_(file), division_(division) {
    // The default step is four quarter notes, the same length that WAIT and REST count as one bar.
    step_ = 4 * static_cast<int64_t>(division);
    // The end of the song has to be measured before script events are added, since END moves the
    // clock to it.
    for (EventNode* n = collector_.head; n != nullptr; n = n->next)
      if (n->event.time > last_event_time_) last_event_time_ = n->event.time;
    if (collector_.head != nullptr) collector_.cursor = collector_.head;
  }

  void run() {
    char buffer[kLineBuffer + 1];
    while (!stopped_) {
      if (input_gets(buffer, kLineBuffer, file_) == nullptr) break;
      line_number_++;
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && static_cast<unsigned char>(line[0]) == 0x1A) break;
      // An empty line is allowed here: line[0] of an empty std::string reads as a zero byte, so
      // the line goes to text_line and produces a line break.
      if (line[0] == '@' || line[0] == '^')
        command_line(line);
      else
        text_line(line);
    }
    if (!stopped_) implicit_startup();
  }

 private:
  // Inserting: the collector walks on from its cursor, so an event earlier
  // than the cursor (the implicit STARTUP at 0) starts again from the head.
  void insert_at(int32_t time, int code, int value) {
    if (stopped_) return;
    if (collector_.cursor != nullptr && collector_.cursor->event.time > time) collector_.cursor = collector_.head;
    const auto v = static_cast<uint32_t>(value);
    // Only the low 16 bits of a value travel, low byte first: 300 (0x012C) is stored as 0x2C and
    // 0x01, and kWrdNoArg as 0xFF and 0x7F.
    collector_add(collector_, MidiEvent{time, ME_WRD, static_cast<uint8_t>(code), static_cast<uint8_t>(v & 0xFF),
                            static_cast<uint8_t>((v >> 8) & 0xFF)});
    // A full collector ends the script: later inserts return at once and the reading loops see
    // stopped_.
    if (collector_.overflowed) stopped_ = true;
  }
  void insert(int code, int value) { insert_at(now_, code, value); }

  int add_text(std::string_view text) {
    MidiEvent ev{};
    // The view need not end in a zero byte, but make_text_event is handed a C string, hence the
    // copy. The two data bytes it fills are joined into one number, which insert later splits in
    // the same order.
    std::string copy(text);
    make_text_event(collector_, &ev, ME_WRD, copy.c_str(), false);
    return ev.a + 256 * ev.b;
  }
  void insert_text(std::string_view text) { insert(WRD_TEXT, add_text(text)); }

  // Time never goes back: a negative step (from a negative WMODE speed)
  // advances nothing.
  void advance(int64_t d) {
    if (d < 0) d = 0;
    // The cap keeps now_ within the 32-bit event time that insert passes on.
    const int64_t target = std::min<int64_t>(now_ + d, INT32_MAX);
    // Queued events due up to and including the target go in first, each at its own tick. With
    // now_ at 0, a target of 100 and an event due at 40, the clock stops at 40 for the insert and
    // then moves to 100. Setting now_ to the target first would stamp these events too late.
    while (!pending_.empty() && !stopped_) {
      auto first = pending_.begin();
      if (first->first.first > target) break;
      now_ = first->first.first;
      insert(first->second.code, first->second.value);
      pending_.erase(first);
    }
    now_ = target;
  }
  void advance_to(int64_t t) {
    if (t > now_) advance(t - now_);
  }
  void add_pending(int64_t delay, int code, int value) {
    // Nothing is queued for the past: a negative delay counts as due now. Even then the event
    // waits for the next call of advance.
    const int64_t due = std::min<int64_t>(now_ + std::max<int64_t>(delay, 0), INT32_MAX);
    pending_.emplace(std::make_pair(due, sequence_++), Pending{code, value});
  }

  // Makes sure a script that does not begin with STARTUP still gets one, at tick 0 whatever the
  // clock says. version_ is -1 until either kind of STARTUP has been seen, so repeated calls do
  // nothing.
  void implicit_startup() {
    if (version_ != -1) return;
    version_ = 0;
    insert_at(0, WRD_STARTUP, 0);
  }

  // Ends a command line by letting one step of script time pass; a line closed with ";" normally
  // skips this.
  void step_token() {
    implicit_startup();
    advance(step_);
  }

  void error_token() {
    implicit_startup();
    if (++errors_ > kMaxErrors) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "WRD: Sorry too many errors");
      stopped_ = true;
      return;
    }
    cmsg(CMSG_WARNING, VERB_NORMAL, "WRD: Invalid format at line %d", line_number_);
  }

  // Works through one line token by token, with p as the read position. Several parenthesised
  // commands may share a line, as in "@COLOR(1)@TON(1)"; they all happen at the same tick unless
  // one of them moves the clock. A name without parentheses takes the rest of the line as its
  // arguments. Reaching the end of the line costs one step, while "/" or ";" ends it without a
  // step.
  void command_line(const std::string& line) {
    size_t p = 0;
    const size_t n = line.size();
    // Reads past the end give a zero byte, so the look-ahead tests below need no bounds checks and
    // the end of the line looks like a token.
    auto at = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(line[i]) : '\0'; };
    while (!stopped_) {
      while (at(p) == ' ' || at(p) == '\t' || (at(p) == 0x81 && at(p + 1) == 0x40)) p += at(p) == 0x81 ? 2 : 1;
      const unsigned char c = at(p);
      if (c == '\0') {
        step_token();
        return;
      }
      if (c == 0x1A) {
        stopped_ = true;
        implicit_startup();
        return;
      }
      if (c == '/' || c == ';') return;
      if (c != '@' && c != '^') {
        error_token();
        return;
      }
      const bool extended = c == '^';
      p++;
      // 0x81 0x40 is the full-width space of Shift_JIS. A marker followed by one is skipped as if
      // it were blank.
      if (at(p) == 0x81 && at(p + 1) == 0x40) {
        p += 2;
        continue;
      }
      std::string name;
      while (std::isalpha(at(p)) && at(p) < 0x80 && name.size() < kMaxName)
        name.push_back(static_cast<char>(std::toupper(at(p++))));
      while (std::isalpha(at(p)) && at(p) < 0x80) p++;
      // A marker without a name is dropped, and whatever follows is read as a new token: in
      // "@@TON(1)" the first "@" has no effect, while in "@1" the "1" is reported as an error.
      if (name.empty()) continue;
      const unsigned char after = at(p);
      if (after == '\0' || after == 0x1A) {
        command(extended, name, "", false);
        if (after == 0x1A) {
          stopped_ = true;
          implicit_startup();
          return;
        }
        step_token();
        return;
      }
      if (after == '(') {
        size_t close = p + 1;
        while (close < n && line[close] != ')' && close - (p + 1) < kMaxParenArgs) close++;
        std::string args = line.substr(p + 1, close - (p + 1));
        p = close < n && line[close] == ')' ? close + 1 : close;
        // Below version 427, which includes scripts that have declared none, "@WAIT(n);" still
        // takes a step. The ";" is left in place, so the next turn of the loop ends the line
        // without a second step.
        const bool old_wait = (version_ < 427) && !extended && wrd_command_code(name.c_str()) == WRD_WAIT &&
                              at(p) == ';';
        command(extended, name, args, true);
        if (old_wait) step_token();
        continue;
      }
      // The character right after the name is only a separator and is not part of the arguments:
      // "@REM hello;" passes "hello" and, because of the ";", takes no step.
      std::string args = line.substr(p + 1);
      const bool semicolon = !args.empty() && args.back() == ';';
      if (semicolon) args.pop_back();
      command(extended, name, args, false);
      if (!semicolon) step_token();
      return;
    }
  }

  void text_line(const std::string& line) {
    // A line starting with "#" does not trigger the implied STARTUP, though it is still written as
    // text.
    if (line.empty() || line[0] != '#') implicit_startup();
    // With char_mode_ at 0 a line is one text event, one line break and one step. A final ";"
    // leaves out both the break and the step, so the next text continues on the same row at the
    // same tick.
    if (char_mode_ == 0) {
      if (!line.empty() && line.back() == ';') {
        insert_text(std::string_view(line).substr(0, line.size() - 1));
        return;
      }
      insert_text(line);
      insert(WRD_NEWLINE, kWrdNoArg);
      advance(step_);
      return;
    }
    const size_t n = line.size();
    auto byte = [&](size_t i) { return static_cast<unsigned char>(line[i]); };
    size_t p = 0;
    // From here on each character is a text event of its own, followed by a step. "\" takes the
    // next character literally, "_" is a step without text, and "|...|" shows a group at once.
    // "a_b" thus puts "a" at 0, "b" two steps later, then the line break after one more.
    bool first_bar = true;
    while (!stopped_) {
      // Only a ";" in the last position suppresses the line break; elsewhere it is ordinary text.
      if (p + 1 == n && line[p] == ';') return;
      if (p >= n) {
        insert(WRD_NEWLINE, kWrdNoArg);
        advance(step_);
        return;
      }
      const unsigned char c = byte(p);
      if (c == '\\') {
        p++;
        // A lone "\" at the end writes nothing; the loop's next turn finishes the line.
        if (p >= n) continue;
        const size_t len = is_sjis_lead(byte(p)) && p + 1 < n ? 2 : 1;
        insert_text(std::string_view(line).substr(p, len));
        p += len;
        advance(step_);
      } else if (c == '|') {
        size_t end = p + 1;
        while (end < n && line[end] != '|') {
          // Two-byte characters and escaped characters are skipped as pairs, so a "|" as their
          // second byte does not close the group. The backslash itself stays in the text of the
          // group.
          if ((is_sjis_lead(byte(end)) || line[end] == '\\') && end + 1 < n)
            end += 2;
          else
            end++;
        }
        const std::string_view unit = std::string_view(line).substr(p + 1, std::min(end, n) - (p + 1));
        const bool reached_end = end >= n;
        p = reached_end ? n : end + 1;
        insert_text(unit);
        // When the line's first group is left open, it takes the rest of the line and finishes it
        // here, with a single step for text and line break together.
        if (first_bar && reached_end) {
          insert(WRD_NEWLINE, kWrdNoArg);
          advance(step_);
          return;
        }
        first_bar = false;
        advance(step_);
      } else if (c == '_') {
        p++;
        advance(step_);
      } else {
        const size_t len = is_sjis_lead(c) && p + 1 < n ? 2 : 1;
        insert_text(std::string_view(line).substr(p, len));
        p += len;
        advance(step_);
      }
    }
  }

  // Argument events for all fields but the last, which is the command's value.
  void emit(int code, const std::vector<int32_t>& values) {
    // "@LOCATE(10,5)" becomes a WRD_ARG with 10 and then WRD_LOCATE with 5. The command comes
    // last, so whoever plays the events has seen its other arguments by then.
    if (values.empty()) {
      insert(code, 0);
      return;
    }
    for (size_t i = 0; i + 1 < values.size(); i++) insert(WRD_ARG, values[i]);
    insert(code, values.back());
  }

  // Returns exactly count values whatever the script gave, so callers may index the result freely.
  // Missing fields read as 0 for "@" commands and as kWrdNoArg for "^" commands.
  std::vector<int32_t> numbers(const std::vector<std::string_view>& fields, size_t count, bool extended) {
    std::vector<int32_t> values;
    for (size_t i = 0; i < count; i++) {
      const std::string_view f = i < fields.size() ? fields[i] : std::string_view();
      values.push_back(extended ? parse_extended(f) : parse_decimal(f));
    }
    return values;
  }

  // Checks that the name fits its marker, brings the arguments into a fixed shape and then inserts
  // events or changes the reader's own state. Commands with an unsuitable number of fields are
  // dropped without a message. END, OFFSET, REST, WAIT and WMODE insert no event of their own;
  // they only affect time or how later lines are read.
  void command(bool extended, const std::string& name, const std::string& args, bool /*parenthesised*/) {
    int code = wrd_command_code(name.c_str());
    if (extended) {
      // The name lookup knows only the "@" meaning of these two names, so "^" is applied here. The
      // range checks then drop names used with the wrong marker, such as "^COLOR", and code 0.
      if (code == WRD_PAL) code = WRD_EX_PAL;
      if (code == WRD_SCROLL) code = WRD_EX_SCROLL;
      if (code != WRD_STARTUP) implicit_startup();
      if (code < WRD_EX_FONTM || code > WRD_EX_XCOPY) return;
    } else if (code < WRD_COLOR || code > WRD_WMODE) {
      return;
    }

    // {fields taken, fewest accepted, most accepted}; 0 fields: no field read.
    struct Shape {
      int fields, low, high;
    };
    auto generic = [&](Shape s) {
      // The split stops at s.fields, so surplus fields are cut off rather than rejected: GLINE
      // with eight fields keeps seven. Missing optional ones are filled in, so GCIRCLE with five
      // fields still emits six values, the last being 0.
      const auto fields = split_fields(args, static_cast<size_t>(s.fields));
      const int count = static_cast<int>(fields.size());
      if (s.low > 0 && (count < s.low || count > s.high)) return;
      emit(code, numbers(fields, static_cast<size_t>(s.fields), extended));
    };
    auto field_text = [&](int count) { return split_fields(args, static_cast<size_t>(count)); };

    switch (code) {
      case WRD_COLOR: case WRD_GCLS: case WRD_GMODE: case WRD_GON: case WRD_PALREV: case WRD_TON:
      case WRD_EX_FONTM: case WRD_EX_GSC: case WRD_EX_LINE: case WRD_EX_TEXTDOT: case WRD_EX_TMODE:
      case WRD_EX_TSCRL:
        generic({1, 0, 0});
        break;
      case WRD_SCROLL: generic({7, 0, 0}); break;
      case WRD_GCIRCLE: generic({6, 5, 6}); break;
      case WRD_GLINE: generic({7, 7, 7}); break;
      case WRD_GMOVE: generic({9, 6, 9}); break;
      case WRD_GSCREEN: case WRD_EX_PAL: case WRD_EX_SCROLL: generic({2, 2, 2}); break;
      case WRD_EX_FONTP: generic({4, 4, 4}); break;
      case WRD_EX_FONTR: generic({17, 17, 17}); break;
      case WRD_EX_REGSAVE: generic({17, 2, 17}); break;
      case WRD_EX_VCOPY: generic({9, 9, 9}); break;
      case WRD_EX_VSGET: generic({4, 1, 4}); break;
      case WRD_EX_XCOPY: generic({14, 9, 14}); break;
      case WRD_GINIT: insert(code, 0); break;
      case WRD_EX_VSRES: insert(code, kWrdNoArg); break;
      // Moves to the song's last event, releasing queued events due by then. It neither turns the
      // clock back nor ends the reading.
      case WRD_END: advance_to(last_event_time_); break;
      case WRD_ESC: case WRD_EXEC: case WRD_PALCHG: case WRD_PATH: case WRD_PLOAD: case WRD_REM:
      case WRD_REMARK:
        insert(code, add_text(args));
        break;
      case WRD_FADE: {
        const auto v = numbers(field_text(3), 3, false);
        emit(code, v);
        const int64_t speed = v[2];
        if (speed >= 1) {
          // The fade's length in ticks, split into twelve steps. With 480 ticks per quarter and
          // speed 5, d is 480 * 12 / 48 = 120, so the steps fall 10 ticks apart, from 10 to 120.
          // The steps are queued, so the script can go on meanwhile; a speed below 1 queues none.
          const int64_t d = static_cast<int64_t>(division_) * (2 * speed + 2) / 48;
          for (int j = 1; j <= 11; j++) add_pending(d * j / 12, WRD_FADESTEP, j);
          add_pending(d, WRD_FADESTEP, 12);
        }
        break;
      }
      case WRD_INKEY: {
        const int64_t t = static_cast<int64_t>(numbers(field_text(1), 1, false)[0]) * 4 * division_;
        if (t > now_) break;
        insert(code, kWrdNoArg);
        add_pending(now_ - t, WRD_OUTKEY, kWrdNoArg);
        break;
      }
      case WRD_LOCATE: {
        const auto fields = field_text(2);
        if (fields.size() != 2) break;
        auto v = numbers(fields, 2, false);
        // With ";" the two numbers come in the opposite order, as in a cursor escape sequence.
        // "10;5" is emitted like "5,10", so the player sees one order only.
        if (args.find(';') != std::string::npos) std::swap(v[0], v[1]);
        emit(code, v);
        break;
      }
      case WRD_MAG: {
        const auto fields = field_text(5);
        if (fields.empty() || fields[0].empty()) break;
        auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
        const int index = add_text(fields[0]);
        std::vector<int32_t> v{index};
        // Five values leave here however many were given: with only a file name they are its text
        // number, kWrdNoArg twice, 1 and 0.
        for (size_t i = 1; i <= 2; i++) v.push_back(field(i).empty() ? kWrdNoArg : parse_decimal(field(i)));
        const int32_t p = parse_decimal(field(3));
        v.push_back(p == 0 ? 1 : p);
        v.push_back(parse_decimal(field(4)));
        emit(code, v);
        break;
      }
      case WRD_OFFSET: bar_offset_ = numbers(field_text(1), 1, false)[0]; break;
      case WRD_PAL: {
        const auto fields = field_text(17);
        // Sixteen fields are colours alone and get palette number 0; with seventeen the first is
        // the number, optionally written with "#". Either way 17 values are emitted, with the
        // colours read as hexadecimal.
        if (fields.size() != 16 && fields.size() != 17) break;
        std::vector<int32_t> v;
        size_t first = 0;
        if (fields.size() == 17) {
          std::string_view number = fields[0];
          if (!number.empty() && number[0] == '#') number.remove_prefix(1);
          v.push_back(parse_decimal(number));
          first = 1;
        } else {
          v.push_back(0);
        }
        for (size_t i = first; i < fields.size(); i++) v.push_back(parse_hex_digits(fields[i]));
        emit(code, v);
        break;
      }
      case WRD_REST:
        advance(static_cast<int64_t>(numbers(field_text(1), 1, false)[0]) * 4 * division_);
        break;
      case WRD_STARTUP: {
        version_ = numbers(field_text(1), 1, false)[0];
        insert(code, version_);
        break;
      }
      case WRD_STOP:
        // Goes to the collector directly because insert can only make ME_WRD events, so the cursor
        // and overflow handling of insert_at is repeated here. Lines after STOP are still read.
        if (!stopped_) {
          if (collector_.cursor != nullptr && collector_.cursor->event.time > now_) collector_.cursor = collector_.head;
          collector_add(collector_, MidiEvent{clamp32(now_), ME_EOT, 0, 0, 0});
          if (collector_.overflowed) stopped_ = true;
        }
        break;
      case WRD_TCLS: {
        const auto fields = field_text(6);
        // Used field by field wherever one is missing or empty: "@TCLS(,,40)" gives 1, 1, 40, 25,
        // 0, 32.
        static constexpr int32_t kDefaults[6] = {1, 1, 80, 25, 0, 32};
        std::vector<int32_t> v;
        for (size_t i = 0; i < 6; i++)
          v.push_back(i < fields.size() && !fields[i].empty() ? parse_decimal(fields[i]) : kDefaults[i]);
        emit(code, v);
        break;
      }
      case WRD_WAIT: {
        const auto v = numbers(field_text(2), 2, false);
        // Bars count from 1 and are four quarters long; the second number is in 48ths of a
        // quarter. With 480 ticks per quarter and no offset, "@WAIT(3,24)" is 2 * 1920 + 240 =
        // 4080. A time already passed is reported and skipped, because the clock cannot go back.
        const int64_t t = (static_cast<int64_t>(v[0]) + bar_offset_ - 1) * 4 * division_ +
                          static_cast<int64_t>(v[1]) * division_ / 48;
        if (t >= now_)
          advance_to(t);
        else
          cmsg(CMSG_WARNING, VERB_VERBOSE, "WRD: Invalid WAIT: %d (Ignored)", clamp32(t));
        break;
      }
      case WRD_WMODE: {
        const auto fields = field_text(2);
        const int64_t speed = numbers(fields, 1, false)[0];
        // Same speed formula as for FADE: at 480 ticks per quarter, speed 5 makes a step of 120
        // ticks. Speed 0 brings back the default of four quarters.
        step_ = speed != 0 ? static_cast<int64_t>(division_) * (2 * speed + 2) / 48 : 4 * static_cast<int64_t>(division_);
        // Without a second field the current text mode stays as it is.
        if (fields.size() >= 2 && !fields[1].empty()) char_mode_ = parse_decimal(fields[1]);
        break;
      }
      default:  // LOOP, MIDI, SCREEN
        break;
    }
  }

  EventCollector& collector_;
  // Borrowed: whoever opened the file closes it.
  InputFile* file_;
  int32_t division_;
  int64_t now_ = 0;
  int64_t step_;
  int32_t char_mode_ = 0;
  // Added to the bar number of every later WAIT; REST does not use it.
  int64_t bar_offset_ = 0;
  int32_t version_ = -1;
  int64_t last_event_time_ = 0;
  // Keyed by (due tick, order of arrival): events due together keep their order.
  std::map<std::pair<int64_t, uint64_t>, Pending> pending_;
  uint64_t sequence_ = 0;
  int errors_ = 0;
  int line_number_ = 0;
  bool stopped_ = false;
};

}  // namespace

int wrd_script_name(const char* song_name, char* out, size_t size) {
  if (song_name == nullptr || out == nullptr || size == 0) return 1;
  // Only the last name component: a "." in a directory or archive name is
  // not the song's extension.
  const char* base = song_name;
  // "#" counts as a separator like "/", since it divides an archive's name from the member inside
  // it.
  for (const char* p = song_name; *p; p++)
    if (*p == '/' || *p == '#') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  if (dot == nullptr) return 1;
  const size_t keep = static_cast<size_t>(dot - song_name) + 1;
  // keep includes the dot, and the 4 covers three letters and the closing zero byte: "a/song.mid"
  // keeps 7 bytes and needs room for 11.
  if (keep + 4 > size) return 1;
  std::memcpy(out, song_name, keep);
  const char* ext = (dot[1] >= 'A' && dot[1] <= 'Z') ? "WRD" : "wrd";
  std::memcpy(out + keep, ext, 4);
  return 0;
}

// Looks at just enough letters to tell the known names apart and does not check the rest, so any
// name starting with "C" counts as COLOR. A new command therefore needs a test that separates it
// from its neighbours. Initials not listed give 0.
int wrd_command_code(const char* name_text) {
  const std::string name(name_text != nullptr ? name_text : "");
  auto at = [&](size_t i) { return letter_at(name, i); };
  switch (at(1)) {
    case 'C': return WRD_COLOR;
    case 'E': return at(2) == 'N' ? WRD_END : at(2) == 'S' ? WRD_ESC : WRD_EXEC;
    case 'F':
      if (at(2) == 'A') return WRD_FADE;
      return at(5) == 'M' ? WRD_EX_FONTM : at(5) == 'P' ? WRD_EX_FONTP : WRD_EX_FONTR;
    case 'G':
      if (at(2) == 'O') return WRD_GON;
      if (at(2) == 'S') return at(4) == 'R' ? WRD_GSCREEN : WRD_EX_GSC;
      switch (at(4)) {
        case 'D': return WRD_GMODE;
        case 'I': return WRD_GINIT;
        case 'N': return WRD_GLINE;
        case 'R': return WRD_GCIRCLE;
        case 'S': return WRD_GCLS;
        default: return WRD_GMOVE;
      }
    case 'I': return WRD_INKEY;
    case 'L': return at(3) == 'C' ? WRD_LOCATE : at(3) == 'N' ? WRD_EX_LINE : WRD_LOOP;
    case 'M': return at(2) == 'A' ? WRD_MAG : WRD_MIDI;
    case 'O': return WRD_OFFSET;
    case 'P':
      // Has to come before the letter tests, since "PAL" has no fourth letter and would otherwise
      // end up as PALREV.
      if (name.size() == 3) return WRD_PAL;
      if (at(2) == 'L') return WRD_PLOAD;
      if (at(3) == 'T') return WRD_PATH;
      return at(4) == 'C' ? WRD_PALCHG : WRD_PALREV;
    case 'R':
      if (at(3) == 'G') return WRD_EX_REGSAVE;
      if (at(3) == 'S') return WRD_REST;
      return at(4) == 'A' ? WRD_REMARK : WRD_REM;
    case 'S':
      switch (at(4)) {
        case 'E': return WRD_SCREEN;
        case 'O': return WRD_SCROLL;
        case 'R': return WRD_STARTUP;
        default: return WRD_STOP;
      }
    case 'T':
      switch (at(2)) {
        case 'C': return WRD_TCLS;
        case 'E': return WRD_EX_TEXTDOT;
        case 'M': return WRD_EX_TMODE;
        case 'O': return WRD_TON;
        default: return WRD_EX_TSCRL;
      }
    case 'V': return at(3) == 'O' ? WRD_EX_VCOPY : at(3) == 'G' ? WRD_EX_VSGET : WRD_EX_VSRES;
    case 'W': return at(2) == 'A' ? WRD_WAIT : WRD_WMODE;
    case 'X': return WRD_EX_XCOPY;
    default: return 0;
  }
}

void read_wrd_stream(EventCollector& collector, InputFile* file, int32_t division) {
  if (file == nullptr) return;
  // An empty collector is set up first, because inserting relies on its list and cursor.
  if (collector.head == nullptr) collector_reset(collector);
  ScriptReader reader(collector, file, division);
  reader.run();
}

int read_wrd_script(SongRecord& song, const char* song_name) {
  char name[1024];
  if (wrd_script_name(song_name, name, sizeof name) != 0) return 1;
  InputFile* file = open_input_file(name, 1, 0);
  if (file == nullptr) return 1;
  // Without song info the division is 0: steps, rests and fades then last no time, and only END
  // can still move the clock.
  const int32_t division = song.current_song_info != nullptr ? song.current_song_info->divisions : 0;
  read_wrd_stream(song.collector, file, division);
  close_input_file(file);
  return 0;
}
