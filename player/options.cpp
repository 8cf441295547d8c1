/*
 * Turns option letters into changes of the program's settings. next_option walks an argument list
 * one letter at a time and leaves its place and the letter's argument in the option_ variables;
 * apply_option takes a letter with its argument and stores the result, so it can also serve text
 * that did not come from the scanner. Numbers go through parse_long and parse_decimal, which give
 * 0 for text without digits instead of failing, so limits are tested afterwards by the handlers.
 * Order matters: a later value replaces an earlier one, channel sets build up, and a toggle given
 * twice cancels itself.
 */
#include "player/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/config_file.h"
#include "core/play_state.h"
#include "ctl/control_mode.h"
#include "output/output.h"
#include "streams/url.h"
#include "wrd/wrd_tracers.h"

ZT_PER_ENGINE int option_index = 1;
ZT_PER_ENGINE int option_position = 0;
ZT_PER_ENGINE const char* option_argument = nullptr;
ZT_PER_ENGINE int option_error_flag = 1;

// With std::exit in place -h never comes back to the caller; a replacement that returns lets
// option handling go on.
ZT_PER_ENGINE void (*option_exit_hook)(int status) = std::exit;
ZT_PER_ENGINE std::string option_output_name;
ZT_PER_ENGINE int config_files_given = 0;

// Only the scan position goes back. option_error_flag, option_output_name and config_files_given
// keep their values, so a second argument list adds to what the first one left.
void reset_option_scanner() {
  option_index = 1;
  option_position = 0;
  option_argument = nullptr;
}

namespace {

// Six fixed characters instead of isspace: the answer does not change with the locale, and a
// negative char is allowed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int bad_option(int argc) {
  // The argument is dropped unless it is the last one.
  if (option_index < argc - 1) option_index++;
  option_position = 0;
  // Set just before perror so that the printed reason is an invalid argument, not a leftover of
  // some earlier call.
  errno = EINVAL;
  if (option_error_flag) std::perror("get command line option");
  return '?';
}

