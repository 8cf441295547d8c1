#include "core/drivers.h"

PlayMode* play_mode = nullptr;
WrdTracer* wrdt = nullptr;
