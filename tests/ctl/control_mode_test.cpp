/*
 * Checks how messages and commands pass through interface records. A message is filtered by kind,
 * level and the record's verbosity, and cmsg sends it to the current record. Calling a record's
 * own function pointers must reach that record's state, even when another of the same kind is
 * current.
 */
#include "ctl/control_mode.h"

#include <gtest/gtest.h>

#include "tests/support/capture_ctl.h"

using testing_support::CaptureCtl;

// Info, warnings and texts pass while their level is no higher than the verbosity: info at level 1
// passes at verbosity 1, level 2 does not. Errors and fatal messages pass even at verbosity -5.
TEST(VerbosityTest, FiltersInfoWarningAndTextButNeverErrors) {
  struct Case {
    int verbosity, kind, level;
    bool shown;
  } cases[] = {
      {1, CMSG_INFO, 1, true},    {1, CMSG_INFO, 2, false},   {1, CMSG_WARNING, 0, true},
      {1, CMSG_TEXT, 2, false},   {1, CMSG_ERROR, 4, true},   {-5, CMSG_FATAL, 4, true},
      {-1, CMSG_INFO, 0, false},  {3, CMSG_INFO, 3, true},    {0, CMSG_WARNING, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_passes(c.verbosity, c.kind, c.level), c.shown)
        << "verbosity " << c.verbosity << " kind " << c.kind << " level " << c.level;
}

TEST(ControlMessages, GoThroughTheCurrentInterfaceWithTheTestApplied) {
  CaptureCtl cap(1);
  cmsg(CMSG_INFO, VERB_VERBOSE, "MIDI file: %s", "a.mid");
  cmsg(CMSG_INFO, VERB_NOISY, "%d supported events", 3);
  // Far above the verbosity of 1, yet it arrives because it is an error; the noisy info line
  // before it is dropped.
  cmsg(CMSG_ERROR, VERB_DEBUG_SILLY, "bad %d", 7);
  ASSERT_EQ(cap.messages.size(), 2u);
  EXPECT_EQ(cap.messages[0].text, "MIDI file: a.mid");
  EXPECT_EQ(cap.messages[1].text, "bad 7");
  EXPECT_EQ(cap.messages[1].kind, CMSG_ERROR);
}

TEST(ControlModeTable, FindsRegisteredInterfacesByLetter) {
  // Static because the table keeps the pointers after the test has returned.
  static ControlMode a{}, b{};
  a.id_character = 'x';
  b.id_character = 'y';
  add_control_mode(&a);
  add_control_mode(&b);
  add_control_mode(&a);  // twice is once
  EXPECT_EQ(find_control_mode('x'), &a);
  EXPECT_EQ(find_control_mode('y'), &b);
  EXPECT_EQ(find_control_mode('?'), nullptr);
  // The list ends with a null entry; walking it shows that the repeated registration added no
  // second entry.
  int n = 0;
  for (int i = 0; ctl_list[i]; i++) n += ctl_list[i] == &a;
  EXPECT_EQ(n, 1);
}

TEST(StopSet, HoldsNextPreviousAndStop) {
  for (int code = -1; code < 20; code++)
    EXPECT_EQ(is_stop_code(code), code == CMD_NEXT || code == CMD_PREVIOUS || code == CMD_STOP) << code;
}

// Two records of one interface kind: each operation reaches the state of the
// record it is called through, and cmsg only the current one.
TEST(ControlModeRecords, TwoOfOneKindKeepTheirOwnStateAndVerbosity) {
  CaptureCtl outer(0);
  CaptureCtl inner(3);
  // The record constructed last is the current one.
  ASSERT_EQ(ctl, &inner.mode);
  cmsg(CMSG_INFO, VERB_DEBUG, "to the current one");
  outer.mode.message(&outer.mode, CMSG_INFO, VERB_NORMAL, "to the outer %d", 1);
  outer.mode.message(&outer.mode, CMSG_INFO, VERB_VERBOSE, "over the outer's verbosity");
  inner.mode.message(&inner.mode, CMSG_INFO, VERB_NOISY, "to the inner %d", 2);
  // Queued on the outer record only, so the inner one must report no command and the outer one
  // must deliver the jump with its value 7.
  outer.commands.push_back({CMD_JUMP, 7});
  int32_t value = 0;
  EXPECT_EQ(inner.mode.read_command(&inner.mode, &value), CMD_NONE);
  EXPECT_EQ(outer.mode.read_command(&outer.mode, &value), CMD_JUMP);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(outer.messages.size(), 1u);
  EXPECT_EQ(outer.messages[0].text, "to the outer 1");
  ASSERT_EQ(inner.messages.size(), 2u);
  EXPECT_EQ(inner.messages[0].text, "to the current one");
  EXPECT_EQ(inner.messages[1].text, "to the inner 2");
}

// The null interface reads the verbosity of the record it is called through.
TEST(ControlModeRecords, ACopyOfTheNullInterfaceHasItsOwnVerbosity) {
  ControlMode quiet = null_control_mode;
  // At -1 a normal info message is dropped, while the error below still reaches stderr.
  quiet.verbosity = -1;
  testing::internal::CaptureStderr();
  quiet.message(&quiet, CMSG_INFO, VERB_NORMAL, "hidden");
  quiet.message(&quiet, CMSG_ERROR, VERB_NORMAL, "shown %s", "anyway");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown anyway\n");
}
