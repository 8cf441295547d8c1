// The start-up routine both programs call: the same option strings give the
// same settings in the command-line and the windowed kind (drum channels,
// the default instrument, fragments, rate, the instruments chosen, the WRD
// tracer), and the one rule for which instruments play.
#include "player/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/patch_loader.h"
#include "output/output.h"
#include "player/config_file.h"
#include "player/options.h"
#include "synth/playmidi.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "wrd/wrd_tracers.h"

using testing_support::CaptureCtl;
using testing_support::ScratchDir;

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// OutputFormat and not in the unnamed one below. Failed comparisons then print readable settings
// instead of raw bytes.
void PrintTo(const OutputFormat& f, std::ostream* os) {
  *os << f.rate << " Hz, " << f.channels << " channels, control ratio " << f.control_ratio;
}

namespace {

// Turns a channel number as users write it into its mask bit: channel 1 is bit 0, so bit(10) is 1
// << 9, or 0x200.
constexpr ChannelSet bit(int channel_1_based) { return ChannelSet{1} << (channel_1_based - 1); }
constexpr ChannelSet kDefaultDrums = bit(10) | bit(26);

// What one run of the routine left behind.
struct Outcome {
  StartupResult::Outcome outcome;
  std::vector<std::string> arguments;
  ChannelSet default_drums;
  // The entry of default_program for the first channel. The cases below expect 0 when nothing is
  // given and -1 once a default instrument has been loaded.
  int program0;
  int fragments;
  int rate;
  std::string choice;
  std::vector<std::string> configs;
  bool fallback_soundfont;  // the automatic SoundFont was added
  char tracer;
  bool tracer_open;
  int amplification;
  OutputFormat format;  // settled for what start-up loads and the songs
};

class Startup : public testing::Test {
 protected:
  // Start-up works on process-wide globals, so the ones a run replaces are saved here and put back
  // in TearDown; otherwise one test's settings would leak into the next.
  void SetUp() override {
    testing_support::reset_configuration_state();
    saved_mode_ = play_mode;
    saved_wrdt_ = wrdt;
    saved_exit_ = option_exit_hook;
    if (const char* env = std::getenv("ZANTHORP_CONFIG")) saved_env_ = env;
    // A configuration named in the developer's environment would count as found and change which
    // instruments are chosen. Tests that want one set the variable themselves.
    unsetenv("ZANTHORP_CONFIG");
    patch_ = dir_.path() + "/tone.pat";
    testing_support::Gf1Patch p;
    p.samples.push_back(testing_support::looping_sample16(200, 10, 190));
    ASSERT_TRUE(testing_support::write_bytes_file(patch_, testing_support::write_gf1(p)));
  }
  void TearDown() override {
    // The tracer must be closed while wrdt still points to it. After the restore below, the one
    // that a run opened could no longer be reached from here.
    if (wrdt && wrdt->close) wrdt->close(wrdt);
    play_mode = saved_mode_;
    wrdt = saved_wrdt_;
    option_exit_hook = saved_exit_;
    if (!saved_env_.empty()) setenv("ZANTHORP_CONFIG", saved_env_.c_str(), 1);
    testing_support::reset_configuration_state();
  }

