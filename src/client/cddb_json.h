// A CD database match as both JSON-speaking clients (mevractl --json and the
// web gateway's API) show it, so that scripts see one shape from either.
#pragma once

#include <nlohmann/json.hpp>

#include "client/cddb_entry.h"

inline nlohmann::json match_json(int n, const CddbEntry& m)
{
    nlohmann::json j = {{"match", n}, {"found", m.found}};
    if (!m.found) return j;
    j["category"] = m.category;
    j["source"] = m.source;
    if (!m.release.empty()) j["release"] = m.release;
    j["year"] = m.year;
    j["artist"] = m.artist;
    j["title"] = m.title;
    j["track_titles"] = m.track_titles;
    return j;
}
