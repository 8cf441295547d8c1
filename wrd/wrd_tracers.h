// The WRD tracer list. Placeholder until the WRD issue: only "No WRD trace".
#pragma once

#include "core/drivers.h"

extern WrdTracer* wrdt_list[];
WrdTracer* find_wrd_tracer(char letter);
extern WrdTracer null_wrd_tracer;
