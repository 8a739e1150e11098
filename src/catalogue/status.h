// Track status and track links: the requests 80..95 of clients.
#pragma once

#include "server/message.h"

// Codes 80..95: marks a track unplayable, offline, shortlisted, normal or
// excluded from random choice, and links tracks into chains.  1 after the
// status codes, 0 after LINK_QUERY.
int status_modify(Message& msg);
