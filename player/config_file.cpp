/*
 * Reads configuration text line by line and applies it at once to shared settings: instrument
 * banks, tone maps, search path, options and the SoundFont records. read_config_file opens a file
 * or a text in memory and keeps its position, error count and current set in a Reader.
 * process_line strips comments, splits the words and picks a handler by the first one. A "source"
 * line enters read_config_file again, so a depth count stops loops. Order matters: progbase, bank
 * and drumset lines change how later lines are understood, and a font line needs an earlier
 * soundfont line.
 */
#include "player/config_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "player/options.h"
#include "player/sf_setup.h"
#include "core/memory.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "streams/input_file.h"
#include "streams/url.h"

// Kept in the order the lines were read. Adding, removing, excluding and ordering are all appended
// as records; nothing here applies them or takes an earlier one out.
ZT_PER_ENGINE std::vector<SoundFontRecord> soundfont_records;

void clear_soundfont_records() { soundfont_records.clear(); }

namespace {

constexpr int kLineSize = 1024;
// Words past this number on a line are dropped without a message.
constexpr int kMaxWords = 130;
// A handler's answer meaning: a source loop was found, end this file with 2.
constexpr int kSourceLoop = -2;

// Reads nested through "source" and "opt -c" at the moment.
ZT_PER_ENGINE int nesting_depth = 0;

// Built-in configuration for a run without any configuration file.
const char kBuiltinConfig[] =
    "# Built-in configuration: tone bank 0 and drum set 0, no instruments.\n"
    "bank 0\n"
    "drumset 0\n";

// The state of one file being read. A sourced file gets a Reader of its own, so it starts without
// a current set and cannot change the one its parent had selected.
struct Reader {
  const char* name;  // as shown in messages
  int line = 0;
  int errors = 0;
  ToneBank* current = nullptr;  // the set numbered lines assign to
  bool current_is_drum = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Splits words. Unlike is_space it includes the byte A0, the Latin-1 no-break space, and leaves
// out vertical tab and form feed.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\xA0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_range(long v, long low, long high) { return v >= low && v <= high; }

// Clamps to the range of a 32-bit int where long is wider, so 3000000000 becomes 2147483647
// instead of wrapping. The lowest value is written as a subtraction because 2147483648 itself does
// not fit an int.
int to_int(long v) {
  if (v > 2147483647L) return 2147483647;
  if (v < -2147483647L - 1) return -2147483647 - 1;
  return static_cast<int>(v);
}

// Reports "<file>: line <n>: <text>" as an error; always 1 (one error).
int line_error(const Reader& r, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The returned 1 lets callers write "return line_error(...)" or add it to a count. The buffer is
// twice a line, leaving room for a quoted word and the message around it; anything longer is cut.
int line_error(const Reader& r, const char* format, ...) {
  char text[2 * kLineSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: line %d: %s", r.name, r.line, text);
  return 1;
}

void line_warning(const Reader& r, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void line_warning(const Reader& r, int level, const char* format, ...) {
  char text[2 * kLineSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign quoted from the file is not taken as a
  // format.
  cmsg(CMSG_WARNING, level, "%s: line %d: %s", r.name, r.line, text);
}

// Words end at white space, so a comment in the file writes its spaces as commas:
// "comm=Grand,Piano" is stored as "Grand Piano". The caller owns the copy.
char* copy_with_commas_as_spaces(const char* text) {
  char* copy = guarded_strdup(text);
  for (char* p = copy; *p; p++)
    if (*p == ',') *p = ' ';
  return copy;
}

// Takes over value, which must be null or come from the malloc family and must not be the string
// already in the field. An empty field is fine, since free accepts null.
void replace_text(char** field, char* value) {
  std::free(*field);
  *field = value;
}

// The slot's patch name and options; 0, or 1 after a message.
int assign_slot(const Reader& r, ToneBankElement* slot, const char* patch, int option_count, char** options) {
  // The settings below go back to their defaults first, so a slot defined twice keeps no option
  // from its first definition. The comment is not reset: an earlier one survives unless this line
  // has comm=.
  replace_text(&slot->patch_name, guarded_strdup(patch));
  slot->fixed_note = kNoFixedNote;
  slot->pan = kNoPan;
  slot->loop_handling = slot->env_handling = slot->tail_handling = HANDLING_DEFAULT;
  slot->amp = kNoAmp;
  int result = 0;
  // Stops at the first bad option. The patch name and the options before it stay in the slot, and
  // the line counts as one error.
  for (int i = 0; i < option_count && result == 0; i++) {
    char* word = options[i];
    char* eq = std::strchr(word, '=');
    if (eq == nullptr) {
      result = line_error(r, "bad patch option %s", word);
      break;
    }
    // Splits at the first '=', so a value may contain further ones.
    std::string name(word, eq);
    const char* value = eq + 1;
    if (name == "amp") {
      long v = parse_long(value);
      // The test of the first character turns away empty, signed and non-numeric values, which the
      // range check on the parsed number alone might let through.
      if (!is_digit(value[0]) || !in_range(v, 0, 800))
        result = line_error(r, "amplification must be between 0 and %d", 800);
      else
        slot->amp = static_cast<int16_t>(v);
    } else if (name == "note") {
      long v = parse_long(value);
      if (!is_digit(value[0]) || !in_range(v, 0, 127))
        result = line_error(r, "note must be between 0 and 127");
      else
        slot->fixed_note = static_cast<uint8_t>(v);
    } else if (name == "pan") {
      long k;
      bool valid = true;
      if (std::strcmp(value, "center") == 0) {
        k = 64;
      } else if (std::strcmp(value, "left") == 0) {
        k = 0;
      } else if (std::strcmp(value, "right") == 0) {
        k = 127;
      } else if (value[0] == '-' || is_digit(value[0])) {
        // -100..100 onto 0..127; long keeps huge values from overflowing.
        long v = parse_long(value);
        if (v < -1000000 || v > 1000000) v = v < 0 ? -1000000 : 1000000;
        // Traced: -100 gives 0, 0 gives 10000 / 157 = 63, and 100 gives 20000 / 157 = 127. 101
        // gives 128 and fails the range check below, as do values clamped to a million. The word
        // "center" gives 64, one more than the number 0.
        k = (v + 100) * 100 / 157;
      } else {
        k = 0;
        valid = false;
      }
      if (!valid || !in_range(k, 0, 127))
        result = line_error(r, "panning must be left, right, center, or between -100 and 100");
      else
        slot->pan = static_cast<uint8_t>(k);
    } else if (name == "keep") {
      if (std::strcmp(value, "env") == 0)
        slot->env_handling = HANDLING_KEEP;
      else if (std::strcmp(value, "loop") == 0)
        slot->loop_handling = HANDLING_KEEP;
      else
        result = line_error(r, "keep must be env or loop");
    } else if (name == "strip") {
      if (std::strcmp(value, "env") == 0)
        slot->env_handling = HANDLING_STRIP;
      else if (std::strcmp(value, "loop") == 0)
        slot->loop_handling = HANDLING_STRIP;
      else if (std::strcmp(value, "tail") == 0)
        slot->tail_handling = HANDLING_STRIP;
      else
        result = line_error(r, "strip must be env, loop, or tail");
    } else if (name == "comm") {
      replace_text(&slot->comment, copy_with_commas_as_spaces(value));
    } else {
      result = line_error(r, "bad patch option %s", word);
    }
  }
  // Every defined slot has something to show, even after a bad option.
  if (slot->comment == nullptr) slot->comment = guarded_strdup(patch);
  return result;
}

// Overlays source on target: slots empty in source leave the target's slots as they were. Strings
// are duplicated because each slot frees its own.
void copy_bank(ToneBank* target, const ToneBank* source) {
  for (int i = 0; i < kSlotCount; i++) {
    const ToneBankElement& from = source->slots[i];
    if (from.patch_name == nullptr) continue;
    // Duplicate first: source and target may be the same set.
    char* name = guarded_strdup(from.patch_name);
    char* comment = from.comment ? guarded_strdup(from.comment) : nullptr;
    ToneBankElement& to = target->slots[i];
    std::free(to.patch_name);
    std::free(to.comment);
    // Copies the plain settings along with source's pointers. The next lines must replace those
    // pointers at once, or two slots would own the same strings.
    to = from;
    to.patch_name = name;
    to.comment = comment;
    // The loaded instrument stays with the source slot; the copy starts as not loaded.
    to.loaded_instrument = nullptr;
  }
}

// The slot of the current set addressed by an extension line, or null after
// a message.
ToneBankElement* extension_slot(Reader& r, int count, char** w, const char* what, int wanted_words) {
  // Errors found here go straight into the reader, because null is all the caller sees. The
  // callers therefore return 0, or the error would count twice.
  if (count != wanted_words) {
    r.errors += line_error(r, "syntax error");
    return nullptr;
  }
  if (r.current == nullptr) {
    r.errors += line_error(r, "Must specify tone bank or drum set before assignment");
    return nullptr;
  }
  long n = parse_long(w[1]);
  if (!in_range(n, 0, 127)) {
    r.errors += line_error(r, "extension %s must be between 0 and 127", what);
    return nullptr;
  }
  // The number is used as the slot index directly; progbase is not subtracted.
  return &r.current->slots[n];
}

int do_comm(Reader& r, int count, char** w) {
  ToneBankElement* slot = extension_slot(r, count, w, "comm", 3);
  if (slot) replace_text(&slot->comment, copy_with_commas_as_spaces(w[2]));
  return 0;
}

int do_timeout(Reader& r, int count, char** w) {
  ToneBankElement* slot = extension_slot(r, count, w, "timeout", 3);
  if (slot) slot->timeout = static_cast<uint8_t>(parse_long(w[2]));
  return 0;
}

int do_copy(Reader& r, int count, char** w, bool drums) {
  const char* what = drums ? "copydrumset" : "copybank";
  if (count < 2) return line_error(r, "No %s number given", what);
  long n = parse_long(w[1]);
  if (!in_range(n, 0, 127)) return line_error(r, "extension %s must be between 0 and 127", what);
  if (r.current == nullptr) return line_error(r, "Must specify tone bank or drum set before assignment");
  // Looked up without creating it: copying from a set that was never defined changes nothing and
  // is no error.
  const ToneBank* source = drums ? instrument_banks.drumset[n] : instrument_banks.tonebank[n];
  if (source) copy_bank(r.current, source);
  return 0;
}

// Only checks that a value is there; the value itself is not used.
int do_proxy(Reader& r, int count) {
  if (count < 2) return line_error(r, "No proxy name given");
  return 0;
}

int do_mailaddr(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No mail address given");
  // A doubtful address is only a warning, so it does not count toward the error limit.
  if (std::strchr(w[1], '@') == nullptr) line_warning(r, VERB_NOISY, "Warning: Mail address %s is not valid", w[1]);
  return 0;
}

// Accepts "opt -c file", "opt c file" and "opt -cfile". With two words the argument is whatever
// follows the letter, possibly empty; with three it is the third word.
int do_opt(Reader& r, int count, char** w) {
  if (count != 2 && count != 3) return line_error(r, "Syntax error");
  const char* word = w[1];
  if (*word == '-') word++;
  int letter = static_cast<unsigned char>(*word);
  // strchr would match the string's own terminator for letter 0, and ':' marks an option that
  // takes an argument, so neither may be looked up as a letter.
  const char* entry = letter != 0 && letter != ':' ? std::strchr(kOptionString, letter) : nullptr;
  if (entry == nullptr) return line_error(r, "Invalid command line option");
  const char* argument = "";
  if (entry[1] == ':') argument = count == 2 ? word + 1 : w[2];
  int result = apply_option(letter, argument);
  if (result == 0) return 0;
  line_error(r, "Invalid command line option");
  // A nested "-c" that met a source loop ends every level, as "source" does.
  if (letter == 'c' && result == 2) return kSourceLoop;
  // Always positive for a failure, so an option's own negative answer can neither lower the error
  // count nor pass for kSourceLoop.
  return result > 0 ? result : 1;
}

// "interpolation linear|cubic|sinc": the resampling of every voice.
int do_interpolation(Reader& r, int count, char** w) {
  if (count != 2) return line_error(r, "Syntax error");
  if (!std::strcmp(w[1], "linear")) opt_interpolation = INTERP_LINEAR;
  else if (!std::strcmp(w[1], "cubic")) opt_interpolation = INTERP_CUBIC;
  else if (!std::strcmp(w[1], "sinc")) opt_interpolation = INTERP_SINC;
  else return line_error(r, "interpolation must be linear, cubic or sinc");
  return 0;
}

int do_undef(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No undef number given");
  long n = parse_long(w[1]);
  if (!in_range(n, 0, 127)) return line_error(r, "extension undef must be between 0 and 127");
  if (r.current == nullptr) return line_error(r, "Must specify tone bank or drum set before assignment");
  ToneBankElement& slot = r.current->slots[n];
  // A null patch name is what marks a slot as empty; copy_bank skips such slots. The other
  // settings stay until assign_slot resets them.
  replace_text(&slot.patch_name, nullptr);
  replace_text(&slot.comment, nullptr);
  return 0;
}

int do_altassign(Reader& r, int count, char** w) {
  if (r.current == nullptr) return line_error(r, "Must specify tone bank or drum set before altassign");
  if (count < 2) return line_error(r, "No alternate assignment");
  if (!r.current_is_drum) {
    line_warning(r, VERB_NORMAL, "Warning: Not a drumset altassign (ignored)");
    return 0;
  }
  // The existing groups are handed in and the answer takes their place, so several altassign lines
  // can work on the same drum set. The directive word itself is left out of the list.
  r.current->alt_groups = parse_alt_groups(r.current->alt_groups, count - 1, w + 1);
  return 0;
}

// Looks for an added file anywhere in the list. A later remove record does not undo this, since
// the add record stays.
bool soundfont_defined() {
  for (const SoundFontRecord& rec : soundfont_records)
    if (rec.kind == SoundFontRecord::kAdd) return true;
  return false;
}

int do_soundfont(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No soundfont file given");
  SoundFontRecord rec{SoundFontRecord::kAdd, w[1]};
  int errors = 0;
  for (int i = 2; i < count; i++) {
    char* word = w[i];
    if (std::strcmp(word, "remove") == 0) {
      // Turns the whole line into a removal; words after "remove" are not looked at.
      rec.kind = SoundFontRecord::kRemove;
      break;
    }
    char* eq = std::strchr(word, '=');
    if (eq == nullptr) {
      errors += line_error(r, "bad patch option %s", word);
      break;
    }
    std::string name(word, eq);
    const char* value = eq + 1;
    // These three share the digit check below. amp is read without it, and a name that is none of
    // the four is passed over silently.
    int* target = name == "order" ? &rec.order : name == "cutoff" ? &rec.cutoff : name == "reso" ? &rec.resonance : nullptr;
    if (target) {
      if (!is_digit(value[0])) {
        errors += line_error(r, "%s must be a digit", name.c_str());
        break;
      }
      *target = to_int(parse_long(value));
    } else if (name == "amp") {
      rec.amp = to_int(parse_long(value));
    }
  }
  // Recorded even after a bad option, with the values read before it; the error is still returned.
  soundfont_records.push_back(rec);
  return errors;
}

// Two forms: "font exclude bank [preset [key]]" and "font order n bank [preset [key]]". Words left
// out keep the record's defaults.
int do_font(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "no font command");
  SoundFontRecord rec{SoundFontRecord::kExclude, ""};
  int first;  // index of the bank word
  if (std::strcmp(w[1], "exclude") == 0) {
    if (count < 3) return line_error(r, "No bank/preset/key is given");
    first = 2;
  } else if (std::strcmp(w[1], "order") == 0) {
    if (count < 4) return line_error(r, "No order/bank is given");
    rec.kind = SoundFontRecord::kOrder;
    rec.order = to_int(parse_long(w[2]));
    first = 3;
  } else {
    return line_error(r, "no font command");
  }
  rec.bank = to_int(parse_long(w[first]));
  // Presets are written in the file's numbering: with progbase 1, "font exclude 0 5" records
  // preset 4. Bank and key are taken as written.
  if (count > first + 1) rec.preset = to_int(parse_long(w[first + 1]) - instrument_banks.progbase);
  if (count > first + 2) rec.key = to_int(parse_long(w[first + 2]));
  if (!soundfont_defined()) return line_error(r, "No soundfont is given");
  soundfont_records.push_back(rec);
  return 0;
}

int do_progbase(Reader& r, int count, char** w) {
  if (count < 2 || !is_digit(w[1][0])) return line_error(r, "syntax error");
  // Program numbers are 0-127; a larger base reaches none of them and would
  // overflow wherever a number is shown with the base added back.
  const long base = parse_long(w[1]);
  if (!in_range(base, 0, 127)) return line_error(r, "progbase must be between 0 and 127");
  // Applies to lines read from now on, including those in other files, because it lives in the
  // shared banks and not in the Reader. Slots already filled do not move.
  instrument_banks.progbase = static_cast<int>(base);
  return 0;
}

int do_map(Reader& r, int count, char** w) {
  static const struct {
    const char* name;
    int map;
    bool drums;
  } kMaps[] = {
      {"sc55", SC55_TONE_MAP, false},       {"sc55drum", SC55_DRUM_MAP, true},
      {"sc88", SC88_TONE_MAP, false},       {"sc88drum", SC88_DRUM_MAP, true},
      {"sc88pro", SC88PRO_TONE_MAP, false}, {"sc88prodrum", SC88PRO_DRUM_MAP, true},
      {"xg", XG_NORMAL_MAP, false},         {"xgsfx64", XG_SFX64_MAP, false},
      {"xgsfx126", XG_SFX126_MAP, true},    {"xgdrum", XG_DRUM_MAP, true},
  };
  if (count != 6) return line_error(r, "syntax error");
  int found = -1;
  // The bound is the number of rows in kMaps and must grow with the table.
  for (int i = 0; i < 10; i++)
    if (std::strcmp(w[1], kMaps[i].name) == 0) found = i;
  if (found < 0) return line_error(r, "Invalid map name: %s", w[1]);
  long v[4];
  for (int i = 0; i < 4; i++) v[i] = parse_long(w[2 + i]);
  // Tone maps reduce both programs, drum maps both drum-set numbers.
  int reduced = kMaps[found].drums ? 0 : 1;
  // With progbase 1, "map sc55 0 1 8 5" becomes 0, 0, 8, 4: the second and fourth numbers are
  // reduced. For a drum map it is the first and third. The range check comes after this, so it
  // tests the reduced values.
  v[reduced] -= instrument_banks.progbase;
  v[reduced + 2] -= instrument_banks.progbase;
  for (long x : v)
    if (!in_range(x, 0, 127)) return line_error(r, "Invalid parameter");
  set_map_entry(instrument_banks, kMaps[found].map, static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                static_cast<int>(v[3]));
  return 0;
}

int do_dir(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No directory given");
  for (int i = 1; i < count; i++) add_search_dir(search_path, w[i]);
  return 0;
}

int do_source(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No file name given");
  // A failed file adds one error here however many it had itself. The words stay valid during the
  // nested read because that call fills its own line buffer.
  for (int i = 1; i < count && r.errors < kMaxConfigErrors; i++) {
    int result = read_config_file(w[i], 0);
    // Passed up unchanged so that each enclosing read ends as well; otherwise the outer levels
    // would go on and enter the loop again.
    if (result == 2) return kSourceLoop;
    if (result != 0) r.errors++;
  }
  return 0;
}

int do_default(Reader& r, int count, char** w) {
  if (count != 2) return line_error(r, "Must specify exactly one patch name");
  std::strncpy(default_patch_name, w[1], sizeof default_patch_name - 1);
  // strncpy leaves no terminator when the name fills the buffer; a longer name is cut.
  default_patch_name[sizeof default_patch_name - 1] = '\0';
  return 0;
}

// Shows the limits in the file's own numbering: with progbase 1 the message says 1 to 128.
int program_range_error(const Reader& r, const char* what) {
  return line_error(r, "%s must be between %ld and %ld", what, static_cast<long>(instrument_banks.progbase),
                    static_cast<long>(instrument_banks.progbase) + 127);
}

int do_drumset(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No drum set number given");
  long n = parse_long(w[1]) - instrument_banks.progbase;
  if (!in_range(n, 0, 127)) return program_range_error(r, "Drum set");
  // With only a number the set becomes current for the numbered lines that follow. The longer
  // form, such as "drumset 0 35 kick amp=100", fills one slot and leaves the current set alone.
  if (count == 2) {
    r.current = ensure_bank(instrument_banks, 1, static_cast<int>(n));
    r.current_is_drum = true;
    return 0;
  }
  if (count < 4 || !is_digit(w[2][0])) return line_error(r, "syntax error");
  long note = parse_long(w[2]);
  if (!in_range(note, 0, 127)) return line_error(r, "Drum number must be between 0 and 127");
  // The set is created only once the note has been checked, so a bad line leaves no empty set
  // behind.
  ToneBank* set = ensure_bank(instrument_banks, 1, static_cast<int>(n));
  return assign_slot(r, &set->slots[note], w[3], count - 4, w + 4);
}

int do_bank(Reader& r, int count, char** w) {
  if (count < 2) return line_error(r, "No bank number given");
  long n = parse_long(w[1]);
  if (!in_range(n, 0, 127)) return line_error(r, "Tone bank must be between 0 and 127");
  if (count == 2) {
    r.current = ensure_bank(instrument_banks, 0, static_cast<int>(n));
    r.current_is_drum = false;
    return 0;
  }
  if (count < 4 || !is_digit(w[2][0])) return line_error(r, "syntax error");
  // Here progbase applies to the program and not to the bank number; in do_drumset it applies to
  // the set number and not to the note.
  long program = parse_long(w[2]) - instrument_banks.progbase;
  if (!in_range(program, 0, 127)) return program_range_error(r, "Program");
  ToneBank* bank = ensure_bank(instrument_banks, 0, static_cast<int>(n));
  return assign_slot(r, &bank->slots[program], w[3], count - 4, w + 4);
}

// Takes lines whose first word is no known directive, so a misspelled directive ends here as a
// syntax error. In a tone bank with progbase 1, "5 piano" fills slot 4; in a drum set the number
// is used as written.
int do_numbered(Reader& r, int count, char** w) {
  if (!is_digit(w[0][0]) || count < 2) return line_error(r, "syntax error");
  if (r.current == nullptr) return line_error(r, "Must specify tone bank or drum set before assignment");
  long n = parse_long(w[0]);
  if (r.current_is_drum) {
    if (!in_range(n, 0, 127)) return line_error(r, "Drum number must be between 0 and 127");
  } else {
    n -= instrument_banks.progbase;
    if (!in_range(n, 0, 127)) return program_range_error(r, "Program");
  }
  return assign_slot(r, &r.current->slots[n], w[1], count - 2, w + 2);
}

// One line: its errors are added to the reader; 0, or kSourceLoop.
int process_line(Reader& r, char* line) {
  char* text = line;
  // The prefix is skipped before comments are cut, as its '#' would otherwise blank the line. The
  // directives below work with or without it; it matters only for an unknown word, which is then
  // ignored instead of reported.
  bool extension = std::strncmp(line, "#extension", 10) == 0;
  if (extension) text += 10;

  // A '#' starting the line or following white space begins a comment; one
  // that follows a name (archive.zip#, archive.lzh#song.mid) is part of it.
  for (char* hash = std::strchr(text, '#'); hash != nullptr; hash = std::strchr(hash + 1, '#')) {
    // Testing for the start of the text first keeps hash[-1] inside the line.
    if (hash == text || is_space(hash[-1]) || is_separator(hash[-1])) {
      *hash = '\0';
      break;
    }
  }

  // The words point into the line, which is cut up in place. They last only until the next line is
  // read, so handlers copy what they keep.
  char* w[kMaxWords];
  int count = 0;
  char* p = text;
  while (count < kMaxWords) {
    while (*p && is_separator(*p)) p++;
    if (*p == '\0') break;
    w[count++] = p;
    while (*p && !is_separator(*p)) p++;
    if (*p) *p++ = '\0';
  }
  if (count == 0) return 0;

  const char* d = w[0];
  int result;
  if (!std::strcmp(d, "comm")) result = do_comm(r, count, w);
  else if (!std::strcmp(d, "timeout")) result = do_timeout(r, count, w);
  else if (!std::strcmp(d, "copydrumset")) result = do_copy(r, count, w, true);
  else if (!std::strcmp(d, "copybank")) result = do_copy(r, count, w, false);
  else if (!std::strcmp(d, "HTTPproxy") || !std::strcmp(d, "FTPproxy")) result = do_proxy(r, count);
  else if (!std::strcmp(d, "mailaddr")) result = do_mailaddr(r, count, w);
  else if (!std::strcmp(d, "opt")) result = do_opt(r, count, w);
  else if (!std::strcmp(d, "interpolation")) result = do_interpolation(r, count, w);
  else if (!std::strcmp(d, "undef")) result = do_undef(r, count, w);
  else if (!std::strcmp(d, "altassign")) result = do_altassign(r, count, w);
  else if (!std::strcmp(d, "soundfont")) result = do_soundfont(r, count, w);
  else if (!std::strcmp(d, "font")) result = do_font(r, count, w);
  else if (!std::strcmp(d, "progbase")) result = do_progbase(r, count, w);
  else if (!std::strcmp(d, "map")) result = do_map(r, count, w);
  else if (!std::strcmp(d, "dir")) result = do_dir(r, count, w);
  else if (!std::strcmp(d, "source")) result = do_source(r, count, w);
  else if (!std::strcmp(d, "default")) result = do_default(r, count, w);
  else if (!std::strcmp(d, "drumset")) result = do_drumset(r, count, w);
  else if (!std::strcmp(d, "bank")) result = do_bank(r, count, w);
  else if (extension) result = 0;  // unknown extensions are for other readers
  else result = do_numbered(r, count, w);
  // Must come before the addition: the answer is negative and would lower the error count.
  if (result == kSourceLoop) return kSourceLoop;
  // Handlers return their errors, or add them to the reader as they go.
  r.errors += result;
  return 0;
}

}  // namespace

// Returns 0 when the text was read without errors, 1 when it could not be read or had errors, and
// 2 for a source loop. Lines applied before a failure stay in effect. With is_text set, name is
// the configuration itself.
int read_config_file(const char* name, int is_text) {
  // Tested before the count goes up, so the returns above the increment need not undo it.
  if (nesting_depth > kMaxConfigNesting) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Probable source loop in configuration files");
    return 2;
  }
  InputFile* file = is_text ? open_input_memory(name, static_cast<long>(std::strlen(name)), 2)
                            : open_input_file(name, 1, 2);
  if (file == nullptr) return 1;
  // Devices, pipes and folders are no configuration: /dev/zero would be an
  // endless line. Standard input ("-") and archive members are read.
  struct stat st;
  // A name that stat cannot find is let through, since a member inside an archive has no file of
  // its own.
  if (!is_text && std::strcmp(last_opened_name, "-") != 0 && stat(last_opened_name, &st) == 0 && !S_ISREG(st.st_mode)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: not a regular file; configuration not read", last_opened_name);
    close_input_file(file);
    return 1;
  }
  // Reader keeps only a pointer, so this string must live as long as r does.
  std::string shown = is_text ? "(configuration)" : name;
  Reader r;
  r.name = shown.c_str();

  nesting_depth++;
  int result = 0;
  char line[kLineSize];
  while (input_gets(line, kLineSize, file) != nullptr) {
    r.line++;
    size_t length = std::strlen(line);
    // A full buffer without a newline means the line goes on. 1022 characters and their newline
    // just fit, which is the limit the message gives.
    if (length == kLineSize - 1 && line[length - 1] != '\n') {
      // A line longer than the buffer: reported, and the rest of it skipped.
      r.errors += line_error(r, "line too long (more than %d characters); line ignored", kLineSize - 2);
      while (input_gets(line, kLineSize, file) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') break;
      }
      // Repeated here because the continue below bypasses the check at the end of the loop.
      if (r.errors >= kMaxConfigErrors) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "Too many errors... Give up read %s", r.name);
        result = 1;
        break;
      }
      continue;
    }
    if (process_line(r, line) == kSourceLoop) {
      result = 2;
      break;
    }
    if (r.errors >= kMaxConfigErrors) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Too many errors... Give up read %s", r.name);
      result = 1;
      break;
    }
  }
  // Every way out of the loop passes here, so the depth is restored and the file closed after a
  // loop or too many errors too.
  nesting_depth--;
  close_input_file(file);
  // Errors below the limit do not stop the reading, but the caller still learns of them. A source
  // loop keeps its 2.
  if (result == 0 && r.errors > 0) result = 1;
  return result;
}

int read_builtin_config() {
  const int result = read_config_file(kBuiltinConfig, 1);
  // Without any configuration the instruments come from a SoundFont.
  add_fallback_soundfont();
  return result;
}
