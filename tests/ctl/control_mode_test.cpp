#include "ctl/control_mode.h"

#include <gtest/gtest.h>

#include "tests/support/capture_ctl.h"

using testing_support::CaptureCtl;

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
  cmsg(CMSG_ERROR, VERB_DEBUG_SILLY, "bad %d", 7);
  ASSERT_EQ(cap.messages.size(), 2u);
  EXPECT_EQ(cap.messages[0].text, "MIDI file: a.mid");
  EXPECT_EQ(cap.messages[1].text, "bad 7");
  EXPECT_EQ(cap.messages[1].kind, CMSG_ERROR);
}

TEST(ControlModeTable, FindsRegisteredInterfacesByLetter) {
  static ControlMode a{}, b{};
  a.id_character = 'x';
  b.id_character = 'y';
  add_control_mode(&a);
  add_control_mode(&b);
  add_control_mode(&a);  // twice is once
  EXPECT_EQ(find_control_mode('x'), &a);
  EXPECT_EQ(find_control_mode('y'), &b);
  EXPECT_EQ(find_control_mode('?'), nullptr);
  int n = 0;
  for (int i = 0; ctl_list[i]; i++) n += ctl_list[i] == &a;
  EXPECT_EQ(n, 1);
}

TEST(StopSet, HoldsNextPreviousAndStop) {
  for (int code = -1; code < 20; code++)
    EXPECT_EQ(is_stop_code(code), code == CMD_NEXT || code == CMD_PREVIOUS || code == CMD_STOP) << code;
}
