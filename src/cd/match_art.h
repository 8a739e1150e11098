// The cover of a match that became an album: the front cover the lookup
// kept beside the match is written as the album's art, Data/Art/AAAA (the
// album number in four digits; JPEG or PNG, told by its first bytes).
#pragma once

// True when match's cover was there and is now album_no's art.  Kept apart
// so that the art's announcement can follow it.
bool keep_match_art(int match, int album_no);

// "Data/Art/AAAA" for album_no into out.
void album_art_name(int album_no, char* out, unsigned long size);