  // Runs the routine as the program of that kind sets it up (without its
  // settings file, songs and windows).
  Outcome run(ProgramKind kind, std::vector<std::string> args, std::vector<std::string> defaults = {},
              const std::function<void(StartupPlan&)>& adjust = nullptr) {
    // One test may call run many times, so each call starts from a clean state; drum channels or
    // an amplification left by the previous case would otherwise show up in this one.
    testing_support::reset_configuration_state();
    // Options write into the play mode, so the run gets its own copy in the fixture and
    // null_play_mode keeps its values. It is a member because play_mode still points to it after
    // run returns, when tests read and change it.
    mode_ = null_play_mode;
    mode_.sample_rate = 0;
    // A known starting value: the case without options expects these 5 fragments untouched, and -B
    // 7 has to replace them.
    mode_.fragments = 5;
    play_mode = &mode_;
    wrdt = find_wrd_tracer('-');
    args.insert(args.begin(), kind == ProgramKind::kWindowed ? "zanthgui" : "zanthorp");
    // The pointers refer to the strings inside args, which must not be resized or destroyed until
    // start_player is done. The program name therefore goes in before this loop.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());

    bool fallback = false;
    StartupPlan plan;
    plan.kind = kind;
    plan.default_configs = std::move(defaults);
    plan.default_rate = 0;
    // Stands in for opening the SoundFonts: it only notes whether a kAdd record was queued and
    // then drops the records. The flag is gathered with |=, so a later call cannot erase an
    // earlier find.
    plan.open_soundfonts = [&] {
      for (const SoundFontRecord& r : soundfont_records) fallback |= r.kind == SoundFontRecord::kAdd;
      clear_soundfont_records();  // opening a system bank is not what these tests look at
    };
    // Comes after the standard plan is filled in, so a test can replace any part of it, hooks
    // included.
    if (adjust) adjust(plan);
    CaptureCtl cap(0);
    StartupResult r = start_player(plan, (int)argv.size(), argv.data());
    // The values are matched to the fields by position, so this list has to keep the order of the
    // struct. The globals are read after start_player has returned, which makes them the settled
    // values.
    return Outcome{r.outcome,
                   r.arguments,
                   default_drumchannels,
                   default_program[0],
                   play_mode->fragments,
                   play_mode->sample_rate,
                   startup_instrument_choice(),
                   startup_config_files(),
                   fallback,
                   wrdt ? wrdt->id_character : '?',
                   wrdt ? wrdt->opened != 0 : false,
                   amplification,
                   output_format()};
  }

  ScratchDir dir_;
  std::string patch_;
  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
  WrdTracer* saved_wrdt_ = nullptr;
  void (*saved_exit_)(int) = nullptr;
  std::string saved_env_;
};

// One row of the table. args is a function because the scratch folder and the patch path exist
// only once the fixture runs; check gets the folder again to build the paths it expects.
struct Case {
  const char* name;
  std::function<std::vector<std::string>(const std::string& dir, const std::string& patch)> args;
  std::function<void(const Outcome&, const std::string& dir)> check;
};

// Returns the path even when the file cannot be opened, so a failure here shows up later as a
// configuration that was not found.
std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return path;
}

// The table is built at the first call and shared after that. Its rows keep no state of their own:
// a row that needs a configuration file writes it anew each time its args function is called.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing given: channel 10 (and 26) drums, the automatic choice",
       [](auto&, auto&) { return std::vector<std::string>{"song.mid"}; },
       [](const Outcome& o, auto&) {
         EXPECT_EQ(o.default_drums, kDefaultDrums);
         EXPECT_EQ(o.program0, 0);
         EXPECT_EQ(o.fragments, 5);
         EXPECT_EQ(o.rate, 22050);
         EXPECT_EQ(o.format, (OutputFormat{22050, 2, 22}));
         EXPECT_TRUE(o.configs.empty());
         // The automatic choice must not describe itself as configured. The text is searched
         // rather than compared, since only the wording for a configured choice is fixed here.
         EXPECT_EQ(o.choice.find("Instruments: as configured"), std::string::npos) << o.choice;
         EXPECT_EQ(o.arguments, std::vector<std::string>{"song.mid"});
       }},
      {"-D 1 adds channel 1 to the drums every song starts with",
       [](auto&, auto&) { return std::vector<std::string>{"-D", "1", "song.mid"}; },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.default_drums, kDefaultDrums | bit(1)); }},
      {"-D -10 takes channel 10 away",
       [](auto&, auto&) { return std::vector<std::string>{"-D", "-10", "song.mid"}; },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.default_drums, bit(26)); }},
      {"-D 0 leaves no drum channel",
       [](auto&, auto&) { return std::vector<std::string>{"-D", "0", "song.mid"}; },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.default_drums, ChannelSet{0}); }},
      {"opt -D in a configuration acts as -D",
       [](auto& dir, auto&) {
         return std::vector<std::string>{"-c", write_file(dir, "d.cfg", "opt -D 2\n"), "song.mid"};
       },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.default_drums, kDefaultDrums | bit(2)); }},
      {"-B 7 reaches the output mode",
       [](auto&, auto&) { return std::vector<std::string>{"-B", "7", "song.mid"}; },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.fragments, 7); }},
      {"-s 32000 is the output rate; with -C 7 the format songs are made for",
       [](auto&, auto&) { return std::vector<std::string>{"-s", "32000", "-C", "7", "song.mid"}; },
       [](const Outcome& o, auto&) {
         EXPECT_EQ(o.rate, 32000);
         EXPECT_EQ(o.format, (OutputFormat{32000, 2, 7}));
       }},
      {"opt -s and opt -C in a configuration settle the format as the options do",
       [](auto& dir, auto&) {
         return std::vector<std::string>{"-c", write_file(dir, "f.cfg", "opt -s 48000\nopt -C 9\n"), "song.mid"};
       },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.format, (OutputFormat{48000, 2, 9})); }},
      {"-P loads the default instrument for every program",
       [](auto&, auto& patch) { return std::vector<std::string>{"-P", patch, "song.mid"}; },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.program0, -1); }},
      {"a configuration's default line loads the default instrument",
       [](auto& dir, auto& patch) {
         return std::vector<std::string>{"-c", write_file(dir, "p.cfg", "default " + patch + "\n"), "song.mid"};
       },
       [](const Outcome& o, auto&) { EXPECT_EQ(o.program0, -1); }},
      {"-c is what plays: no automatic SoundFont on top of it",
       [](auto& dir, auto&) {
         return std::vector<std::string>{"-c", write_file(dir, "mine.cfg", "bank 0\n"), "song.mid"};
       },
       [](const Outcome& o, const std::string& dir) {
         EXPECT_FALSE(o.fallback_soundfont);
         // The exact list matters: the file given with -c has to be the only configuration read,
         // with no default file before or after it.
         EXPECT_EQ(o.configs, std::vector<std::string>{dir + "/mine.cfg"});
         EXPECT_EQ(o.choice, "Instruments: as configured in " + dir + "/mine.cfg");
       }},
      {"-Wd opens the dumb WRD tracer",
       [](auto&, auto&) { return std::vector<std::string>{"-Wd", "song.mid"}; },
       [](const Outcome& o, auto&) {
         EXPECT_EQ(o.tracer, 'd');
         EXPECT_TRUE(o.tracer_open);
       }},
  };
  return table;
}

}  // namespace

