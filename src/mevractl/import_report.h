// What an import tells at its end: the albums made (or, for a dry run,
// those that would be), passed over and not made, and the files skipped and
// why; as text or as one JSON document.
#pragma once

#include <string>
#include <vector>

#include "mevractl/album_plan.h"
#include "mevractl/context.h"

// A file or folder left out, and why.
struct Skipped {
    std::string what, why;
};

struct Outcome {
    json made = json::array();         // the albums made, as album_json shows them
    json passed_over = json::array();  // folder, artist, title, and album or same_as
    json not_made = json::array();     // folder and reason
    std::vector<Skipped> skipped;
};

// A planned album with its tracks and their files, as --dry-run lists it.
json planned_json(const PlannedAlbum& album);

// The albums a dry run would make, with their tracks and files.
void print_plan(const std::vector<const PlannedAlbum*>& make);

void print_summary(Context& ctx, const Outcome& outcome, bool dry_run);
