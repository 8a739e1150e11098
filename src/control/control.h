// The control process above its subsystems: the start-up steps that fill
// their tables, and the hooks through which the service loop reaches them.
#pragma once

#include "server/service.h"

// After the ground of start-up: the CD drive, the catalogue, the initial
// state of the DJ, and the queue.
void start_control();

extern const LoopHooks control_hooks;
