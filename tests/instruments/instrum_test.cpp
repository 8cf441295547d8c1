/*
 * Drives the instrument banks from slot assignment to release: a test names a patch in a slot,
 * marks the slot, has the marked ones loaded and then looks at the slot's pointer, the count of
 * opened files and the captured messages. The banks, the play mode and the settings are global, so
 * the fixture empties or restores them around the test body. Marking comes before loading, and an
 * instrument may be shared by several slots and the cache, which is why many checks compare
 * pointers rather than contents. Smaller tests cover program maps, alternate groups, SoundFont
 * hooks and special patches.
 */
#include "instruments/instrum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/patch_loader.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/gf1_writer.h"

using testing_support::CaptureCtl;
using testing_support::Gf1Patch;
using testing_support::looping_sample16;
using testing_support::write_bytes_file;
using testing_support::write_gf1;

namespace {

class ToneBanks : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    release_instrument_banks(instrument_banks);
    url_register_builtin_kinds();
    mode_.sample_rate = 44100;
    saved_mode_ = play_mode;
    play_mode = &mode_;
    // Must follow the assignment of play_mode, whose sample rate it works from.
    settle_output_format();
    // The process id and the test name keep the directories of test processes running side by side
    // apart.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("zt_instr_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    release_instrument_banks(instrument_banks);
    // mode_ dies with the fixture, so the global pointer must not be left aimed at it.
    play_mode = saved_mode_;
    reset_settings();
    settle_output_format();
    // With an error_code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes a one-sample patch of `frames` frames and returns its path.
  std::string patch_file(const std::string& base, int frames = 100) {
    Gf1Patch p;
    // The loop runs from frame 10 to 10 frames before the end, so frames must be above 20 for it
    // to hold anything. The default of 100 gives a loop of 10..90.
    p.samples.push_back(looping_sample16(frames, 10, frames - 10));
    const std::string path = (dir_ / base).string();
    EXPECT_TRUE(write_bytes_file(path, write_gf1(p)));
    return path;
  }
  static void assign(int is_drum, int bank, int slot, const std::string& name) {
    ToneBankElement& e = ensure_bank(instrument_banks, is_drum, bank)->slots[slot];
    // The slot's name is malloc memory, so a string literal or a std::string buffer must not be
    // stored there directly. Freeing the old name is harmless while it is still null.
    std::free(e.patch_name);
    e.patch_name = strdup(name.c_str());
    // The options go back to their unset values, so a test that wants a special one must set it
    // after calling assign().
    e.fixed_note = kNoFixedNote;
    e.pan = kNoPan;
    e.loop_handling = e.env_handling = e.tail_handling = HANDLING_DEFAULT;
    e.amp = kNoAmp;
  }
  static ToneBankElement& slot(int is_drum, int bank, int number) {
    // The bank is dereferenced without a check, so it must be bank 0 or one already made by
    // ensure_bank().
    return (is_drum ? instrument_banks.drumset : instrument_banks.tonebank)[bank]->slots[number];
  }
  static void mark(int is_drum, int bank, int number) { mark_slot_for_loading(instrument_banks, &slot(is_drum, bank, number)); }