TEST_F(Startup, TheSameOptionsGiveTheSameSettingsInBothPrograms) {
  for (const Case& c : cases()) {
    for (ProgramKind kind : {ProgramKind::kCommandLine, ProgramKind::kWindowed}) {
      SCOPED_TRACE(std::string(c.name) + (kind == ProgramKind::kWindowed ? " (windowed)" : " (command line)"));
      // The arguments are made afresh for each kind of program, then both outcomes go through the
      // same check; that is what holds the two programs to the same settings.
      const Outcome o = run(kind, c.args(dir_.path(), patch_));
      EXPECT_EQ(o.outcome, StartupResult::kReady);
      c.check(o, dir_.path());
    }
  }
}

// Each program changes the output after the options: the windowed one's
// settings file sets its rate and control ratio, the command-line one may
// move a rate Opus cannot take to 48000. What start-up loads (the default
// instrument here, the SoundFont recipes likewise) is made for the format
// after that change, the one the output then opens at.
TEST_F(Startup, WhatStartUpLoadsIsMadeForTheFormatAfterTheProgramsOwnStep) {
  std::vector<uint8_t> bytes;
  {
    FILE* f = std::fopen(patch_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  // The envelope steps a load of the patch gets at the settled format.
  auto steps_at_settled = [&] {
    // The load uses whatever output format is settled at the moment of the call, so the same bytes
    // can give different envelope steps before and after settle_output_format.
    Instrument* ip = load_patch_from_memory(instrument_banks, bytes.data(), bytes.size(), "tone.pat", -1, -1, -1, -1, -1, -1);
    EXPECT_NE(ip, nullptr);
    std::vector<int32_t> steps;
    // Copies the six envelope rates out, because the instrument that owns them is freed on the
    // next line.
    if (ip != nullptr) steps.assign(ip->sample_list[0].env_rate, ip->sample_list[0].env_rate + 6);
    free_instrument(instrument_banks, ip);
    return steps;
  };
  // Each row changes the output in the hook that its kind of program uses. The windowed one sets
  // both rate and ratio, giving 48000 and 9; the command-line one sets only the rate, so the 7
  // from -C stays.
  struct Case {
    ProgramKind kind;
    std::function<void(StartupPlan&)> adjust;
    OutputFormat want;
  } cases[] = {
      {ProgramKind::kWindowed,
       [](StartupPlan& p) {
         p.settings_round_trip = [] {
           play_mode->sample_rate = 48000;
           control_ratio = 9;
         };
       },
       {48000, 2, 9}},
      {ProgramKind::kCommandLine,
       [](StartupPlan& p) {
         p.before_drivers = [](StartupResult&) {
           // Returning 0 lets start-up go on to kReady. The test of the lone dash returns 1 from
           // the same hook and gets kStopped.
           play_mode->sample_rate = 48000;
           return 0;
         };
       },
       {48000, 2, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind == ProgramKind::kWindowed ? "windowed" : "command line");
    const Outcome o = run(c.kind, {"-s", "32000", "-C", "7", "-P", patch_, "song.mid"}, {}, c.adjust);
    ASSERT_EQ(o.outcome, StartupResult::kReady);
    EXPECT_EQ(o.format, c.want);
    ASSERT_NE(instrument_banks.default_instrument, nullptr);
    const std::vector<int32_t> loaded(instrument_banks.default_instrument->sample_list[0].env_rate,
                                      instrument_banks.default_instrument->sample_list[0].env_rate + 6);
    // Compares the default instrument that start-up loaded with a load made now, at the final
    // format. A default instrument loaded before the hook ran would carry the steps for 32000 Hz
    // and ratio 7.
    EXPECT_EQ(loaded, steps_at_settled());
    // ... which differ from those of the format the options alone gave.
    PlayMode options_only = *play_mode;
    // The counter-check: at 32000 Hz and ratio 7 the steps must differ. Without it the comparison
    // above would also pass if the format had no influence on them.
    options_only.sample_rate = 32000;
    PlayMode* const saved = play_mode;
    play_mode = &options_only;
    const int saved_ratio = control_ratio;
    control_ratio = 7;
    settle_output_format();
    EXPECT_NE(loaded, steps_at_settled());
    play_mode = saved;
    control_ratio = saved_ratio;
    // Putting the globals back is not enough, because the settled format was worked out from the
    // temporary values; it has to be settled again from the restored ones.
    settle_output_format();
  }
}

TEST_F(Startup, TheCommandLineOverridesTheConfigurationsOptLinesInBothPrograms) {
  const std::string cfg = write_file(dir_.path(), "env.cfg", "opt -A 50\n");
  setenv("ZANTHORP_CONFIG", cfg.c_str(), 1);
  for (ProgramKind kind : {ProgramKind::kCommandLine, ProgramKind::kWindowed}) {
    // First shows that the configuration's opt line works by itself. Only then does the 120 below
    // prove that the command line wins, and not that the file was ignored.
    EXPECT_EQ(run(kind, {"song.mid"}).amplification, 50);
    const Outcome o = run(kind, {"-A", "120", "song.mid"});
    EXPECT_EQ(o.amplification, 120);
    EXPECT_EQ(o.configs, std::vector<std::string>{cfg});
    EXPECT_FALSE(o.fallback_soundfont);
  }
}

TEST_F(Startup, AutomaticInstrumentsOnlyWhenNoConfigurationIsFound) {
  const std::string found = write_file(dir_.path(), "found.cfg", "bank 0\n");
  for (ProgramKind kind : {ProgramKind::kCommandLine, ProgramKind::kWindowed}) {
    // The first readable default is the configuration.
    Outcome o = run(kind, {"song.mid"}, {dir_.path() + "/missing.cfg", found});
    EXPECT_EQ(o.configs, std::vector<std::string>{found});
    EXPECT_FALSE(o.fallback_soundfont);
    // None readable: the automatic choice, and it says so.
    o = run(kind, {"song.mid"}, {dir_.path() + "/missing.cfg"});
    EXPECT_TRUE(o.configs.empty());
    EXPECT_TRUE(o.choice.find("no configuration file") != std::string::npos) << o.choice;
  }
}

TEST_F(Startup, ABadOptionIsAUsageErrorOnTheCommandLineAndSongNamesInTheWindowedProgram) {
  Outcome o = run(ProgramKind::kCommandLine, {"-p", "999", "a.mid"});
  EXPECT_EQ(o.outcome, StartupResult::kUsageError);
  o = run(ProgramKind::kWindowed, {"-p", "999", "a.mid"});
  EXPECT_EQ(o.outcome, StartupResult::kReady);
  // The refused option and its value 999 are both gone from the list; only the song is left to
  // play.
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"a.mid"}));
}