// Converting a double outside the int range is undefined behaviour, so the limits are tested as
// doubles first. An infinite value, which a very long row of digits can produce, is clamped too.
int clamp_to_int(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

int clamp_to_int(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Digits from *p, consumed, masked to 7 bits; -1 when there are none.
int take_masked_number(const char*& p) {
  // Returning before anything is consumed lets a caller tell "c" from "c0"; a number that is
  // present lies in 0..127 and cannot be mistaken for -1.
  if (!is_digit(*p)) return -1;
  // "200" runs 2, 20, then 200 & 0x7F = 72. Masking at each digit gives the same low bits as
  // masking the end result, and v never grows enough to overflow.
  int v = 0;
  while (is_digit(*p)) v = (v * 10 + (*p++ - '0')) & 0x7F;  // the low 7 bits survive
  return v;
}

// The -1 also covers the terminating NUL, which the -Em reader relies on when its text is too
// short.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each case moves p past whatever belongs to its letter. A bad letter is counted and the scan goes
// on, so the good letters around it still apply. "wpvRCSToic" sets the switches of w, p, v and o
// to 1, those of R, C, S and T to 0, and picks cubic interpolation.
int apply_extension_modes(const char* p) {
  int errors = 0;
  while (*p) {
    char c = *p++;
    switch (c) {
      case 'w': opt_modulation_wheel = 1; break;
      case 'W': opt_modulation_wheel = 0; break;
      case 'p': opt_portamento = 1; break;
      case 'P': opt_portamento = 0; break;
      case 'v': opt_nrpn_vibrato = 1; break;
      case 'V': opt_nrpn_vibrato = 0; break;
      case 'r': opt_reverb_control = 1; break;
      case 'R': opt_reverb_control = 0; break;
      case 'c': {
        int level = take_masked_number(p);
        // A bare c means 1, "c64" means 64, and "c0" gives the same 0 as C.
        opt_chorus_control = level < 0 ? 1 : level;
        break;
      }
      case 'C': opt_chorus_control = 0; break;
      case 's': opt_channel_pressure = 1; break;
      case 'S': opt_channel_pressure = 0; break;
      case 't': opt_trace_text_meta_event = 1; break;
      case 'T': opt_trace_text_meta_event = 0; break;
      case 'o': opt_overlap_voice_allow = 1; break;
      case 'O': opt_overlap_voice_allow = 0; break;
      case 'i': {
        // il, ic, is: linear, cubic, windowed sinc.
        const char m = *p;
        if (m == 'l' || m == 'c' || m == 's') {
          opt_interpolation = m == 'l' ? INTERP_LINEAR : (m == 'c' ? INTERP_CUBIC : INTERP_SINC);
          p++;
        } else {
          cmsg(CMSG_ERROR, VERB_NORMAL, "-Ei: Illegal value");
          errors++;
          // At the end of the text p must stay on the NUL, or the outer loop would read past the
          // string.
          if (m != '\0') p++;  // the bad letter belongs to i, not a mode of its own
        }
        break;
      }
      case 'x':
      // Reported but not counted, so x or X alone does not make -E fail.
      case 'X': cmsg(CMSG_ERROR, VERB_NORMAL, "Warning: -E%c is obsoleted!!", c); break;
      case 'b': {
        int bank = take_masked_number(p);
        default_tonebank = bank < 0 ? 0 : bank;
        break;
      }
      case 'B': {
        int bank = take_masked_number(p);
        // -1 lies outside the 0..127 a number can give, so a bare B undoes an earlier "B5".
        special_tonebank = bank < 0 ? -1 : bank;
        break;
      }
      case 'm': {
        // strcmp takes in the whole rest of the text, so a name is recognized only at the very
        // end, as in "wmgs". Other text is read as two hex digits.
        if (std::strcmp(p, "gs") == 0 || std::strcmp(p, "GS") == 0) {
          opt_default_mid = 0x41;
        } else if (std::strcmp(p, "xg") == 0 || std::strcmp(p, "XG") == 0) {
          opt_default_mid = 0x43;
        } else if (std::strcmp(p, "gm") == 0 || std::strcmp(p, "GM") == 0) {
          opt_default_mid = 0x7E;
        } else {
          int hi = hex_value(p[0]);
          // p[1] is read only when p[0] is not the NUL, which keeps an empty rest within the
          // string.
          int lo = p[0] ? hex_value(p[1]) : -1;
          if (hi < 0 || lo < 0) {
            cmsg(CMSG_ERROR, VERB_NORMAL, "-Em: Illegal value");
            errors++;
            opt_default_mid = 0;
          } else {
            // "m41" gives hi 4 and lo 1, so 4 << 4 | 1 = 0x41, the same value as "gs".
            opt_default_mid = hi << 4 | lo;
          }
        }
        // Two characters follow the letter, unless the text ends first.
        for (int i = 0; i < 2 && *p; i++) p++;
        break;
      }
      default:
        cmsg(CMSG_ERROR, VERB_NORMAL, "-E: Illegal mode `%c'", c);
        errors++;
        break;
    }
  }
  return errors;
}

// Letters apply from left to right, so the last r or R wins. After "r=" the break leaves the loop,
// and no character of the name is taken for a mode.
int apply_rcpcv_modes(const char* p) {
  int errors = 0;
  for (; *p; p++) {
    if (*p == 'r') {
      opt_rcpcv_dll = 1;
      // "r=NAME": the rest of the text names the converter library.
      if (p[1] == '=') {
        // snprintf cuts a name that is too long and still ends it with a NUL.
        std::snprintf(rcpcv_library_name, sizeof rcpcv_library_name, "%s", p + 2);
        break;
      }
    } else if (*p == 'R') {
      opt_rcpcv_dll = 0;
    } else {
      cmsg(CMSG_ERROR, VERB_NORMAL, "-w: Illegal mode `%c'", *p);
      errors++;
    }
  }
  return errors;
}

// parse_long stops at the slash, so "5/10" gives program 5 and channel 10, stored at index 9.
// Without a slash all entries get the program. The numbers are checked before the table is
// touched.
int apply_default_program(const char* arg) {
  long program = parse_long(arg);
  if (program < 0 || program > 127) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Default program must be between 0 and 127");
    return -1;
  }
  const char* slash = std::strchr(arg, '/');
  if (slash == nullptr) {
    for (int& p : default_program) p = static_cast<int>(program);
    return 0;
  }
  long channel = parse_long(slash + 1);
  if (channel < 1 || channel > kMaxChannels) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Default program channel must be between 1 and %d", kMaxChannels);
    return -1;
  }
  default_program[channel - 1] = static_cast<int>(program);
  return 0;
}

