/*
 * Gives the engine's one record its storage, constant-initialised before other code runs.
 */
#include "synth/synth_engine.h"

ZT_PER_ENGINE constinit SynthEngine synth_engine;