  CaptureCtl capture_{VERB_DEBUG};
  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(ToneBanks, BankZeroAndDrumSetZeroExistFromTheStart) {
  EXPECT_NE(instrument_banks.tonebank[0], nullptr);
  EXPECT_NE(instrument_banks.drumset[0], nullptr);
  EXPECT_EQ(instrument_banks.tonebank[1], nullptr);
  ToneBank* b = ensure_bank(instrument_banks, 0, 8);
  ASSERT_NE(b, nullptr);
  // Asking again returns the existing bank; a fresh one here would lose the slots already filled.
  EXPECT_EQ(ensure_bank(instrument_banks, 0, 8), b);
  EXPECT_EQ(b->slots[5].patch_name, nullptr);
  // 128 is one past the last bank number. Both out-of-range numbers must give null rather than
  // index the array.
  EXPECT_EQ(ensure_bank(instrument_banks, 1, 128), nullptr);
  EXPECT_EQ(ensure_bank(instrument_banks, 1, -1), nullptr);
}

TEST_F(ToneBanks, LoadsOnlyTheMarkedSlots) {
  assign(0, 0, 1, patch_file("a.pat"));
  assign(0, 0, 2, patch_file("b.pat"));
  assign(0, 0, 3, patch_file("c.pat"));
  mark(0, 0, 2);
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0);
  EXPECT_EQ(instrument_banks.patch_files_opened, 1);
  EXPECT_EQ(slot(0, 0, 1).loaded_instrument, nullptr);
  ASSERT_NE(slot(0, 0, 2).loaded_instrument, nullptr);
  // A marked slot holds a non-null marker too, so the null check alone would pass for a slot that
  // was never loaded.
  EXPECT_FALSE(is_load_mark(slot(0, 0, 2).loaded_instrument));
  EXPECT_EQ(slot(0, 0, 3).loaded_instrument, nullptr);
}

TEST_F(ToneBanks, SharesOnePatchBetweenSlotsWithTheSameOptionsAndReadsItOnce) {
  const std::string piano = patch_file("piano.pat");
  assign(0, 0, 0, piano);
  assign(0, 0, 1, piano);
  assign(0, 0, 2, piano);
  // The amplification is part of what identifies a cached instrument, so this slot needs its own
  // copy although the file is the same.
  slot(0, 0, 2).amp = 120;
  for (int i = 0; i < 3; i++) mark(0, 0, i);
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0);
  EXPECT_EQ(slot(0, 0, 0).loaded_instrument, slot(0, 0, 1).loaded_instrument);
  EXPECT_NE(slot(0, 0, 0).loaded_instrument, slot(0, 0, 2).loaded_instrument);
  // Three marked slots need two reads: slot 1 reuses slot 0's instrument, and slot 2 differs in
  // its amplification.
  EXPECT_EQ(instrument_banks.patch_files_opened, 2);
  EXPECT_TRUE(capture_.contains(" * Cached"));
  // The option is a percentage: 120 / 100 = 1.2.
  EXPECT_DOUBLE_EQ(slot(0, 0, 2).loaded_instrument->sample_list[0].gain, 1.2);

  // The next song marks the same patch in another bank: no file is read.
  assign(0, 3, 7, piano);
  mark(0, 3, 7);
  mark(0, 0, 0);  // still loaded: the mark does not take
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0);
  // The count stays at 2 because the new slot's name and options match the entry cached for slot
  // 0.
  EXPECT_EQ(instrument_banks.patch_files_opened, 2);
  EXPECT_EQ(slot(0, 3, 7).loaded_instrument, slot(0, 0, 0).loaded_instrument);

  // After releasing (-U) the file is read again.
  release_instruments(instrument_banks);
  EXPECT_EQ(slot(0, 0, 0).loaded_instrument, nullptr);
  mark(0, 0, 0);
  load_marked_instruments(instrument_banks, nullptr);
  // The rise from 2 to 3 shows that the release emptied the cache as well as the slots; a
  // surviving entry would have been found without a read.
  EXPECT_EQ(instrument_banks.patch_files_opened, 3);
}

