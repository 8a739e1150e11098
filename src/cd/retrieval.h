// The retrieval queue: which wanted track is ripped next from which disc.
#pragma once

// Chooses the next track to rip, from album a (65534 = any): its album
// number, or 65534 when nothing is chosen or a rip is already running.
int check_retrieves(int a);
