// The WRD script reader: compiles a song's display script into ME_WRD events
// of the collector, in the song's own ticks, so that they go through tempo
// conversion and the play loop like MIDI events. It draws nothing.
// thread: the song thread, right after the song's MIDI data was collected.
#pragma once

#include <cstddef>
#include <cstdint>

struct EventCollector;
struct InputFile;
struct SongRecord;

// WRD codes: the channel byte of an ME_WRD event.
enum : int {
  WRD_TEXT = 3,
  WRD_COLOR = 6,
  WRD_END = 7,
  WRD_ESC = 8,
  WRD_EXEC = 9,
  WRD_FADE = 10,
  WRD_GCIRCLE = 11,
  WRD_GCLS = 12,
  WRD_GINIT = 13,
  WRD_GLINE = 14,
  WRD_GMODE = 15,
  WRD_GMOVE = 16,
  WRD_GON = 17,
  WRD_GSCREEN = 18,
  WRD_INKEY = 19,
  WRD_LOCATE = 20,
  WRD_LOOP = 21,
  WRD_MAG = 22,
  WRD_MIDI = 23,
  WRD_OFFSET = 24,
  WRD_PAL = 25,
  WRD_PALCHG = 26,
  WRD_PALREV = 27,
  WRD_PATH = 28,
  WRD_PLOAD = 29,
  WRD_REM = 30,
  WRD_REMARK = 31,
  WRD_REST = 32,
  WRD_SCREEN = 33,
  WRD_SCROLL = 34,
  WRD_STARTUP = 35,
  WRD_STOP = 36,
  WRD_TCLS = 37,
  WRD_TON = 38,
  WRD_WAIT = 39,
  WRD_WMODE = 40,
  WRD_EX_FONTM = 41,
  WRD_EX_FONTP = 42,
  WRD_EX_FONTR = 43,
  WRD_EX_GSC = 44,
  WRD_EX_LINE = 45,
  WRD_EX_PAL = 46,
  WRD_EX_REGSAVE = 47,
  WRD_EX_SCROLL = 48,
  WRD_EX_TEXTDOT = 49,
  WRD_EX_TMODE = 50,
  WRD_EX_TSCRL = 51,
  WRD_EX_VCOPY = 52,
  WRD_EX_VSGET = 53,
  WRD_EX_VSRES = 54,
  WRD_EX_XCOPY = 55,
  WRD_ARG = 56,
  WRD_FADESTEP = 57,
  WRD_OUTKEY = 58,
  WRD_NEWLINE = 59,
  WRD_PICTURE = 60,
};

// A value whose argument was not given.
constexpr int kWrdNoArg = 0x7FFF;

// The script that belongs to a song: the extension of the song's last name
// component replaced by "WRD" (when it begins with an upper-case letter) or
// "wrd". 0 with the name in out; 1 when the song name has no extension or
// the result does not fit.
int wrd_script_name(const char* song_name, char* out, size_t size);

// The command code a name (upper-case letters) stands for before the "@" /
// "^" choice; 0 for none.
int wrd_command_code(const char* name);

// Compiles the script text of file into collector with division ticks per
// quarter note. Every problem is reported; reading stops at the 31st bad
// line or when the collector is full.
void read_wrd_stream(EventCollector& collector, InputFile* file, int32_t division);

// The song reader's hook: reads the script of the song just collected into
// song (division from its current song info). 0 when a script was opened, 1
// when there is none.
int read_wrd_script(SongRecord& song, const char* song_name);