TEST_F(ToneBanks, FindsNamesThatShareACacheBucket) {
  // "ab" and "ba" have the same byte sum.
  Instrument* a = static_cast<Instrument*>(std::calloc(1, sizeof(Instrument)));
  // Both instruments are handed to the cache and not freed by the test, so they have to come from
  // calloc like real ones.
  Instrument* b = static_cast<Instrument*>(std::calloc(1, sizeof(Instrument)));
  cache_add(instrument_banks, a, "ab", -1, -1, -1, -1, -1, -1);
  cache_add(instrument_banks, b, "ba", -1, -1, -1, -1, -1, -1);
  EXPECT_EQ(cache_find(instrument_banks, "ab", -1, -1, -1, -1, -1, -1), a);
  EXPECT_EQ(cache_find(instrument_banks, "ba", -1, -1, -1, -1, -1, -1), b);
  // The options after the name run pan, amp, note, loop, env, tail. A differing amp alone must
  // make the lookup miss.
  EXPECT_EQ(cache_find(instrument_banks, "ab", -1, 100, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(cache_find(instrument_banks, "abc", -1, -1, -1, -1, -1, -1), nullptr);
}

TEST_F(ToneBanks, FallsBackToBankZeroAndSharesTheInstrument) {
  capture_.mode.verbosity = VERB_VERBOSE;
  ensure_bank(instrument_banks, 0, 8);
  assign(0, 0, 5, patch_file("five.pat"));
  mark(0, 8, 5);
  // The slot in bank 8 counts as one failure even though its substitute in bank 0 gets loaded in
  // the same call.
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 1);
  bool found = false;
  for (auto& m : capture_.messages)
    if (m.text == "No instrument mapped to tone bank 8, program 5" && m.kind == CMSG_WARNING && m.level == VERB_VERBOSE)
      found = true;
  EXPECT_TRUE(found) << capture_.all();
  Instrument* base = slot(0, 0, 5).loaded_instrument;
  ASSERT_NE(base, nullptr);
  EXPECT_FALSE(is_load_mark(base));
  // Loading leaves the asking slot empty; the get_instrument() call that follows stores the shared
  // pointer in it.
  EXPECT_EQ(slot(0, 8, 5).loaded_instrument, nullptr);
  EXPECT_EQ(get_instrument(instrument_banks, 0, 8, 5), base);
  EXPECT_EQ(slot(0, 8, 5).loaded_instrument, base);
  // An undefined bank is looked up in bank 0 directly.
  EXPECT_EQ(get_instrument(instrument_banks, 0, 9, 5), base);
  // Two slots now hold the same instrument, so the release must free it once and clear both.
  release_instruments(instrument_banks);
}

TEST_F(ToneBanks, ReportsSlotsThatStaySilent) {
  capture_.mode.verbosity = VERB_NORMAL;
  assign(0, 0, 3, (dir_ / "nothere").string());
  mark(0, 0, 3);
  mark(0, 0, 4);
  mark(1, 0, 40);
  // One slot names a file that doesn't exist and two have no name at all. These are in bank 0 and
  // drum set 0, so there is nothing further to fall back to.
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 3);
  EXPECT_TRUE(capture_.contains("Instrument `" + (dir_ / "nothere").string() + "' can't be found."));
  EXPECT_TRUE(capture_.contains("Couldn't load instrument " + (dir_ / "nothere").string() + " (tone bank 0, program 3)"));
  EXPECT_TRUE(capture_.contains("No instrument mapped to tone bank 0, program 4 - this instrument will not be heard"));
  EXPECT_TRUE(capture_.contains("No instrument mapped to drum set 0, program 40 - this instrument will not be heard"));
  EXPECT_EQ(slot(0, 0, 3).loaded_instrument, nullptr);
}

TEST_F(ToneBanks, AddsProgbaseToTheNumbersItShows) {
  instrument_banks.progbase = 1;
  ensure_bank(instrument_banks, 1, 2);
  mark(0, 0, 3);
  mark(1, 2, 40);
  capture_.mode.verbosity = VERB_VERBOSE;
  load_marked_instruments(instrument_banks, nullptr);
  // The base of 1 shifts the melodic program shown from 3 to 4.
  EXPECT_TRUE(capture_.contains("No instrument mapped to tone bank 0, program 4 - this"));
  // For drums the set number is shifted, 2 to 3, while the 40 stays as it is because it is a key
  // and not a program.
  EXPECT_TRUE(capture_.contains("No instrument mapped to drum set 3, program 40"));
}

