// Album covers for the page: the cover file of an album when there is one,
// else a neutral placeholder (a disc in the drive, album 0, never has one).
// Both go out with caching headers and an ETag, so a page that shows the
// same cover in many places fetches it once.
#pragma once

#include <string>

#include "web/http.h"

// The cover of album in dir: NNNN.jpg, NNNN.png or NNNN.webp (the album
// number in four digits); "" when there is none or dir is "".
std::string art_file(const std::string& dir, int album);

// Answers GET /api/art/N.
void serve_art(const std::string& dir, int album, const httplib::Request& req, httplib::Response& res);
