// What the disc in the drive is: the disc a waiting retrieval needs, an
// album of the catalogue, or a disc the catalogue does not know, looked up
// in the CD database.  The answer goes to the console client, or to every
// client as CD WAITING, which one of them answers.
#pragma once

#include "server/message.h"

// After CD_READY has loaded album 0.  A disc not in the catalogue is
// reported when its lookup ends (lookup.h).
void identify_cd();

// The report of the disc as cd_info now has it: to the console client, or
// as CD WAITING to every client.
void report_identification();

// CD WAITING (187) from a client: the album it recognises (p2), or p2 0 and
// a value of its own in p3.  With p2 an album just made from match n of the
// lookup, p3 n gives the album that match's cover.
void cd_waiting_answer(Message& msg);