TEST_F(ToneBanks, LoadsDrumSlotsAtTheirNoteWithoutLoopOrEnvelope) {
  assign(1, 0, 38, patch_file("snare.pat"));
  mark(1, 0, 38);
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0);
  EXPECT_TRUE(capture_.contains("Drumset 0 38(D): "));
  Instrument* ip = slot(1, 0, 38).loaded_instrument;
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample_list[0].fixed_note, 38);
  EXPECT_EQ(ip->sample_list[0].flags & (SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE), 0);
  // The cache key holds the options after the drum defaults are filled in: note 38, loop and
  // envelope stripped (1), tail unset (-1). Looking it up with the slot's raw defaults would miss.
  EXPECT_EQ(cache_find(instrument_banks, slot(1, 0, 38).patch_name, -1, -1, 38, 1, 1, -1), ip);
}

TEST_F(ToneBanks, PassesTheSlotOptionsToTheLoader) {
  assign(0, 0, 9, patch_file("opts.pat", 300));
  ToneBankElement& e = slot(0, 0, 9);
  // Zero is a real pan position and must not be taken for the unset value.
  e.pan = 0;
  e.amp = 50;
  e.fixed_note = 60;
  // A fixed note alone must not cost the sample its envelope when the slot asks to keep it.
  e.loop_handling = HANDLING_KEEP;
  e.env_handling = HANDLING_KEEP;
  e.tail_handling = HANDLING_STRIP;
  mark(0, 0, 9);
  load_marked_instruments(instrument_banks, nullptr);
  EXPECT_TRUE(capture_.contains("Tonebank 0 9: "));
  Instrument* ip = e.loaded_instrument;
  ASSERT_NE(ip, nullptr);
  const Sample& sp = ip->sample_list[0];
  EXPECT_EQ(sp.pan, 0);
  EXPECT_DOUBLE_EQ(sp.gain, 0.5);
  EXPECT_EQ(sp.fixed_note, 60);
  EXPECT_NE(sp.flags & SAMPLE_ENVELOPE, 0);
  // The patch has 300 frames and loops over 10..290, so stripping the tail leaves 290 frames.
  EXPECT_EQ(sp.length, 290 << 12);
}

TEST_F(ToneBanks, StopsLoadingOnAUserCommandAndClearsTheMarks) {
  assign(0, 0, 1, patch_file("one.pat"));
  assign(0, 0, 2, patch_file("two.pat"));
  mark(0, 0, 1);
  mark(0, 0, 2);
  // The command is queued before loading starts. It must be seen before the first patch is opened,
  // which the zero file count below confirms.
  capture_.commands.push_back({CMD_NEXT, 0});
  int progress = CMD_NONE;
  load_marked_instruments(instrument_banks, &progress);
  EXPECT_EQ(progress, CMD_NEXT);
  EXPECT_EQ(instrument_banks.patch_files_opened, 0);
  // The stopped load leaves its marks behind. Clearing them turns the slots back to null, so that
  // no later code takes a mark for an instrument.
  clear_load_marks(instrument_banks);
  EXPECT_EQ(slot(0, 0, 1).loaded_instrument, nullptr);
  EXPECT_EQ(slot(0, 0, 2).loaded_instrument, nullptr);

  // Other commands do not stop it; without progress nothing is polled.
  mark(0, 0, 1);
  capture_.commands.push_back({CMD_CHANGE_VOLUME, 5});
  progress = CMD_NONE;
  EXPECT_EQ(load_marked_instruments(instrument_banks, &progress), 0);
  // A command that doesn't end the song is not reported through progress, so the caller carries on
  // as if nothing had come in.
  EXPECT_EQ(progress, CMD_NONE);
  EXPECT_NE(slot(0, 0, 1).loaded_instrument, nullptr);
}

// Stands in for the engine's own polling; its nonzero result has to arrive unchanged in progress.
int quit_poll() { return 1; }

