// Linked into every fuzz and replay program.

// Leaks the engine does not give back on its own yet, so that each fresh
// engine's would not stop every run: the resampler's sinc weights are built
// once per engine and kept for its life, out of reach of any teardown.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:sinc_table\n"; }
