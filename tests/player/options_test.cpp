/*
 * Drives the command line options in two stages: the scanner that cuts an argument list into
 * letters and arguments, and apply_option, which turns one letter and its argument into changes of
 * global settings. The scanner tests go through Scan and compare the letters found and the index
 * where scanning stopped. The others mostly call apply_option directly, then read the settings it
 * wrote and the messages the capturing control mode collected. As settings, driver tables and
 * messages are shared global state, the fixture resets them around each test, and table-driven
 * tests reset again for each row where a default matters.
 */
#include "player/options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "output/output.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"
#include "wrd/wrd_tracers.h"

namespace {

using testing_support::CaptureCtl;

// Tests select other output modes and WRD tracers, so the two global pointers are saved after the
// reset and put back before the second one. The fixture keeps the pointers only: a test that
// alters the fields of a driver entry, such as its encoding, has to restore them itself.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_configuration_state();
    saved_mode_ = play_mode;
    saved_wrdt_ = wrdt;
  }
  void TearDown() override {
    play_mode = saved_mode_;
    wrdt = saved_wrdt_;
    testing_support::reset_configuration_state();
  }
  // Built anew with the fixture for each test, before SetUp runs, so a test starts with its own
  // message list. Within a test the messages pile up until it clears them.
  CaptureCtl capture{4};
  PlayMode* saved_mode_ = nullptr;
  WrdTracer* saved_wrdt_ = nullptr;
};

