// Routes every message the loop has read to the handler of its code family.
#pragma once

#include "server/message.h"

void process_message(Message& msg);