// Both settings are written only at the end, so a bad side or delay leaves the old pair in place.
// "l12.5" selects side 1 with 12.5 ms; "l" alone keeps the delay already set.
int apply_presence(const char* arg) {
  int side;
  switch (arg[0]) {
    case 'r': side = 0; break;
    case 'l': side = 1; break;
    case 'b': side = 2; break;
    case 'c': side = -1; break;
    default:
      cmsg(CMSG_ERROR, VERB_NORMAL, "-b argument must be l, r, c, or b.");
      return 1;
  }
  double delay = presence_delay_msec;
  if (arg[1] != '\0') {
    delay = parse_decimal(arg + 1);
    if (delay < 0) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Invalid -b parameter.");
      return 1;
    }
  }
  presence_balance = side;
  presence_delay_msec = delay;
  return 0;
}

// Each row of kTaps holds the coefficients after the leading 1 with their signs turned round: (1 -
// z^-1)^2 = 1 - 2z^-1 + z^-2 gives 2, -1. The degree is the first character of the argument.
int apply_noise_shaping(const char* arg) {
  // Degree d feeds the error back through (1 - z^-1)^d, which pushes the noise
  // up to high frequencies. The signs of degrees 2 and 4 are those of that
  // polynomial: the opposite signs would raise the audible noise instead.
  static const int kTaps[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1}};
  if (arg[0] < '0' || arg[0] > '4') {
    cmsg(CMSG_ERROR, VERB_NORMAL, "-n argument range is 0 to 4");
    return 1;
  }
  noise_shap_type = arg[0] - '0';
  // The byte count comes from ns_tap, so that array must keep int elements and hold no more than a
  // row's four.
  std::memcpy(ns_tap, kTaps[noise_shap_type], sizeof ns_tap);
  return 0;
}

// A size as -S reads it: k/K and m/M multiply the decimal number.
double parse_size(const char* arg) {
  size_t len = std::strlen(arg);
  char last = len ? arg[len - 1] : '\0';
  // The number parser stops at the suffix by itself: "1.5m" gives 1.5 * 1048576 = 1572864. Without
  // a suffix only the whole digits count, so "1.5" is 1.
  if (last == 'k' || last == 'K') return parse_decimal(arg) * 1024.0;
  if (last == 'm' || last == 'M') return parse_decimal(arg) * 1048576.0;
  return static_cast<double>(parse_long(arg));
}

// The suffix is tested here as well because plain numbers stay in long while scaled ones need the
// double overload. Either way an excess is clamped, not refused: "4096m" is 4294967296 and is
// stored as INT_MAX.
int apply_cache_size(const char* arg) {
  size_t len = std::strlen(arg);
  char last = len ? arg[len - 1] : '\0';
  if (last == 'k' || last == 'K' || last == 'm' || last == 'M')
    allocate_cache_size = clamp_to_int(parse_size(arg));
  else
    allocate_cache_size = clamp_to_int(parse_long(arg));
  return 0;
}

int apply_instrument_memory(const char* arg) {
  const double v = parse_size(arg);
  if (!(v >= 0.0)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Instrument memory must not be negative");
    return 1;
  }
  // 9.0e18 lies below 2^63, about 9.22e18, so the cast stays in range. LLONG_MAX would not do as
  // the limit, since as a double it rounds up to 2^63.
  instrument_memory_limit = static_cast<long long>(std::min(v, 9.0e18));
  return 0;
}

