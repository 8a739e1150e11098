// cpp-httplib, without what its resolver headers leave behind: they define
// DELETE as a macro, which would rename the server's own DELETE code.
#pragma once

#include <httplib.h>
#undef DELETE
