// Keys from a terminal on standard input, read one at a time without echo,
// and the signals that stop a run: shared by the terminal and live
// interfaces of the command-line player.
#pragma once

// Puts standard input in key mode when it is a terminal that songs do not
// come from (restored at exit and on a stop signal), and installs the stop
// handlers for SIGINT, SIGTERM and SIGHUP: the first one is recorded for the
// interface to act on, a second one ends the program at once.
void terminal_keys_open(bool using_stdin);
// True while standard input is in key mode.
bool terminal_keys_on();
// Back to the terminal's own mode.
void terminal_keys_restore();
// The stop signal received, or 0.
int terminal_stop_signal();