// "44.1" is first read as 44, falls below 100 and is read again as 44.1 kHz; "48" becomes 48000.
// The limits apply to the result in Hz, so "3" is refused as 3000.
int apply_output_rate(const char* arg) {
  long rate = parse_long(arg);
  if (rate < 100) {
    // Below 100 the number is kHz, possibly with a fraction.
    double hz = parse_decimal(arg) * 1000.0;
    // Rounded because 44.1 has no exact binary form, and cutting off the fraction could lose one
    // Hz.
    rate = std::lround(hz);
  }
  return check_range(&output_rate, rate, 4000, 65000, "Resampling frequency");
}

void copy_text(char* dst, size_t size, const char* src) {
  // strncpy writes no NUL when src has size - 1 characters or more, hence the explicit one below.
  // size must be at least 1.
  std::strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

}  // namespace

long parse_long(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_blank(*p)) p++;
  bool negative = false;
  // One sign at most is taken: "--5" stops at the second minus and gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long v = 0;
  for (; is_digit(*p); p++) {
    int d = *p - '0';
    // Tests whether v * 10 + d still fits before computing it. With a limit of 127, v = 12 and d =
    // 7 pass, as (127 - 7) / 10 = 12, while d = 8 gives 11 and saturates.
    if (v > (LONG_MAX - d) / 10) return negative ? LONG_MIN : LONG_MAX;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// No exponent is read, so "1e3" gives 1. Digits after the point weigh 0.1, 0.01 and so on: "2.75"
// is 2 + 0.7 + 0.05. Too many digits run to infinity without an error, so a caller that narrows
// the result must limit it first.
double parse_decimal(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_blank(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  double v = 0;
  for (; is_digit(*p); p++) v = v * 10 + (*p - '0');
  if (*p == '.') {
    double scale = 0.1;
    for (p++; is_digit(*p); p++, scale *= 0.1) v += (*p - '0') * scale;
  }
  return negative ? -v : v;
}

// For "-fA70" the first call returns f and moves option_position to 2 within the same argument.
// The second finds A, which takes an argument, hands out "70" and steps option_index on. The
// pointer in option_argument refers into argv and is cleared by the next call.
int next_option(int argc, char* const* argv, const char* option_string) {
  option_argument = nullptr;
  if (option_position == 0) {
    // option_index stays put here, so after -1 it is the place of the first argument that is not
    // an option, or the end of the list.
    if (option_index >= argc || argv[option_index] == nullptr || argv[option_index][0] != '-') return -1;
    const char* arg = argv[option_index];
    // "--" and a lone "-" end the options and are consumed.
    if (arg[1] == '-' || arg[1] == '\0') {
      // Only the second character is tested, so any text beginning with "--" ends the scan; long
      // options have to be taken out before this call.
      option_index++;
      return -1;
    }
    option_position = 1;
  }
  const char* arg = argv[option_index];
  // The cast keeps a byte above 127 from becoming a negative number such as the -1 that ends the
  // options. A colon is refused below because in option_string it is a marker, not a letter.
  int letter = static_cast<unsigned char>(arg[option_position++]);
  const char* entry = letter == ':' ? nullptr : std::strchr(option_string, letter);
  if (entry == nullptr) return bad_option(argc);
  if (entry[1] != ':') {
    // Only after the last letter of a cluster does the scan move to the next argument.
    if (arg[option_position] == '\0') {
      option_index++;
      option_position = 0;
    }
    return letter;
  }
  if (arg[option_position] != '\0') {
    option_argument = arg + option_position;
    option_index++;
    option_position = 0;
    return letter;
  }
  // The next argument is taken whatever it starts with, which is what lets "-D -10" pass a
  // negative number.
  if (option_index + 1 < argc) {
    option_argument = argv[option_index + 1];
    option_index += 2;
    option_position = 0;
    return letter;
  }
  return bad_option(argc);
}

// The test is made on the long, before narrowing, and *out keeps its old value on failure. low and
// high must themselves fit an int.
int check_range(int* out, long value, long low, long high, const char* what) {
  if (value < low || value > high) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s must be between %ld and %ld", what, low, high);
    return 1;
  }
  *out = static_cast<int>(value);
  return 0;
}

// Channels are counted from 1 by the user and from 0 in the set: 10 adds index 9 and -10 removes
// index 9. A number out of range leaves the set as it was.
int change_channel_set(ChannelSet* set, long n, const char* what) {
  if (n == 0) {
    *set = 0;
  } else if (n >= 1 && n <= kMaxChannels) {
    add_channel(*set, static_cast<int>(n - 1));
  } else if (n <= -1 && n >= -kMaxChannels) {
    remove_channel(*set, static_cast<int>(-n - 1));
  } else {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s must be between 1 and %d, or between -1 and -%d, or 0", what, kMaxChannels,
         kMaxChannels);
    return -1;
  }
  return 0;
}