TEST_F(Startup, AWindowedProgramWhoseConfigurationFailsToOpenStillGetsTheAutomaticChoice) {
  const Outcome o = run(ProgramKind::kWindowed, {"-c", dir_.path() + "/missing.cfg", "a.mid"});
  EXPECT_EQ(o.outcome, StartupResult::kReady);
  EXPECT_TRUE(o.configs.empty());
  EXPECT_TRUE(o.choice.find("no configuration file") != std::string::npos) << o.choice;
}

TEST_F(Startup, ALoneDashEndsTheOptionsButTheArgumentOfDashOIsNotOne) {
  StartupPlan plan;
  plan.open_soundfonts = [] { clear_soundfont_records(); };
  bool ended = false;
  plan.before_drivers = [&](StartupResult& r) {
    // The flag is read inside the hook, before start-up goes on, and the return value of 1 then
    // ends the run there.
    ended = r.ended_by_dash;
    return 1;
  };
  // In the second row the dash is the value of -o, so it must not count as the end of the options.
  // In the third, 90 belongs to -A and the dash after it stands alone.
  for (auto [args, want] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"zanthorp", "-"}, true}, {{"zanthorp", "-o", "-"}, false}, {{"zanthorp", "-A", "90", "-"}, true}}) {
    testing_support::reset_configuration_state();
    mode_ = null_play_mode;
    play_mode = &mode_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    CaptureCtl cap(0);
    // Starts from the wrong answer, so the check below fails if the hook is never called.
    ended = !want;
    const StartupResult r = start_player(plan, (int)argv.size(), argv.data());
    EXPECT_EQ(r.outcome, StartupResult::kStopped);
    EXPECT_EQ(ended, want) << args[1];
  }
}