TEST_F(ToneBanks, PollsThroughTheEngineHookWhenOneIsSet) {
  instrument_banks.instrument_poll_hook = quit_poll;
  assign(0, 0, 1, patch_file("one.pat"));
  mark(0, 0, 1);
  int progress = CMD_NONE;
  load_marked_instruments(instrument_banks, &progress);
  EXPECT_EQ(progress, 1);
}

TEST_F(ToneBanks, LoadsAMarkedSlotAtNoteOn) {
  assign(0, 0, 7, patch_file("seven.pat"));
  mark(0, 0, 7);
  // No load_marked_instruments() call comes first: finding the mark, get_instrument() loads the
  // patch itself and replaces the mark.
  Instrument* ip = get_instrument(instrument_banks, 0, 0, 7);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(slot(0, 0, 7).loaded_instrument, ip);
  EXPECT_EQ(get_instrument(instrument_banks, 0, 0, 8), nullptr);
  // Programs end at 127, so 128 must give null instead of reading past the slots.
  EXPECT_EQ(get_instrument(instrument_banks, 0, 0, 128), nullptr);
}

TEST_F(ToneBanks, KeepsTheDefaultInstrumentThroughARelease) {
  const std::string name = patch_file("default.pat");
  EXPECT_EQ(load_default_instrument(instrument_banks, (dir_ / "missing").string().c_str()), -1);
  EXPECT_EQ(instrument_banks.default_instrument, nullptr);
  // A failed load must leave the programs alone; they change to -1 only once a default instrument
  // is really there.
  EXPECT_EQ(default_program[3], 0);
  ASSERT_EQ(load_default_instrument(instrument_banks, name.c_str()), 0);
  Instrument* d = instrument_banks.default_instrument;
  ASSERT_NE(d, nullptr);
  for (int p : default_program) EXPECT_EQ(p, -1);
  release_instruments(instrument_banks);
  EXPECT_EQ(instrument_banks.default_instrument, d);
  // The default is cached with loop, envelope and tail handling 0, unlike the -1 of an ordinary
  // melodic slot, so the lookup has to use the same values.
  EXPECT_EQ(cache_find(instrument_banks, name.c_str(), -1, -1, -1, 0, 0, 0), d);
  // Reading through d after the release shows that the instrument itself survived, not just the
  // pointer to it.
  EXPECT_EQ(d->sample_list[0].length, 100 << 12);

  // A different default replaces it and leaves the cache.
  const std::string other = patch_file("other.pat", 60);
  ASSERT_EQ(load_default_instrument(instrument_banks, other.c_str()), 0);
  EXPECT_EQ(cache_find(instrument_banks, name.c_str(), -1, -1, -1, 0, 0, 0), nullptr);
  EXPECT_EQ(instrument_banks.default_instrument->sample_list[0].length, 60 << 12);
}

TEST_F(ToneBanks, FindsThePatchWithThePatExtensionAdded) {
  const std::string path = patch_file("horn.pat");
  // Cuts the four characters of ".pat", so no file exists under the exact name that is asked for.
  const std::string bare = path.substr(0, path.size() - 4);
  Instrument* ip = load_patch(instrument_banks, bare.c_str(), -1, -1, -1, -1, -1, -1, nullptr);
  ASSERT_NE(ip, nullptr);
  EXPECT_TRUE(capture_.contains("Loading instrument " + bare));
  EXPECT_EQ(load_patch(instrument_banks, nullptr, -1, -1, -1, -1, -1, -1, nullptr), nullptr);
}

TEST_F(ToneBanks, RefusesABadPatchFileWithoutEndingTheProgram) {
  Gf1Patch p;
  p.samples.push_back(looping_sample16(100, 10, 90));
  // The header claims 2^30 bytes while 100 frames of 16-bit data supply 200. The length must be
  // refused before it is used for an allocation or a copy.
  p.samples[0].declared_length = 1u << 30;
  const std::string path = (dir_ / "bad.pat").string();
  ASSERT_TRUE(write_bytes_file(path, write_gf1(p)));
  assign(0, 0, 1, path);
  assign(0, 0, 2, patch_file("good.pat"));
  mark(0, 0, 1);
  mark(0, 0, 2);
  // Only the bad slot counts as failed, and the loader goes on to the good one after it.
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 1);
  EXPECT_TRUE(capture_.contains("Too small this patch length: 200 < 1073741824"));
  EXPECT_EQ(slot(0, 0, 1).loaded_instrument, nullptr);
  EXPECT_NE(slot(0, 0, 2).loaded_instrument, nullptr);
}

