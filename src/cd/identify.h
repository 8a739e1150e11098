// What the disc in the drive is: the disc a waiting retrieval needs, an
// album of the catalogue, or a disc the catalogue does not know, looked up
// in the CD database.  The answer goes to the console client, or to every
// client as CD WAITING, which one of them answers.
#pragma once

#include "server/message.h"

// After CD_READY has loaded album 0.
void identify_cd();

// CD WAITING (187) from a client: the album it recognises (p2), or p2 0 and
// a value of its own in p3.
void cd_waiting_answer(Message& msg);
