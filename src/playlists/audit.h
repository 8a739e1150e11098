// Cleaning every playlist after an album has left the catalogue.
#pragma once

// Drops the entries of album_no, and entries written while their catalogue
// slot was empty, from every file in PlayLists; rewrites the rest with the
// catalogue's present texts.
void audit_playlists(int album_no);
