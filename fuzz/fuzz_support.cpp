// Linked into every fuzz and replay program.

// Leaks the engine does not give back on its own, so that each fresh
// engine's would not stop every run: none today (the sinc table, once kept
// per engine, is one table for the process).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return ""; }
