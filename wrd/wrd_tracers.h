// The WRD tracers, chosen by -W letter: "w" draws on our in-memory text
// console, "t" writes escape sequences to standard output, "d" reports each
// event as a message, "-" does nothing.
// Call order: open once; per song apply (code 60 at load time, then the
// played events) and update at each beat step, then end; close at exit.
// thread: open/close on the core (or main) thread, the rest on the song
// thread; no locks.
#pragma once

#include <cstdio>

#include "core/drivers.h"
#include "wrd/wrd_screen.h"

ZT_PER_ENGINE extern WrdTracer* wrdt_list[];
WrdTracer* find_wrd_tracer(char letter);
ZT_PER_ENGINE extern WrdTracer null_wrd_tracer;
ZT_PER_ENGINE extern WrdTracer console_wrd_tracer;
ZT_PER_ENGINE extern WrdTracer tty_wrd_tracer;
ZT_PER_ENGINE extern WrdTracer dumb_wrd_tracer;

// The screen the "w" tracer draws on (the GUI's WRD window shows it).
WrdScreen& wrd_console_screen();
// Where "t" and "d" write (standard output when null); tests redirect it.
ZT_PER_ENGINE extern std::FILE* wrd_output;