TEST_F(ToneBanks, MapsBanksAndProgramsThroughTheInstrumentMaps) {
  // The arguments are map, source bank and program, then target bank and program: bank 8 program 4
  // becomes bank 3 program 17.
  set_map_entry(instrument_banks, SC55_TONE_MAP, 8, 4, 3, 17);
  set_map_entry(instrument_banks, SC55_TONE_MAP, 0, 6, 5, 9);
  // An answer of 0 means the numbers were left alone, 1 that the bank's own table was used, and 2
  // that the bank has none and bank 0 was tried instead. With 2 the numbers may still be
  // unchanged, when bank 0 has no table either. An entry never set in an existing table reads as
  // bank 0, program 0.
  struct Case {
    int map, bank, program;
    int answer, to_bank, to_program;
  } cases[] = {
      {-1, 8, 4, 0, 8, 4},             // no map
      {SC55_TONE_MAP, 8, 4, 1, 3, 17},  // own table
      {SC55_TONE_MAP, 8, 3, 1, 0, 0},   // own table, entry never set
      {SC55_TONE_MAP, 0, 6, 1, 5, 9},   // bank 0's table is its own
      {SC55_TONE_MAP, 2, 6, 2, 5, 9},   // no table: through bank 0's
      {SC88_TONE_MAP, 2, 6, 2, 2, 6},   // no table anywhere
      {SC88_TONE_MAP, 0, 6, 0, 0, 6},
  };
  for (const Case& c : cases) {
    // map_instrument() rewrites bank and program in place, so it works on copies and the case
    // keeps its input for the failure text.
    int bank = c.bank, program = c.program;
    EXPECT_EQ(map_instrument(instrument_banks, c.map, &bank, &program), c.answer) << c.map << " " << c.bank << " " << c.program;
    EXPECT_EQ(bank, c.to_bank);
    EXPECT_EQ(program, c.to_program);
  }
}

TEST_F(ToneBanks, ParsesAlternateAssignmentGroups) {
  // A range without an end runs to 127, so "42-" covers 42..127.
  const char* words[] = {"35", "36-38", "42-"};
  AltGroup* list = parse_alt_groups(nullptr, 3, words);
  ASSERT_NE(list, nullptr);
  for (int n = 0; n < 128; n++) {
    const bool in = n == 35 || (n >= 36 && n <= 38) || n >= 42;
    EXPECT_EQ(alt_group_has(list, n), in) << n;
  }
  // A range without a start begins at 0, giving 0..5, and one written backwards is turned round,
  // giving 7..9.
  const char* low[] = {"-5", "9-7"};
  list = parse_alt_groups(list, 2, low);
  EXPECT_TRUE(alt_group_has(list, 0));
  EXPECT_TRUE(alt_group_has(list, 5));
  EXPECT_TRUE(alt_group_has(list, 8));
  EXPECT_FALSE(alt_group_has(list, 6));
  // The newest group goes to the front of the list, so the group from the first call is now the
  // second node.
  EXPECT_EQ(find_alt_group(list, 36), list->next);
  EXPECT_EQ(find_alt_group(list, 7), list);
  EXPECT_EQ(find_alt_group(list, 20), nullptr);
  const char* clear[] = {"clear"};
  // "clear" frees the list it is given, so the old pointer must not be used afterwards.
  EXPECT_EQ(parse_alt_groups(list, 1, clear), nullptr);
  const char* clear_then[] = {"clear", "200", "10"};
  // The 200 lies outside the notes and is dropped. It is not pulled down to 127, as the check on
  // that note shows; only the 10 remains.
  list = parse_alt_groups(parse_alt_groups(nullptr, 3, words), 3, clear_then);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_TRUE(alt_group_has(list, 10));
  EXPECT_FALSE(alt_group_has(list, 127));
  free_alt_groups(list);
}