// Scans an argument list; returns the letters (with their arguments) seen.
struct Scan {
  // Owns the characters that argv points into, so the strings must not be changed or moved once
  // the constructor has filled argv.
  std::vector<std::string> storage;
  std::vector<char*> argv;
  explicit Scan(std::vector<std::string> args) : storage(std::move(args)) {
    for (auto& s : storage) argv.push_back(s.data());
    // The list ends with a null pointer as main's argv does; argc() leaves it out because it
    // counts storage.
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  std::vector<std::string> run() {
    // The scanner keeps its position in globals, so without the reset a second Scan in one test
    // would go on from where the first stopped.
    reset_option_scanner();
    std::vector<std::string> seen;
    for (int c; (c = next_option(argc(), argv.data(), kOptionString)) != -1;) {
      std::string item(1, static_cast<char>(c));
      // A null option_argument means the letter took none. So -a is recorded as "a", while -p64
      // and -p 64 both become "p=64".
      if (option_argument) item += std::string("=") + option_argument;
      seen.push_back(item);
      // Scanning ends at the first bad option, so a "?" can only be the last item returned.
      if (c == '?') break;
    }
    return seen;
  }
};

// A letter that takes an argument claims the rest of its word, so -Ews is E with "ws" and not the
// options w and s. Both spellings of -p give the same item, the second using up two words. The
// index then stands at song.mid, word 6 counting the program name as 0.
TEST_F(Options, ScannerSplitsClustersAndTakesArgumentsEitherWay) {
  Scan scan({"zanthorp", "-ajr", "-p64", "-p", "64", "-Ews", "song.mid"});
  EXPECT_EQ(scan.run(), (std::vector<std::string>{"a", "j", "r", "p=64", "p=64", "E=ws"}));
  EXPECT_EQ(option_index, 6);
}

TEST_F(Options, ScannerStopsAtALoneDashAndConsumesIt) {
  Scan scan({"zanthorp", "-A", "80", "-", "song.mid"});
  EXPECT_EQ(scan.run(), std::vector<std::string>{"A=80"});
  EXPECT_EQ(option_index, 4);  // only song.mid remains
}

// The double dash is word 2 and is used up, so the index is 3 and "-p" stays behind as a song name
// despite its dash. In the second list the first plain word ends the scan at index 1: the words
// are not reordered, and the -a after the song is not read as an option.
TEST_F(Options, ScannerConsumesADoubleDashAndLeavesSongNames) {
  Scan scan({"zanthorp", "-a", "--", "-p"});
  EXPECT_EQ(scan.run(), std::vector<std::string>{"a"});
  EXPECT_EQ(option_index, 3);
  Scan plain({"zanthorp", "song.mid", "-a"});
  EXPECT_TRUE(plain.run().empty());
  EXPECT_EQ(option_index, 1);
}

// With -o as the last word there is nothing to take as its argument. The scanner then returns '?',
// sets errno to EINVAL and writes to standard error, which is why that stream is captured here
// instead of looking in the message list. Passing the '?' on to apply_option must also count as a
// failure.
TEST_F(Options, ScannerReportsAMissingArgumentAsABadOption) {
  Scan scan({"zanthorp", "-a", "-o"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan.run(), (std::vector<std::string>{"a", "?"}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(err.find("get command line option: "), std::string::npos) << err;
  EXPECT_NE(apply_option('?', nullptr), 0);
}

TEST_F(Options, ScannerRefusesUnknownLettersAndTheColon) {
  // The colon gets its own case because in a getopt-style option string it marks letters that take
  // an argument and must not match as a letter. "-aZ" shows that a good letter ahead of the bad
  // one is still returned, hence the check of the last item only.
  for (const char* bad : {"-Z", "-:", "-aZ"}) {
    Scan scan({"zanthorp", bad, "song.mid"});
    option_error_flag = 0;
    std::vector<std::string> seen = scan.run();
    // Raised again before the assertions, since a failing ASSERT leaves the test at once and would
    // otherwise keep the flag at 0 for later tests.
    option_error_flag = 1;
    ASSERT_FALSE(seen.empty()) << bad;
    EXPECT_EQ(seen.back(), "?") << bad;
  }
}

// One call of apply_option and its outcome. For a refused argument, expected is what the setting
// holds after the reset, so the row also shows that the bad value was not stored: -A 801 leaves
// 70. The message is compared only when the row fails; a row that succeeds must log nothing.
struct RangeCase {
  int letter;
  const char* argument;
  int* setting;
  int expected;  // the setting afterwards
  bool fails;
  const char* message;
};

TEST_F(Options, IntegerOptionsCheckTheirRanges) {
  // The rows sit on both sides of each limit and show the conversions. -R stores its argument plus
  // one, so 0 becomes 1 and 3 becomes 4, and the stored 0 stays distinct from a given 0. -s takes
  // small numbers as kilohertz: 44.1 gives 44100 and 4 gives 4000, but 3000 is taken as hertz and
  // refused. -S multiplies by 1024 for k and 1048576 for m, so 1.5k is 1536, and a size too large
  // for the int is held at 2147483647.
  const RangeCase cases[] = {
      {'A', "0", &amplification, 0, false, ""},
      {'A', "800", &amplification, 800, false, ""},
      {'A', "801", &amplification, 70, true, "Amplification must be between 0 and 800"},
      {'A', "-1", &amplification, 70, true, "Amplification must be between 0 and 800"},
      {'B', "1000", &buffer_fragments, 1000, false, ""},
      {'B', "1001", &buffer_fragments, -1, true, "Buffer fragments must be between 0 and 1000"},
      {'C', "0", &control_ratio, 0, true, "Control ratio must be between 1 and 255"},
      {'C', "255", &control_ratio, 255, false, ""},
      {'p', "256", &voices, 256, false, ""},
      {'p', "0", &voices, 256, true, "Polyphony must be between 1 and 256"},
      {'p', "junk", &voices, 256, true, "Polyphony must be between 1 and 256"},
      {'R', "0", &modify_release, 1, false, ""},
      {'R', "3", &modify_release, 4, false, ""},
      {'R', "4", &modify_release, 0, true, "Modify Release must be between 0 and 3"},
      {'s', "44.1", &output_rate, 44100, false, ""},
      {'s', "44100", &output_rate, 44100, false, ""},
      {'s', "4", &output_rate, 4000, false, ""},
      {'s', "22.05", &output_rate, 22050, false, ""},
      {'s', "3000", &output_rate, 0, true, "Resampling frequency must be between 4000 and 65000"},
      {'s', "65001", &output_rate, 0, true, "Resampling frequency must be between 4000 and 65000"},
      {'S', "4m", &allocate_cache_size, 4194304, false, ""},
      {'S', "1.5k", &allocate_cache_size, 1536, false, ""},
      {'S', "2K", &allocate_cache_size, 2048, false, ""},
      {'S', "0", &allocate_cache_size, 0, false, ""},
      {'S', "99999999999M", &allocate_cache_size, 2147483647, false, ""},
  };
  for (const RangeCase& c : cases) {
    // Each row starts from the defaults; otherwise a value left by the row before could make a
    // refused argument look as if it had been stored, or hide that it was.
    testing_support::reset_configuration_state();
    capture.messages.clear();
    int result = apply_option(c.letter, c.argument);
    SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + c.argument);
    EXPECT_EQ(result != 0, c.fails);
    EXPECT_EQ(*c.setting, c.expected);
    if (c.fails) {
      ASSERT_EQ(capture.messages.size(), 1u);
      EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
      EXPECT_EQ(capture.messages[0].text, c.message);
    } else {
      EXPECT_TRUE(capture.messages.empty()) << capture.all();
    }
  }
}

TEST_F(Options, TheInstrumentMemoryLimitReadsSizesAsTheCacheSizeDoes) {
  // The limit is wider than the int behind -S: 6000m is 6000 * 1048576 = 6291456000, which must
  // come through whole and not be cut to 2147483647. A negative size is refused and the limit
  // stays 0.
  const struct {
    const char* argument;
    long long expected;
    bool fails;
  } cases[] = {{"4m", 4194304, false}, {"1.5k", 1536, false}, {"123", 123, false}, {"0", 0, false},
               {"6000m", 6291456000LL, false}, {"-1", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    testing_support::reset_configuration_state();
    capture.messages.clear();
    EXPECT_EQ(apply_option('M', c.argument) != 0, c.fails);
    EXPECT_EQ(instrument_memory_limit, c.expected);
    // Compares presence with the fails flag, so it checks both that a refused size gives the
    // message and that an accepted one does not.
    EXPECT_EQ(capture.all().find("Instrument memory must not be negative") != std::string::npos, c.fails)
        << capture.all();
  }
}

// Channels are 1 to 32 on the command line and bits 0 to 31 in the sets. A positive number adds
// the channel, a negative one removes it, and 0 empties the set. For -D the mask records each
// channel named either way, so -10 clears bit 9 of drumchannels yet sets bit 9 of
// drumchannel_mask; 0 empties both.
TEST_F(Options, ChannelSetsAddRemoveAndEmpty) {
  EXPECT_EQ(apply_option('D', "-1"), 0);
  EXPECT_EQ(drumchannel_mask, 1u);
  EXPECT_EQ(apply_option('D', "1"), 0);
  EXPECT_TRUE(channel_in_set(drumchannels, 0));
  EXPECT_EQ(apply_option('D', "-10"), 0);
  EXPECT_FALSE(channel_in_set(drumchannels, 9));
  EXPECT_TRUE(channel_in_set(drumchannel_mask, 9));
  EXPECT_EQ(apply_option('D', "0"), 0);
  EXPECT_EQ(drumchannels, 0u);
  EXPECT_EQ(drumchannel_mask, 0u);
  EXPECT_NE(apply_option('D', "33"), 0);
  EXPECT_EQ(capture.all().find("Drum channel must be between 1 and 32, or between -1 and -32, or 0") !=
                std::string::npos,
            true)
      << capture.all();
  EXPECT_EQ(apply_option('Q', "32"), 0);
  // Channel 32 is the top bit, so the shift is done on an unsigned one.
  EXPECT_EQ(quietchannels, 1u << 31);
  EXPECT_EQ(apply_option('Q', "-32"), 0);
  EXPECT_EQ(quietchannels, 0u);
  EXPECT_NE(apply_option('Q', "-33"), 0);
  EXPECT_NE(capture.all().find("Quiet channel must be between"), std::string::npos);
  ChannelSet set = 0;
  EXPECT_EQ(change_channel_set(&set, 40, "Thing"), -1);
}

TEST_F(Options, DefaultProgramGoesToOneChannelOrToAll) {
  EXPECT_EQ(apply_option('I', "5/11"), 0);
  // "5/11" is program 5 on channel 11, which is index 10; the other channels keep 0. Without a
  // slash the program goes to all of them.
  for (int ch = 0; ch < kMaxChannels; ch++) EXPECT_EQ(default_program[ch], ch == 10 ? 5 : 0);
  EXPECT_EQ(apply_option('I', "7"), 0);
  for (int ch = 0; ch < kMaxChannels; ch++) EXPECT_EQ(default_program[ch], 7);
  EXPECT_EQ(apply_option('I', "5/40"), -1);
  EXPECT_EQ(capture.messages.back().text, "Default program channel must be between 1 and 32");
  EXPECT_EQ(apply_option('I', "128"), -1);
  EXPECT_EQ(capture.messages.back().text, "Default program must be between 0 and 127");
  // Still 7 throughout: neither the bad channel in "5/40" nor the bad program 128 changed
  // anything, not even the valid half of "5/40".
  for (int ch = 0; ch < kMaxChannels; ch++) EXPECT_EQ(default_program[ch], 7);
}

// The result is the number of bad modes in the argument, not a plain success flag. A message does
// not imply a bad mode: the obsolete x is reported and still returns 0.
struct ModeCase {
  const char* argument;
  int result;
  std::vector<std::pair<int*, int>> settings;
  const char* message;
};

TEST_F(Options, ExtensionModesApplyEveryGoodLetterAndCountBadOnes) {
  // Letters are read left to right, and some take a value from the text that follows. After c, b
  // and B a number is kept to its low seven bits, so c200 stores 200 & 127 = 72 and B130 stores 2;
  // with no number they store 1, 0 and -1. After m come two hex digits or gs, xg or gm, so in
  // "m7eW" the W is again a mode of its own. A later letter overrides an earlier one: "ilic" ends
  // as cubic.
  const ModeCase cases[] = {
      {"ws", 0, {{&opt_modulation_wheel, 1}, {&opt_channel_pressure, 1}}, ""},
      {"WPVrSTO", 0, {{&opt_modulation_wheel, 0}, {&opt_portamento, 0}, {&opt_nrpn_vibrato, 0},
                      {&opt_reverb_control, 1}, {&opt_channel_pressure, 0}, {&opt_overlap_voice_allow, 0}}, ""},
      {"t", 0, {{&opt_trace_text_meta_event, 1}}, ""},
      {"c", 0, {{&opt_chorus_control, 1}}, ""},
      {"c64", 0, {{&opt_chorus_control, 64}}, ""},
      {"c200w", 0, {{&opt_chorus_control, 200 & 127}, {&opt_modulation_wheel, 1}}, ""},
      {"C", 0, {{&opt_chorus_control, 0}}, ""},
      {"m41", 0, {{&opt_default_mid, 0x41}}, ""},
      {"mgs", 0, {{&opt_default_mid, 0x41}}, ""},
      {"mGS", 0, {{&opt_default_mid, 0x41}}, ""},
      {"mxg", 0, {{&opt_default_mid, 0x43}}, ""},
      {"mGM", 0, {{&opt_default_mid, 0x7E}}, ""},
      {"m7eW", 0, {{&opt_default_mid, 0x7E}, {&opt_modulation_wheel, 0}}, ""},
      {"mzz", 1, {{&opt_default_mid, 0}}, "-Em: Illegal value"},
      {"m4", 1, {{&opt_default_mid, 0}}, "-Em: Illegal value"},
      {"m", 1, {{&opt_default_mid, 0}}, "-Em: Illegal value"},
      {"b5", 0, {{&default_tonebank, 5}}, ""},
      {"b", 0, {{&default_tonebank, 0}}, ""},
      {"B3", 0, {{&special_tonebank, 3}}, ""},
      {"B130", 0, {{&special_tonebank, 2}}, ""},
      {"B", 0, {{&special_tonebank, -1}}, ""},
      {"il", 0, {{&opt_interpolation, INTERP_LINEAR}}, ""},
      {"isw", 0, {{&opt_interpolation, INTERP_SINC}, {&opt_modulation_wheel, 1}}, ""},
      {"ilic", 0, {{&opt_interpolation, INTERP_CUBIC}}, ""},
      // A bad mode letter after i is that mode's error alone, not a mode of its own.
      {"ix", 1, {{&opt_interpolation, INTERP_CUBIC}}, "-Ei: Illegal value"},
      {"i", 1, {{&opt_interpolation, INTERP_CUBIC}}, "-Ei: Illegal value"},
      {"x", 0, {}, "Warning: -Ex is obsoleted!!"},
      {"Z", 1, {}, "-E: Illegal mode `Z'"},
      {"ZwQ", 2, {{&opt_modulation_wheel, 1}}, "-E: Illegal mode `Q'"},
  };
  for (const ModeCase& c : cases) {
    testing_support::reset_configuration_state();
    // A value that none of the rows expects, so a match proves that the option wrote the setting.
    // It also shows that a bad -Em value such as "mzz" stores 0 instead of leaving the old value.
    opt_modulation_wheel = -5;
    opt_default_mid = -5;
    capture.messages.clear();
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(apply_option('E', c.argument), c.result);
    for (auto [setting, value] : c.settings) EXPECT_EQ(*setting, value);
    // Only the last message is compared, as a row may log several: "ZwQ" has two bad letters and
    // the check sees the one for Q, while the w between them still takes effect.
    if (*c.message) {
      ASSERT_FALSE(capture.messages.empty());
      EXPECT_EQ(capture.messages.back().text, c.message);
      EXPECT_EQ(capture.messages.back().kind, CMSG_ERROR);
    } else {
      EXPECT_TRUE(capture.messages.empty()) << capture.all();
    }
  }
}

TEST_F(Options, DefaultExtensionStateIsWhatTheHelpTextCallsDefault) {
  int wheel = opt_modulation_wheel, porta = opt_portamento, vib = opt_nrpn_vibrato, rev = opt_reverb_control,
      chorus = opt_chorus_control, press = opt_channel_pressure, trace = opt_trace_text_meta_event,
      overlap = opt_overlap_voice_allow, interpolation = opt_interpolation;
  // The same string that the usage text gives as the default, so applying it to freshly reset
  // settings must change nothing. If a default changes, this string, the usage text and the usage
  // test have to change with it.
  EXPECT_EQ(apply_option('E', "wpvRCSToic"), 0);
  EXPECT_EQ(interpolation, opt_interpolation);
  EXPECT_EQ(wheel, opt_modulation_wheel);
  EXPECT_EQ(porta, opt_portamento);
  EXPECT_EQ(vib, opt_nrpn_vibrato);
  EXPECT_EQ(rev, opt_reverb_control);
  EXPECT_EQ(chorus, opt_chorus_control);
  EXPECT_EQ(press, opt_channel_pressure);
  EXPECT_EQ(trace, opt_trace_text_meta_event);
  EXPECT_EQ(overlap, opt_overlap_voice_allow);
}

// Lower case r turns the converter on and upper case R turns it off; in "Rqz" the R still counts
// and the two unknown letters give the result 2. After "r=" the rest of the argument is the
// library name, so the letters in the path are not taken as modes.
TEST_F(Options, RecomposerModesCountBadLetters) {
  EXPECT_EQ(apply_option('w', "r"), 0);
  EXPECT_EQ(opt_rcpcv_dll, 1);
  EXPECT_EQ(apply_option('w', "Rqz"), 2);
  EXPECT_EQ(opt_rcpcv_dll, 0);
  EXPECT_EQ(capture.messages.back().text, "-w: Illegal mode `z'");
  EXPECT_STREQ(rcpcv_library_name, "librcpcv.so");
  EXPECT_EQ(apply_option('w', "Rr=/opt/conv/librcpcv.so.1"), 0);
  EXPECT_EQ(opt_rcpcv_dll, 1);
  EXPECT_STREQ(rcpcv_library_name, "/opt/conv/librcpcv.so.1");
}

TEST_F(Options, PresenceTakesASideAndAnOptionalDelay) {
  // Sides are stored as 0 for r, 1 for l, 2 for b and -1 for c, which is also the default, with a
  // default delay of 25. In the "l-5" row the side letter is good but the delay is not, and the
  // expected side of -1 shows that neither is stored.
  struct {
    const char* arg;
    int result, side;
    double delay;
    const char* message;
  } cases[] = {
      {"l", 0, 1, 25.0, ""},
      {"r30", 0, 0, 30.0, ""},
      {"b12.5", 0, 2, 12.5, ""},
      {"c", 0, -1, 25.0, ""},
      {"x", 1, -1, 25.0, "-b argument must be l, r, c, or b."},
      {"", 1, -1, 25.0, "-b argument must be l, r, c, or b."},
      {"l-5", 1, -1, 25.0, "Invalid -b parameter."},
  };
  for (const auto& c : cases) {
    testing_support::reset_configuration_state();
    capture.messages.clear();
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(apply_option('b', c.arg), c.result);
    EXPECT_EQ(presence_balance, c.side);
    EXPECT_DOUBLE_EQ(presence_delay_msec, c.delay);
    if (*c.message) {
      ASSERT_EQ(capture.messages.size(), 1u);
      EXPECT_EQ(capture.messages[0].text, c.message);
    }
  }
}

TEST_F(Options, NoiseShapingSetsDegreeAndTaps) {
  // Row d holds the binomial coefficients of degree d without the leading 1, with alternating
  // signs: degree 3 comes from 1, 3, 3, 1 and gives 3, -3, 1. Unused taps must be 0, so that
  // nothing stays behind from another degree.
  const int taps[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1}};
  for (int d = 0; d <= 4; d++) {
    char arg[2] = {static_cast<char>('0' + d), '\0'};
    EXPECT_EQ(apply_option('n', arg), 0);
    EXPECT_EQ(noise_shap_type, d);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ns_tap[i], taps[d][i]);
  }
  EXPECT_NE(apply_option('n', "5"), 0);
  EXPECT_EQ(capture.messages.back().text, "-n argument range is 0 to 4");
  // The refused 5 leaves the last good degree from the loop in place.
  EXPECT_EQ(noise_shap_type, 4);
}

TEST_F(Options, FlagsSetOrToggle) {
  // Each letter is applied twice. The first use must give 1, so the toggling settings have to
  // start at 0; the second takes a toggle back to its start, while -a and -U stay at 1 however
  // often they are given.
  struct {
    int letter;
    int* setting;
    bool toggles;
  } cases[] = {{'F', &adjust_panning_immediately, true}, {'f', &fast_decay, true},
               {'j', &opt_realtime_playing, true},       {'r', &do_reverb_flag, true},
               {'a', &antialiasing_allowed, false},      {'U', &free_instruments_afterwards, false}};
  for (const auto& c : cases) {
    int before = *c.setting;
    EXPECT_EQ(apply_option(c.letter, nullptr), 0);
    EXPECT_EQ(*c.setting, 1);
    EXPECT_EQ(apply_option(c.letter, nullptr), 0);
    EXPECT_EQ(*c.setting, c.toggles ? before : 1);
  }
}

TEST_F(Options, TextOptionsAreStored) {
  EXPECT_EQ(apply_option('P', "piano.pat"), 0);
  EXPECT_STREQ(default_patch_name, "piano.pat");
  std::string longer(400, 'x');
  EXPECT_EQ(apply_option('P', longer.c_str()), 0);
  // A name longer than the setting can hold is cut to 255 characters and still accepted without a
  // message.
  EXPECT_EQ(std::strlen(default_patch_name), 255u);
  EXPECT_EQ(apply_option('t', "EUC"), 0);
  EXPECT_STREQ(output_text_code, "EUC");
  EXPECT_EQ(apply_option('L', "/opt/patches"), 0);
  // The directory given with -L must come first in the search path, ahead of those already there.
  EXPECT_STREQ(search_path_dirs(search_path)[0], "/opt/patches");
  EXPECT_EQ(apply_option('o', "out.wav"), 0);
  EXPECT_EQ(option_output_name, "out.wav");
  EXPECT_EQ(apply_option('e', nullptr), 0);
  EXPECT_EQ(apply_option('x', "bank 0"), 0);
  EXPECT_TRUE(capture.messages.empty()) << capture.all();
}

TEST_F(Options, UnsupportedOptionsFailWithTheirMessage) {
  EXPECT_EQ(apply_option('d', "x"), 1);
  EXPECT_EQ(capture.messages.back().text, "-d option is not supported");
  EXPECT_EQ(apply_option('g', "x"), 1);
  EXPECT_EQ(capture.messages.back().text, "-g option is not supported");
  size_t count = capture.messages.size();
  EXPECT_EQ(apply_option('Z', nullptr), 1);
  // An unknown letter fails without a message of its own, unlike -d and -g, which are known but
  // refused with one.
  EXPECT_EQ(capture.messages.size(), count);
}

TEST_F(Options, OutputModeLetterAndFormatModifiers) {
  PlayMode* first = play_mode_list[0];
  ASSERT_NE(first, nullptr);
  // Format modifiers are written into the driver's own table entry, which outlives the test, so
  // its encoding is kept here and put back further down.
  int32_t saved = first->encoding;
  std::string arg = std::string(1, first->id_character) + "8M";
  EXPECT_EQ(select_output_mode(arg.c_str()), 0);
  EXPECT_EQ(play_mode, first);
  EXPECT_EQ(first->encoding & (ENC_16BIT | ENC_MONO), ENC_MONO);
  // The bits in set must all be on afterwards and those in clear all off; other bits are not
  // looked at.
  struct {
    const char* mods;
    int32_t set, clear;
  } cases[] = {
      {"1", ENC_16BIT, ENC_ULAW | ENC_ALAW},  {"U", ENC_ULAW, ENC_16BIT | ENC_ALAW},
      {"A", ENC_ALAW, ENC_16BIT | ENC_ULAW},  {"Ul", 0, ENC_ULAW | ENC_ALAW},
      {"S", 0, ENC_MONO},                     {"s", ENC_SIGNED, 0},
      {"u", 0, ENC_SIGNED},                   {"x", ENC_BYTESWAP, 0},
      {"xx", 0, ENC_BYTESWAP},                {"8", 0, ENC_16BIT},
  };
  for (const auto& c : cases) {
    // Starting with mono, A-law and U-law all on gives the clearing rows something to clear: "1"
    // must drop both laws and "S" must drop mono. Byte swapping starts off, so "xx" must turn it
    // on and off again.
    first->encoding = ENC_MONO | ENC_ALAW | ENC_ULAW;
    std::string a = std::string(1, first->id_character) + c.mods;
    EXPECT_EQ(select_output_mode(a.c_str()), 0) << a;
    EXPECT_EQ(first->encoding & c.set, c.set) << a;
    EXPECT_EQ(first->encoding & c.clear, 0) << a;
  }
  std::string bad = std::string(1, first->id_character) + "q";
  EXPECT_EQ(apply_option('O', bad.c_str()), 1);
  EXPECT_EQ(capture.messages.back().text, "Unknown format modifier `q'");
  first->encoding = saved;
  // The last check needs a letter that no output mode uses; if a mode with the letter z is added,
  // another letter has to be chosen here.
  ASSERT_EQ(find_play_mode('z'), nullptr);
  EXPECT_EQ(apply_option('O', "z"), 1);
  EXPECT_EQ(capture.messages.back().text, "Playmode `z' is not compiled in.");
}

// The letter u names both this output mode and a format modifier. In "u8M" the first character
// selects the mode, and only 8 and M are read as modifiers.
TEST_F(Options, SunAudioModeBecomesEightBitMono) {
  PlayMode* sun = find_play_mode('u');
  if (sun == nullptr) GTEST_SKIP() << "no Sun audio output mode in this build";
  int32_t saved = sun->encoding;
  EXPECT_EQ(apply_option('O', "u8M"), 0);
  EXPECT_EQ(play_mode, sun);
  EXPECT_EQ(sun->encoding & (ENC_16BIT | ENC_MONO), ENC_MONO);
  sun->encoding = saved;
}

TEST_F(Options, InterfaceLetterAndModifiers) {
  // Static because add_control_mode registers its address, and the registered interface must still
  // exist after this test returns.
  static ControlMode test_mode;
  // Copying the capturing mode keeps its callbacks, so messages still reach capture once -i has
  // made test_mode the current interface.
  test_mode = capture.mode;
  test_mode.id_character = 'w';
  test_mode.name = "Test interface";
  test_mode.verbosity = 1;
  test_mode.trace_playing = 0;
  add_control_mode(&test_mode);
  EXPECT_EQ(apply_option('i', "wt"), 0);
  EXPECT_EQ(ctl, &test_mode);
  EXPECT_EQ(test_mode.trace_playing, 1);
  // Turning tracing on also sets the buffer fragments to 3 when -B has not given a number. The
  // value 7 set next must survive, showing that a chosen number is not replaced.
  EXPECT_EQ(buffer_fragments, 3);

  buffer_fragments = 7;
  EXPECT_EQ(apply_option('i', "wvvqt"), 0);
  // The modifiers act on the state left by the first call: verbosity goes 1 + 2 - 1 = 2, and t
  // toggles tracing from 1 back to 0.
  EXPECT_EQ(test_mode.verbosity, 2);
  EXPECT_EQ(test_mode.trace_playing, 0);
  EXPECT_EQ(buffer_fragments, 7);

  EXPECT_EQ(apply_option('i', "wk"), 1);
  EXPECT_EQ(capture.messages.back().text, "Unknown interface option `k'");
  EXPECT_EQ(apply_option('i', "Y"), 1);
  EXPECT_EQ(capture.messages.back().text, "Interface `Y' is not compiled in.");
  // Put back by hand, as the fixture saves only play_mode and wrdt.
  ctl = &capture.mode;
}

TEST_F(Options, WrdTracerLetterAndItsOptionText) {
  // Here the dash is the tracer's letter and not the start of an option; the text after it is kept
  // as the tracer's own options.
  EXPECT_EQ(apply_option('W', "-abc"), 0);
  EXPECT_EQ(wrdt, find_wrd_tracer('-'));
  EXPECT_STREQ(wrdt_open_opts, "abc");
  EXPECT_EQ(apply_option('W', "Q"), 1);
  EXPECT_EQ(capture.messages.back().text, "WRD Tracer `Q' is not compiled in.");
}

// At namespace scope so that the lambda used as the exit hook can write it without a capture.
int exit_status_seen = -1;

TEST_F(Options, HelpPrintsUsageThenExitsWithZero) {
  exit_status_seen = -1;
  // Replacing the hook lets apply_option return, where the real exit would end the whole test
  // program. It is set back to std::exit before the checks.
  option_exit_hook = [](int status) { exit_status_seen = status; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(apply_option('h', nullptr), 0);
  std::string out = testing::internal::GetCapturedStdout();
  option_exit_hook = std::exit;
  EXPECT_EQ(exit_status_seen, 0);
  EXPECT_NE(out.find("Usage:"), std::string::npos);
}

TEST_F(Options, UsageListsOptionsInOrderAndTheDriverTables) {
  testing::internal::CaptureStdout();
  print_usage();
  std::string out = testing::internal::GetCapturedStdout();
  // Each part is searched for from where the one before was found, so the list checks order as
  // well as presence. The search begins at "Options:" so that the text above it cannot match.
  const char* order[] = {"-o file Output to another file (Use \"-\" for stdout)", "  -O ", "  -s ", "  -a ",
                         "  -n ", "  -f ", "  -p n    Allow n-voice polyphony",
                         "  -A n    Amplify volume by n percent (may cause clipping)", "  -C ",
                         "  -S n    Cache size (0 means no cache)", "  -L ", "  -c ", "  -I ", "  -P ", "  -D ",
                         "  -Q ", "  -F ", "  -U ", "  -R ", "  -b ", "  -r ", "  -i ", "  -B ", "  -e ", "  -h ",
                         "  -x ", "  -j ", "  -t ", "  -E mode Zanthorp synth extensional modes:",
                         "              default: -E wpvRCSToic", "  -w ", "  -W ",
                         "Available WRD interfaces (-W option):", "Available output modes (-O option):",
                         "Output format options (append to -O? option):", "Available interfaces (-i option):",
                         ("Interface options (append to -i? option):\n   `v'    more verbose (cumulative)\n"
                          "   `q'    quieter (cumulative)\n   `t'    trace playing\n")};
  size_t at = out.find("Options:");
  ASSERT_NE(at, std::string::npos);
  for (const char* part : order) {
    size_t next = out.find(part, at);
    ASSERT_NE(next, std::string::npos) << part;
    at = next;
  }
  // Both driver tables end with a null pointer. The expected lines are built from the tables
  // themselves, so the test holds for whichever drivers are in the build.
  for (int i = 0; play_mode_list[i]; i++) {
    std::string line = std::string("  -O") + play_mode_list[i]->id_character + "     " + play_mode_list[i]->id_name;
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  for (int i = 0; wrdt_list[i]; i++) {
    std::string line = std::string("  -W") + wrdt_list[i]->id_character + "     " + wrdt_list[i]->name;
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  std::string usage = std::string("  ") + (program_name ? program_name : "Zanthorp") + " [options] filename [...]";
  EXPECT_NE(out.find(usage), std::string::npos);
}

// Reading skips leading blanks, stops at the first character that does not fit, and gives 0 when
// there is no number, which is why -p junk fails as out of range. Too many digits stop at
// LONG_MAX. parse_decimal ignores a size suffix, so "-1.5k" is -1.5; the multiplying seen with -S
// happens outside it.
TEST_F(Options, NumbersAreReadLikeAtolWithoutOverflow) {
  EXPECT_EQ(parse_long("  42abc"), 42);
  EXPECT_EQ(parse_long("-7"), -7);
  EXPECT_EQ(parse_long("x"), 0);
  EXPECT_EQ(parse_long("99999999999999999999999"), LONG_MAX);
  EXPECT_DOUBLE_EQ(parse_decimal("44.1"), 44.1);
  EXPECT_DOUBLE_EQ(parse_decimal("-1.5k"), -1.5);
}

}  // namespace
