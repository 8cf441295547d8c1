/*
 * Plays WRD lyric-and-graphics script events through one of four interchangeable tracers picked by
 * a letter. Events reach a tracer's apply function one value at a time; collect() stores the
 * values until the acting code arrives, then a switch draws, prints or reports it and the argument
 * list is cleared for the next command. Text operands are indexes that text_of() looks up in the
 * current song's collector. Commands that only need reporting fall through to common_message(),
 * shared by the console, terminal and message tracers. Argument lists and key-wait flags live in
 * static state objects reached through the tracer's context pointer, so open must run before
 * apply, and end before the next song.
 */
#include "wrd/wrd_tracers.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "ctl/terminal_text.h"
#include "midi/event_collector.h"
#include "midi/song_record.h"
#include "wrd/wrd_reader.h"

ZT_PER_ENGINE std::FILE* wrd_output = nullptr;

namespace {

std::FILE* out() { return wrd_output != nullptr ? wrd_output : stdout; }

// Bounds the values kept for one command; the longest lists read below take 17 (@PAL and two of
// the extended commands).
constexpr int kMaxArgs = 32;

struct ArgList {
  int values[kMaxArgs] = {};
  int count = 0;
  // Absent arguments read 0.
  int operator[](int i) const { return i >= 0 && i < count ? values[i] : 0; }
  // Only the count is reset. Old numbers stay in the array, but operator[] hides anything at or
  // past the count, so they cannot show up as arguments of the next command.
  void clear() { count = 0; }
};

// Collects the value; true when the code acts (the list holds its arguments).
// A picture announcement (60) is dropped: no tracer loads pictures, and
// keeping it would shift the first played command's arguments.
bool collect(ArgList& args, int code, int value) {
  if (code == WRD_PICTURE) return false;
  // The acting code's own value is the last argument. WRD_ARG 5 followed by WRD_LOCATE 3 leaves
  // a[0]=5 and a[1]=3. Values past the 32nd are dropped, yet the acting code still returns true,
  // so the command runs with the first 32.
  if (args.count < kMaxArgs) args.values[args.count++] = value;
  return code != WRD_ARG;
}

// The first character of a stored entry is not part of the text and is skipped. The empty check
// has to come first, because stepping past the terminator of an empty entry would read outside it.
std::string text_of(int index) {
  const char* entry = event_text(engine_song.collector, index);
  if (entry == nullptr || entry[0] == '\0') return "";
  return entry + 1;
}

// The buffer leaves room for output longer than the input: 10 bytes of text get 62. Returning the
// raw pointer builds a string that stops at the first NUL, so the unused tail is not carried
// along.
std::string converted(const std::string& text, const char* in, const char* out_code) {
  std::vector<char> buffer(3 * text.size() + 32);
  convert_text(text.c_str(), buffer.data(), buffer.size(), in, out_code);
  return buffer.data();
}

// The attribute lets the compiler check arguments against the format. Script text must be passed
// as a "%s" argument and not as the format itself, since it may contain percent signs.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vcmsg(CMSG_INFO, VERB_VERBOSE, format, ap);
  va_end(ap);
}

std::string mag_message(const ArgList& a) {
  std::string s = "@MAG(" + text_of(a[0]);
  char part[64];
  for (int i = 1; i <= 2; i++) {
    // kWrdNoArg marks an operand the script left out, which differs from an argument that never
    // arrived and reads 0; it is shown as "*".
    if (a[i] == kWrdNoArg)
      s += "*,";
    else {
      std::snprintf(part, sizeof part, "%d,", a[i]);
      s += part;
    }
  }
  std::snprintf(part, sizeof part, "%d,%d)", a[3], a[4]);
  return s + part;
}

// Prints a[0] and then sixteen more values, in hexadecimal padded to three digits. The count is
// fixed, so values that did not arrive appear as 000.
std::string pal_message(const ArgList& a) {
  char part[32];
  std::snprintf(part, sizeof part, "@PAL(%03x", a[0]);
  std::string s = part;
  for (int i = 1; i <= 16; i++) {
    std::snprintf(part, sizeof part, ",%03x", a[i]);
    s += part;
  }
  return s + ")";
}

