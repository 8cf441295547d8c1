// The command-line player's interface: messages to standard error, a one-line
// progress display, and single-key commands when standard input is a terminal.
#pragma once

#include "ctl/control_mode.h"

extern ControlMode tty_control_mode;

// Frames per second used to turn seek keys into positions.
void tty_set_rate(int rate);
// A quit key was pressed: the program stops after the current song.
bool tty_quit_requested();
// The signal (SIGINT, SIGTERM, SIGHUP) that stopped playing, 0 when none did.
int tty_interrupt_signal();
