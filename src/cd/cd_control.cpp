#include "cd/cd_control.h"

#include "dj/dj_control.h"

// The CD functions come with the CD supervisor and the ripper; until then a
// configured drive is not used and the CD messages change nothing.
void start_cd() {}

void cd_on_go() {}

void cd_control(Message& msg) { dj_common_end(msg, false); }

void cd_waiting_answer(Message&) {}

bool cd_child_ended(int) { return false; }

void kill_cd_children() {}
