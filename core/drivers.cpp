/*
 * Defines the current output mode and WRD tracer, both initially null.
 */
#include "core/drivers.h"

ZT_PER_ENGINE PlayMode* play_mode = nullptr;
ZT_PER_ENGINE WrdTracer* wrdt = nullptr;