int select_output_mode(const char* text) {
  PlayMode* mode = find_play_mode(text[0]);
  if (text[0] == '\0' || mode == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Playmode `%c' is not compiled in.", text[0]);
    return 1;
  }
  // The mode is selected before its format letters are read, so it stays selected even when they
  // are refused.
  play_mode = mode;
  return apply_output_format_letters(mode, text + 1);
}

// v, q and t change the chosen mode's own fields and add up: "vv" raises its verbosity by 2. A bad
// letter stops the scan, but the interface and the letters before it remain in force.
int select_interface(const char* text) {
  ControlMode* mode = text[0] ? find_control_mode(text[0]) : nullptr;
  if (mode == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Interface `%c' is not compiled in.", text[0]);
    return 1;
  }
  ctl = mode;
  for (const char* p = text + 1; *p; p++) {
    switch (*p) {
      case 'v': mode->verbosity++; break;
      case 'q': mode->verbosity--; break;
      case 't': mode->trace_playing = !mode->trace_playing; break;
      default:
        cmsg(CMSG_ERROR, VERB_NORMAL, "Unknown interface option `%c'", *p);
        return 1;
    }
  }
  return 0;
}

// Text after the tracer's letter is kept in wrdt_open_opts, cut to fit. With an unknown letter
// both the old tracer and its options stay.
int select_wrd_tracer(const char* text) {
  WrdTracer* tracer = text[0] ? find_wrd_tracer(text[0]) : nullptr;
  if (tracer == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "WRD Tracer `%c' is not compiled in.", text[0]);
    return 1;
  }
  wrdt = tracer;
  copy_text(wrdt_open_opts, sizeof wrdt_open_opts, text + 1);
  return 0;
}