// The command-line program's long options take a value ("--output-dir out"):
// a -c after one is still the configuration that plays, not an extra on top
// of the automatic choice.
TEST_F(Startup, AConfigurationAfterALongOptionIsTheOneThatPlays) {
  const std::string cfg = write_file(dir_.path(), "mine.cfg", "bank 0\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"zanthorp", "--dir", "out", "-c", cfg, "a.mid"},
           {"zanthorp", "--dir=out", "-c", cfg, "a.mid"},
           {"zanthorp", "-A", "90", "--dir", "out", "-c", cfg, "a.mid"}}) {
    SCOPED_TRACE(args[1]);
    testing_support::reset_configuration_state();
    mode_ = null_play_mode;
    play_mode = &mode_;
    std::string taken_value;
    bool fallback = false;
    StartupPlan plan;
    plan.open_soundfonts = [&] {
      for (const SoundFontRecord& r : soundfont_records) fallback |= r.kind == SoundFontRecord::kAdd;
      clear_soundfont_records();
    };
    // The hook returns 0 for an argument that is not its own, -1 when the value is missing, and 1
    // when it took the option, with index moved past it. With apply false it must move index in
    // the same way but leave the value alone.
    plan.long_option = [&](int count, char** argv, int& index, bool apply) {
      const std::string arg = argv[index];
      if (arg.rfind("--dir", 0) != 0) return 0;
      if (arg == "--dir" && index + 1 >= count) return -1;
      // The joined form drops the six characters of "--dir=", so "--dir=out" gives "out"; the
      // separate form takes the next argument, whose presence was checked above.
      const std::string value = arg == "--dir" ? argv[index + 1] : arg.substr(6);
      if (apply) taken_value = value;
      // Moves past two arguments for "--dir out" and one for "--dir=out". A wrong step would leave
      // "out" among the songs or swallow the -c that follows.
      index += arg == "--dir" ? 2 : 1;
      return 1;
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    CaptureCtl cap(0);
    const StartupResult r = start_player(plan, (int)argv.size(), argv.data());
    EXPECT_EQ(r.outcome, StartupResult::kReady);
    EXPECT_EQ(taken_value, "out");
    EXPECT_EQ(r.arguments, std::vector<std::string>{"a.mid"});
    // If the long option hid the -c from the search for a configuration, this list or the choice
    // below would show something other than the given file.
    EXPECT_EQ(startup_config_files(), std::vector<std::string>{cfg});
    EXPECT_EQ(startup_instrument_choice(), "Instruments: as configured in " + cfg);
    EXPECT_FALSE(fallback);
  }
}
