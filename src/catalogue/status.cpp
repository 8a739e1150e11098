#include "catalogue/status.h"

// Track status and links are not handled yet: the requests are dropped.
int status_modify(Message&) { return 0; }