// The hook is a plain function without a context argument, so it leaves its results in these
// globals for the test to read.
Instrument* made_by_font = nullptr;
int font_order_asked[2];
Instrument* fake_font(InstrumentBanks&, int order, int bank, int preset, int key) {
  font_order_asked[order]++;
  // Drum sets reach the hook as bank 128, with the set number as the preset and the note as the
  // key. Only the second round, order 1, for set 0 gets an answer.
  if (order == 1 && bank == 128 && preset == 0 && key == 36) {
    auto* ip = static_cast<Instrument*>(std::calloc(1, sizeof(Instrument)));
    ip->kind = INSTRUMENT_SOUNDFONT;
    made_by_font = ip;
    return ip;
  }
  return nullptr;
}

TEST_F(ToneBanks, AsksTheSoundFontsBeforeAndAfterThePatchAndFreesTheirInstrumentsOnce) {
  instrument_banks.soundfont_instrument_hook = fake_font;
  // The counters outlive a test, so they are zeroed before use.
  font_order_asked[0] = font_order_asked[1] = 0;
  ensure_bank(instrument_banks, 1, 4);
  mark(1, 4, 36);
  load_marked_instruments(instrument_banks, nullptr);
  // Drum set 4 has no answer; drum set 0 (marked by the fallback) gets the font's.
  EXPECT_EQ(font_order_asked[0], 2);
  // Set 4 is asked in both rounds without success and then set 0 in both rounds, which makes two
  // calls for each order.
  EXPECT_EQ(font_order_asked[1], 2);
  ASSERT_NE(made_by_font, nullptr);
  EXPECT_EQ(slot(1, 0, 36).loaded_instrument, made_by_font);
  // Set 4's slot takes over set 0's pointer here, so the release below meets the same instrument
  // twice.
  EXPECT_EQ(get_instrument(instrument_banks, 1, 4, 36), made_by_font);
  release_instruments(instrument_banks);  // shared by two slots, freed once (the sanitizer build checks)
  EXPECT_EQ(slot(1, 4, 36).loaded_instrument, nullptr);
}

TEST_F(ToneBanks, ReleasesSpecialPatches) {
  SpecialPatch* sp = alloc_special_patch(instrument_banks, 3);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->kind, INSTRUMENT_SPECIAL);
  EXPECT_EQ(sp->sample_count, 1);
  // The label and the sample data are heap memory handed to the patch, which has to free them on
  // release. Setting owns_pcm is what passes on the data.
  sp->label = strdup("lead");
  sp->sample_list[0].pcm = static_cast<int16_t*>(std::calloc(10, sizeof(int16_t)));
  sp->sample_list[0].owns_pcm = 1;
  EXPECT_EQ(instrument_banks.special_patch[3], sp);
  Instrument* as_instrument = instrument_banks.special_patch[3];
  EXPECT_EQ(as_instrument->sample_count, 1);
  alloc_special_patch(instrument_banks, 4);
  // A number releases that one patch, as the check on patch 4 shows; -1 further down releases
  // whatever is left.
  release_special_patches(instrument_banks, 3);
  EXPECT_EQ(instrument_banks.special_patch[3], nullptr);
  EXPECT_NE(instrument_banks.special_patch[4], nullptr);
  release_special_patches(instrument_banks, -1);
  EXPECT_EQ(instrument_banks.special_patch[4], nullptr);
  // 256 is out of range and must give null instead of writing past the table.
  EXPECT_EQ(alloc_special_patch(instrument_banks, 256), nullptr);
}

}  // namespace
