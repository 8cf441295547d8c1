// The live synthesizer's interface (-il, or --live): messages to standard
// error from the main thread only (the render and input threads print
// nothing), a line with voices, CPU load and xruns, the key p for Panic (all
// sound off) and q to quit; SIGUSR1 is Panic too; Ctrl-C, SIGTERM and SIGHUP stop.
#pragma once

#include "ctl/control_mode.h"

extern ControlMode live_control_mode;
// The signal that stopped the live synthesizer, 0 when none did.
int live_interrupt_signal();