int apply_option(int letter, const char* argument) {
  // A null argument becomes empty text, so the handlers can read arg[0] without a test of their
  // own.
  const char* arg = argument ? argument : "";
  switch (letter) {
    case 'A': return check_range(&amplification, parse_long(arg), 0, 800, "Amplification");
    case 'B': return check_range(&buffer_fragments, parse_long(arg), 0, 1000, "Buffer fragments");
    case 'C': return check_range(&control_ratio, parse_long(arg), 1, 255, "Control ratio");
    case 'D': {
      long n = parse_long(arg);
      if (change_channel_set(&drumchannels, n, "Drum channel") != 0) return 1;
      // The mask collects the channels named either way: -D -10 takes index 9 out of drumchannels
      // but puts it into drumchannel_mask. 0 empties both. n was checked above, so the index is in
      // range.
      if (n == 0)
        drumchannel_mask = 0;
      else
        add_channel(drumchannel_mask, static_cast<int>((n < 0 ? -n : n) - 1));
      return 0;
    }
    case 'E': return apply_extension_modes(arg);
    case 'F': adjust_panning_immediately = !adjust_panning_immediately; return 0;
    case 'I': return apply_default_program(arg);
    case 'L': add_search_dir(search_path, arg); return 0;
    case 'M': return apply_instrument_memory(arg);
    case 'O': return select_output_mode(arg);
    case 'P': copy_text(default_patch_name, sizeof default_patch_name, arg); return 0;
    case 'Q': return change_channel_set(&quietchannels, parse_long(arg), "Quiet channel") != 0 ? 1 : 0;
    case 'R': {
      int n = 0;
      // Read into a local first, so a refused number leaves modify_release alone. The stored
      // values are 1 to 4, and -R 0 is thus distinct from a plain 0.
      if (check_range(&n, parse_long(arg), 0, 3, "Modify Release") != 0) return 1;
      modify_release = n + 1;
      return 0;
    }
    case 'S': return apply_cache_size(arg);
    case 'U': free_instruments_afterwards = 1; return 0;
    case 'W': return select_wrd_tracer(arg);
    case 'a': antialiasing_allowed = 1; return 0;
    case 'b': return apply_presence(arg);
    case 'c':
      // Counted before reading, so a file that fails to load still counts as given.
      config_files_given++;
      return read_config_file(arg, 0);
    case 'd': cmsg(CMSG_ERROR, VERB_NORMAL, "-d option is not supported"); return 1;
    case 'e': return 0;
    case 'f': fast_decay = !fast_decay; return 0;
    case 'g': cmsg(CMSG_ERROR, VERB_NORMAL, "-g option is not supported"); return 1;
    case 'h':
      print_usage();
      option_exit_hook(0);
      return 0;
    case 'i': {
      if (select_interface(arg) != 0) return 1;
      // -B accepts nothing below 0, so -1 cannot come from it: a count given before -i is kept,
      // and one given later replaces the 3.
      if (buffer_fragments == -1 && ctl->trace_playing) buffer_fragments = 3;
      return 0;
    }
    case 'j': opt_realtime_playing = !opt_realtime_playing; return 0;
    case 'n': return apply_noise_shaping(arg);
    case 'o': option_output_name = arg; return 0;
    case 'p': return check_range(&voices, parse_long(arg), 1, 256, "Polyphony");
    case 'r': do_reverb_flag = !do_reverb_flag; return 0;
    case 's': return apply_output_rate(arg);
    case 't': copy_text(output_text_code, sizeof output_text_code, arg); return 0;
    case 'w': return apply_rcpcv_modes(arg);
    case 'x': return 0;
    default: return 1;
  }
}