// The messages every real tracer shares; false for codes it leaves to the tracer.
bool common_message(int code, const ArgList& a) {
  switch (code) {
    case WRD_EXEC: message("@EXEC(%s)", text_of(a[0]).c_str()); return true;
    case WRD_FADE: message("@FADE(%d,%d,%d)", a[0], a[1], a[2]); return true;
    case WRD_GCIRCLE: message("@GCIRCLE(%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], a[4], a[5]); return true;
    case WRD_GCLS: message("@GCLS(%d)", a[0]); return true;
    case WRD_GINIT: message("@GINIT()"); return true;
    case WRD_GLINE:
      message("@GLINE(%d,%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      std::fflush(out());
      return true;
    case WRD_GMODE: message("@GMODE(%d)", a[0]); return true;
    case WRD_GMOVE: message("@GMOVE(%d,%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], a[4], a[5], a[6]); return true;
    case WRD_GON: message("@GON(%d)", a[0]); return true;
    case WRD_GSCREEN: message("@GSCREEN(%d,%d)", a[0], a[1]); return true;
    case WRD_MAG: message("%s", mag_message(a).c_str()); return true;
    case WRD_PAL: message("%s", pal_message(a).c_str()); return true;
    case WRD_PALCHG: message("@PALCHG(%s)", text_of(a[0]).c_str()); return true;
    case WRD_PALREV: message("@PALREV(%d)", a[0]); return true;
    case WRD_PATH: message("@PATH(%s)", text_of(a[0]).c_str()); return true;
    case WRD_PLOAD: message("@PLOAD(%s)", text_of(a[0]).c_str()); return true;
    case WRD_REM: message("@REM %s", converted(text_of(a[0]), nullptr, nullptr).c_str()); return true;
    case WRD_REMARK: message("@REMARK(%s)", text_of(a[0]).c_str()); return true;
    case WRD_SCROLL: message("@SCROLL(%d,%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], a[4], a[5], a[6]); return true;
    case WRD_TON: message("@TON(%d)", a[0]); return true;
    case WRD_FADESTEP: message("@FADESTEP(%d/%d)", a[0], 12); return true;
    // The callers below ignore this result, so a code that neither they nor this switch lists
    // passes without a message.
    default: return false;
  }
}

struct TracerState {
  ArgList args;
  // True from WRD_INKEY until WRD_OUTKEY; a WRD_STARTUP, the end of the song or a close also drops
  // it.
  bool key_wait = false;
};

// ---- "w": the in-memory console --------------------------------------------

struct ConsoleState : TracerState {
  WrdScreen screen;
  // The screen's attribute as found at open. It is the base for colour codes and is put back by
  // code 0 and at the end of the song.
  uint16_t open_attribute = WrdScreen::kDefaultAttribute;
  // Holds the attribute in force before a @TCLS fill, so the fill colour does not leak into later
  // text.
  uint16_t saved_attribute = WrdScreen::kDefaultAttribute;
};
ZT_PER_ENGINE ConsoleState console_state;

template <class State>
State& state_of(WrdTracer* self) {
  // The cast is unchecked: State must be the type of the object whose address the tracer's table
  // entry below gives as context.
  return *static_cast<State*>(self->context);
}

// The attribute keeps the foreground in bits 0-3, the background in bits 4-7 and flags above them.
// A foreground code takes its background from the open attribute, and a background code takes its
// foreground from the open attribute's background. With an open low byte of 0x07, code 31 gives
// 0x0C and code 41 gives 0xC0. Unlisted codes change nothing.
void apply_colour(WrdScreen& screen, uint16_t open, int code) {
  // Indexed by code minus 40, in the same colour order as foreground codes 30 to 37. Codes 16 to
  // 23 run in a different order, so they cannot share this table.
  static constexpr uint16_t kBackgrounds[8] = {0, 12, 10, 14, 9, 13, 11, 15};
  const uint16_t current = screen.attribute();
  auto foreground = [&](uint16_t fg) {
    screen.set_attribute(static_cast<uint16_t>((current & 0xFF00) | (open & 0xF0) | fg));
  };
  switch (code) {
    case 0: screen.set_attribute(open); break;
    // Codes 2, 4 and 5 add a flag to what is already set. Colour changes keep the high byte, so
    // flags pile up until code 0 restores the open attribute.
    case 2: screen.set_attribute(current | 0x800); break;
    case 4: screen.set_attribute(current | 0x400); break;
    case 5: screen.set_attribute(current | 0x100); break;
    case 8: case 16: case 30: foreground(0); break;
    case 17: case 31: foreground(12); break;
    case 18: case 34: foreground(9); break;
    case 19: case 35: foreground(13); break;
    case 20: case 32: foreground(10); break;
    case 21: case 33: foreground(14); break;
    case 22: case 36: foreground(11); break;
    case 23: case 37: foreground(15); break;
    default:
      if (code >= 40 && code <= 47)
        screen.set_attribute(static_cast<uint16_t>((current & 0xFF00) | (kBackgrounds[code - 40] << 4) |
                                                   ((open >> 4) & 0x0F)));
      break;
  }
}

// The screen's colour hook knows no tracer: it serves the engine's console.
void console_colour(WrdScreen& screen, int code) { apply_colour(screen, console_state.open_attribute, code); }

int console_open(WrdTracer* self, const char*) {
  ConsoleState& console = state_of<ConsoleState>(self);
  console.screen.colour_hook = console_colour;
  // The attribute is sampled from the screen as it stands, so a colour left over from earlier
  // output would become the new base; console_end() restores the old one for this reason.
  console.open_attribute = console.screen.attribute();
  console.saved_attribute = console.open_attribute;
  console.args.clear();
  console.key_wait = false;
  console.screen.set_cursor_visible(false);
  self->opened = 1;
  return 0;
}

// The arguments are left, top, right, bottom, colour and character. The right column is excluded
// and the bottom row included: (3,2)-(6,4) fills columns 3 to 5 of rows 2 to 4. Corners are
// clamped to the screen first, which requires it to have at least one row and column. A right edge
// left of the left edge fills nothing, while a bottom above the top is treated as one row.
void console_fill(ConsoleState& console, const ArgList& a) {
  WrdScreen& s = console.screen;
  const int x1 = std::clamp(a[0], 1, s.columns());
  int x2 = std::clamp(a[2], 1, s.columns());
  const int y1 = std::clamp(a[1], 1, s.rows());
  int y2 = std::clamp(a[3], 1, s.rows());
  x2 = std::max(x2, x1);
  y2 = std::max(y2, y1);
  console.saved_attribute = s.attribute();
  apply_colour(s, console.open_attribute, a[4]);
  for (int y = y1; y <= y2; y++)
    for (int x = x1; x < x2; x++) s.put_cell(x, y, static_cast<char>(a[5] & 0xFF));
  s.set_attribute(console.saved_attribute);
}

void console_apply(WrdTracer* self, int code, int value) {
  ConsoleState& console = state_of<ConsoleState>(self);
  ArgList& a = console.args;
  if (!collect(a, code, value)) return;
  WrdScreen& s = console.screen;
  switch (code) {
    case WRD_TEXT: s.write(text_of(a[0])); break;
    case WRD_COLOR: apply_colour(s, console.open_attribute, a[0]); break;
    case WRD_ESC: {
      const std::string text = text_of(a[0]);
      // The operand omits the escape introducer, so it is added here, and at most 198 characters
      // of the text follow it.
      s.write("\033[" + text.substr(0, std::min<size_t>(text.size(), 198)));
      break;
    }
    case WRD_INKEY: console.key_wait = true; message("@INKEY - begin"); break;
    case WRD_OUTKEY: console.key_wait = false; message("@INKEY - end"); break;
    // Column comes first, then row. Missing arguments read 0 and are raised to 1, the first
    // position.
    case WRD_LOCATE: s.move_cursor(std::max(a[0], 1), std::max(a[1], 1)); break;
    case WRD_STARTUP:
      console.key_wait = false;
      message("@STARTUP(%d)", a[0]);
      s.clear();
      break;
    case WRD_TCLS: console_fill(console, a); break;
    case WRD_NEWLINE: s.write("\n"); break;
    default:
      // The extended commands are left out silently here; only the message tracer reports them.
      if (code < WRD_EX_FONTM || code > WRD_EX_XCOPY) common_message(code, a);
      break;
  }
  // Runs for ignored codes too. Otherwise their values would stay at the front of the list and
  // shift the next command's arguments.
  a.clear();
}

void console_end(WrdTracer* self) {
  ConsoleState& console = state_of<ConsoleState>(self);
  console.screen.set_attribute(console.open_attribute);
  console.screen.set_cursor_visible(true);
  console.args.clear();
  console.key_wait = false;
}

void console_close(WrdTracer* self) {
  self->opened = 0;
  state_of<ConsoleState>(self).key_wait = false;
}

// ---- "t": escape sequences to standard output --------------------------------

struct TtyState : TracerState {
  // The last @COLOR code after mapping, kept so that tty_fill() can send it again once it has
  // drawn in another colour.
  int colour = 0;
};
ZT_PER_ENGINE TtyState tty_state;

int tty_colour_code(int c) { return c > 16 && c < 30 ? c + 14 : c; }

// @ESC's text as a control sequence of our own making: numbers (at most 16,
// each below 10000) separated by ";" and one final letter from the set a
// PC-98 console understood (cursor, erase, colours, save/restore). Anything
// else is dropped, so a script can never reach the terminal's other commands
// (titles, reports answered on standard input).
std::string terminal_sequence(const std::string& text) {
  static const char kFinals[] = "ABCDHJKfmsu";
  // Inside this function the name hides the out() stream helper; nothing is written here, only
  // built.
  std::string out = "\033[";
  size_t i = 0;
  int numbers = 0;
  if (text.size() > 64) return "";
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ';')) {
    if (text[i] == ';') {
      out += ';';
      i++;
      continue;
    }
    // The loop stops once the value reaches 10000, so a long run of digits cannot overflow.
    // Numbers are printed afresh, which drops leading zeros: "007m" becomes 7m.
    long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 10000) v = v * 10 + (text[i++] - '0');
    if (v >= 10000 || ++numbers > 16) return "";
    out += std::to_string(v);
  }
  // Exactly one character must remain, and it must be a listed letter. "2;5H" passes; "?25l" stops
  // at the question mark with four characters left and is dropped, as is empty text.
  if (i + 1 != text.size() || std::strchr(kFinals, text[i]) == nullptr) return "";
  out += text[i];
  return out;
}

int tty_open(WrdTracer* self, const char*) {
  TtyState& tty = state_of<TtyState>(self);
  tty.args.clear();
  tty.key_wait = false;
  self->opened = 1;
  return 0;
}

void tty_fill(const TtyState& tty, const ArgList& a) {
  std::FILE* f = out();
  // Saves the cursor so that the fill leaves the script's writing position alone; the matching
  // restore follows the last row.
  std::fputs("\0337", f);
  std::fprintf(f, "\033[%dm", tty_colour_code(a[4]));
  // The right column is excluded, as in console_fill(): columns 3 to 6 give a width of 3. A
  // reversed pair gives width 0, which keeps the string length from going negative.
  const int width = a[2] > a[0] ? std::min(a[2] - a[0], 1023) : 0;
  // The fill character comes from the script: a printable one or a blank.
  const int fill = a[5] & 0xFF;
  const bool printable = (fill >= 0x20 && fill < 0x7F) || (fill >= 0xA1 && fill <= 0xDF);  // ASCII, half-width kana
  const std::string line(static_cast<size_t>(width), printable ? static_cast<char>(fill) : ' ');
  // The rows come from the script: no more than a screen's worth is drawn.
  const int last = std::min(a[3], a[1] + 1000);
  for (int row = a[1]; row <= last; row++) std::fprintf(f, "\033[%d;%dH%s", row, a[0], line.c_str());
  std::fputs("\0338", f);
  std::fprintf(f, "\033[%dm", tty.colour);
  std::fflush(f);
}

void tty_apply(WrdTracer* self, int code, int value) {
  TtyState& tty = state_of<TtyState>(self);
  ArgList& a = tty.args;
  if (!collect(a, code, value)) return;
  std::FILE* f = out();
  switch (code) {
    // Control characters must be replaced before the conversion, because the converter's own shift
    // sequences contain escapes that would otherwise be made visible too.
    case WRD_TEXT:
      // The script's text, with its own control characters made visible;
      // the only escapes written are the converter's shifts and ours.
      std::fputs(converted(terminal_safe_text(text_of(a[0]).c_str(), TerminalText::kControls), "SJIS", "JISK").c_str(),
                 f);
      std::fflush(f);
      break;
    case WRD_COLOR:
      tty.colour = tty_colour_code(a[0]);
      std::fprintf(f, "\033[%dm", tty.colour);
      break;
    case WRD_ESC: {
      const std::string sequence = terminal_sequence(text_of(a[0]));
      // An empty result means the sequence was rejected; the command is then skipped without a
      // message.
      if (!sequence.empty()) std::fputs(sequence.c_str(), f);
      break;
    }
    case WRD_INKEY: tty.key_wait = true; message("@INKEY - begin"); break;
    case WRD_OUTKEY: tty.key_wait = false; message("@INKEY - end"); break;
    // The terminal wants the row first while @LOCATE gives the column first, so the arguments are
    // swapped: @LOCATE(10,5) sends 5;10H.
    case WRD_LOCATE: std::fprintf(f, "\033[%d;%dH", a[1], a[0]); break;
    case WRD_STARTUP:
      tty.key_wait = false;
      message("@STARTUP(%d)", a[0]);
      // Resets the colours, homes the cursor, then erases from the cursor onward. The erase clears
      // the whole screen only because the cursor is already home.
      std::fputs("\033[0m\033[H\033[J", f);
      std::fflush(f);
      break;
    case WRD_TCLS: tty_fill(tty, a); break;
    case WRD_NEWLINE: std::fputc('\n', f); break;
    default:
      if (code < WRD_EX_FONTM || code > WRD_EX_XCOPY) common_message(code, a);
      break;
  }
  a.clear();
}

void tty_end(WrdTracer* self) {
  TtyState& tty = state_of<TtyState>(self);
  // Returns the terminal to its default colours on a fresh line, so whatever is printed after the
  // song does not inherit the script's.
  std::fputs("\033[0m\n", out());
  std::fflush(out());
  tty.args.clear();
  tty.key_wait = false;
}

void tty_close(WrdTracer* self) {
  self->opened = 0;
  state_of<TtyState>(self).key_wait = false;
}

// ---- "d": messages only ----------------------------------------------------

ZT_PER_ENGINE TracerState dumb_state;

int dumb_open(WrdTracer* self, const char*) {
  TracerState& dumb = state_of<TracerState>(self);
  dumb.args.clear();
  dumb.key_wait = false;
  self->opened = 1;
  return 0;
}

struct ExtendedName {
  const char* name;
  // How many arguments the report prints, however many arrived.
  int values;
};
// Indexed by code minus WRD_EX_FONTM, so the entries must follow the order of the WRD_EX_ codes
// without gaps. A misplaced entry would report the wrong name and argument count.
constexpr ExtendedName kExtended[] = {
    {"FONTM", 1}, {"FONTP", 4},    {"FONTR", 17}, {"GSC", 1},   {"LINE", 1}, {"PAL", 2},   {"REGSAVE", 17},
    {"SCROLL", 2}, {"TEXTDOT", 1}, {"TMODE", 1},  {"TSCRL", 1}, {"VCOPY", 9}, {"VSGE", 4}, {"VSRES", 1},
    {"XCOPY", 14},
};

// The caller must have checked that the code lies between WRD_EX_FONTM and WRD_EX_XCOPY, as the
// table lookup has no check. For PAL, the values 1 and kWrdNoArg give "^PAL(1,*)"; missing values
// print 0 and surplus ones are left out.
void dumb_extended(int code, const ArgList& a) {
  const ExtendedName& e = kExtended[code - WRD_EX_FONTM];
  std::string s = std::string("^") + e.name + "(";
  char part[32];
  for (int i = 0; i < e.values; i++) {
    if (a[i] == kWrdNoArg)
      std::snprintf(part, sizeof part, "%s*", i > 0 ? "," : "");
    else
      std::snprintf(part, sizeof part, "%s%d", i > 0 ? "," : "", a[i]);
    s += part;
  }
  message("%s)", s.c_str());
}

void dumb_apply(WrdTracer* self, int code, int value) {
  // Tested ahead of collect(), which drops pictures as well, so that a picture announcement during
  // a key wait does not print the star below.
  if (code == WRD_PICTURE) return;
  TracerState& dumb = state_of<TracerState>(self);
  // Marks events that arrive during a key wait. Plain arguments are excluded, giving one star per
  // command, and WRD_OUTKEY still gets one because the flag is cleared later. The star goes to the
  // output stream, while the reports go through message().
  if (dumb.key_wait && code != WRD_ARG) std::fputs("* ", out());
  ArgList& a = dumb.args;
  if (!collect(a, code, value)) return;
  switch (code) {
    case WRD_TEXT: message("%s", converted(text_of(a[0]), nullptr, nullptr).c_str()); break;
    case WRD_COLOR: message("@COLOR(%d)", a[0]); break;
    case WRD_ESC: message("@ESC(%s)", text_of(a[0]).c_str()); break;
    case WRD_INKEY: dumb.key_wait = true; message("@INKEY - begin"); break;
    case WRD_OUTKEY: dumb.key_wait = false; message("@INKEY - end"); break;
    case WRD_LOCATE: message("@LOCATE(%d,%d)", a[0], a[1]); break;
    case WRD_STARTUP: dumb.key_wait = false; message("@STARTUP(%d)", a[0]); break;
    case WRD_TCLS: message("@TCLS(%d,%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    case WRD_NEWLINE: break;
    default:
      if (code >= WRD_EX_FONTM && code <= WRD_EX_XCOPY)
        dumb_extended(code, a);
      else
        common_message(code, a);
      break;
  }
  a.clear();
}

void dumb_end(WrdTracer* self) {
  TracerState& dumb = state_of<TracerState>(self);
  // Arguments still waiting for their acting code are discarded, or they would join the next
  // song's first command.
  dumb.args.clear();
  dumb.key_wait = false;
}

void dumb_close(WrdTracer* self) {
  self->opened = 0;
  state_of<TracerState>(self).key_wait = false;
}

// ---- "-" -------------------------------------------------------------------

int null_open(WrdTracer*, const char*) { return 0; }
void null_apply(WrdTracer*, int, int) {}
// Fills the update slot of all four tracers, as none has work between events, and also the end and
// close slots of the null tracer.
void nothing(WrdTracer*) {}

}  // namespace

// The entries are positional: name, letter, opened flag, then open, apply, update, end, close and
// context. The context must be the state type that the listed functions pass to state_of().
ZT_PER_ENGINE WrdTracer console_wrd_tracer = {"Text console WRD tracer", 'w', 0, console_open, console_apply, nothing,
                                             console_end, console_close, &console_state};
ZT_PER_ENGINE WrdTracer tty_wrd_tracer = {"TTY WRD tracer", 't', 0, tty_open, tty_apply, nothing, tty_end, tty_close,
                                         &tty_state};
ZT_PER_ENGINE WrdTracer dumb_wrd_tracer = {"dumb WRD tracer", 'd', 0, dumb_open, dumb_apply, nothing, dumb_end,
                                          dumb_close, &dumb_state};
// No context is given, so it is null; that works because these functions never look at the tracer,
// which also means its opened flag stays 0.
ZT_PER_ENGINE WrdTracer null_wrd_tracer = {"No WRD trace", '-', 0, null_open, null_apply, nothing, nothing, nothing};

// The closing nullptr ends the search in find_wrd_tracer(), so new tracers go before it.
ZT_PER_ENGINE WrdTracer* wrdt_list[] = {&console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer, &null_wrd_tracer, nullptr};

// The match is exact, including case, and an unknown letter gives nullptr, which the caller has to
// check.
WrdTracer* find_wrd_tracer(char letter) {
  for (int i = 0; wrdt_list[i] != nullptr; i++)
    if (wrdt_list[i]->id_character == letter) return wrdt_list[i];
  return nullptr;
}

// Refers to the screen inside console_state, so it can be called whether or not the console tracer
// is open.
WrdScreen& wrd_console_screen() { return console_state.screen; }