// The option lines are fixed text and must be kept in step with kOptionString and apply_option by
// hand. The interface lists further down are read from the tables themselves.
void print_usage() {
  const char* name = program_name ? program_name : "Zanthorp";
  std::printf("Zanthorp version %s\n", kProgramVersion);
  std::printf("This program comes with no warranty of any kind.\n");
  std::printf("\n");
  std::printf("Written by the Zanthorp developers.\n");
  std::printf("\n");
  std::printf("Usage:\n");
  std::printf("  %s [options] filename [...]\n", name);
  std::printf("\n");
  std::printf("\n");
  std::printf("Options:\n");
  static const char* const kLines[] = {
      "  -o file Output to another file (Use \"-\" for stdout); every song goes into it",
      "            A folder (existing, or a name ending in /): one file per song,",
      "            the song's name with the mode's extension (song.mid: song.wav;",
      "            a.lzh#x.mid: x.wav; the same name again: song-2.wav, song-3.wav)",
      "            Without -O the extension of file chooses the mode (.flac, .ogg, ...)",
      "  --output-dir dir  One file per song in folder dir, as -o dir/",
      "  --jobs n  With one file per song, render n songs at once (default: one per core)",
      "  --force   Write audio to standard output even when it is a terminal",
      "  --live [source]  Play MIDI as it arrives, until interrupted (interface -il):",
      "            jack (a JACK client), alsa (the sequencer port \"Zanthorp\"), - (raw MIDI",
      "            bytes on standard input) or a file or FIFO of raw bytes; without one,",
      "            JACK when a server runs, else the sequencer. Played on the device, or",
      "            with -O/-o into a file as it arrives. Key p or SIGUSR1: all sound off",
      "  --live-period n, --live-periods n  The device's period in frames (256) and",
      "            periods in its buffer (2) for --live without JACK",
      "  -O mode Select output mode and format (see below for list)",
      "  -s f    Set sampling frequency to f (Hz, or kHz when below 100)",
      "  -a      Enable the antialiasing filter",
      "  -n d    Noise shaping filter of degree d (0-4, default 0)",
      "  -f      Toggle fast envelope decay",
      "  -p n    Allow n-voice polyphony",
      "  -A n    Amplify volume by n percent (may cause clipping)",
      "  -C n    Set ratio of sampling and control frequencies",
      "  -S n    Cache size (0 means no cache)",
      "  -L dir  Append dir to search path",
      "  -c file Read configuration file (it replaces the default one and the automatic choice)",
      "  -I n    Use program n as the default (n/c: only on channel c)",
      "  -P file Use patch file for all programs",
      "  -D n    Play drums on channel n (-n: not on channel n, 0: on none)",
      "  -Q n    Ignore channel n (-n: play it again, 0: play all)",
      "  -F      Toggle applying pan changes to sounding notes",
      "  -U      Unload instruments from memory between songs",
      "  -M n    Keep at most n bytes of instrument samples loaded between songs",
      "            (k, m: kilobytes, megabytes; the least recently used go first; 0 no limit)",
      "  -R n    Replace the release of every patch:",
      "            n=0: slow release",
      "            n=1: medium release",
      "            n=2: fast release",
      "            n=3: immediate release",
      "  -b s[d] Presence effect on side s with a delay of d milliseconds:",
      "            s=l: left",
      "            s=r: right",
      "            s=b: both",
      "            s=c: centre (no effect, default)",
      "  -r      Toggle reverb",
      "  -i mode Select user interface (see below for list)",
      "  -B n    Set number of buffer fragments",
      "  -e      Accepted for compatibility; no effect",
      "  -h      Display this help message",
      "  -x str  Accepted for compatibility; no effect",
      "  -j      Toggle loading instruments while playing",
      "  -t code Output text code of song texts:",
      "            auto, ascii, nocnv, euc, jis, sjis",
      "  -E mode Zanthorp synth extensional modes:",
      "            w/W : Enable/Disable modulation wheel",
      "            p/P : Enable/Disable portamento",
      "            v/V : Enable/Disable NRPN vibrato",
      "            r/R : Enable/Disable reverb controller",
      "            c/C : Enable/Disable chorus controller",
      "            cn  : Fixed chorus level n (0-127)",
      "            s/S : Enable/Disable channel pressure",
      "            t/T : Enable/Disable tracing of text meta events",
      "            o/O : Allow/Forbid overlapped voices of one note",
      "            il/ic/is : Resample by linear, cubic or windowed-sinc interpolation",
      "            mHH : Default manufacturer ID HH (hex), or gs, xg, gm",
      "            bn  : Default tone bank n",
      "            Bn  : Always use tone bank n",
      "              default: -E wpvRCSToic",
      "  -w mode Recomposer converter library:",
      "            r/R : Use/Do not use it",
      "            r=lib : Use the library lib (default librcpcv.so)",
      "  -W mode Select WRD interface (see below for list)",
  };
  // Each line goes through %s, so a percent sign in the help text would print as it stands.
  for (const char* line : kLines) std::printf("%s\n", line);

  std::printf("\n");
  std::printf("Available WRD interfaces (-W option):\n");
  // wrdt_list, like ctl_list below, must end with a null pointer, the only thing that stops the
  // loop.
  for (int i = 0; wrdt_list[i] != nullptr; i++)
    std::printf("  -W%c     %s\n", wrdt_list[i]->id_character, wrdt_list[i]->name);
  std::printf("\n");
  std::fflush(stdout);
  print_output_modes(stdout);
  std::fputc('\n', stdout);
  print_output_format_letters(stdout);
  std::fputc('\n', stdout);
  std::printf("Available interfaces (-i option):\n");
  for (int i = 0; ctl_list[i] != nullptr; i++) std::printf("  -i%c     %s\n", ctl_list[i]->id_character, ctl_list[i]->name);
  std::printf("\n");
  std::printf("Interface options (append to -i? option):\n");
  std::printf("   `v'    more verbose (cumulative)\n");
  std::printf("   `q'    quieter (cumulative)\n");
  std::printf("   `t'    trace playing\n");
  std::fflush(stdout);
}
