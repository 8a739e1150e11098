/*
 * Adds a fake client once the base directory is set up, and builds album files as three-line
 * entries. Entry 0 is the header, so album_text(2) gives nine lines, and the online value goes
 * into track entries alone.
 */
#include "catalogue_fixture.h"

#include <string>

namespace mevra_test {

void CatalogueDir::SetUp()
{
    WorkDir::SetUp();
    peer_ = add_client();
    ASSERT_GE(peer_, 0);
}

std::string entry_lines(const std::string& artist, const std::string& title,
                        const std::string& third)
{
    return artist + "\n" + title + "\n" + third + "\n";
}

std::string album_text(int tracks, int online)
{
    std::string text = entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0");
    for (int t = 1; t <= tracks; ++t)
        text += entry_lines("Some Artist", "Song " + std::to_string(t),
                            "03:58 - 00000000 " + std::to_string(online) + " 00000000 0");
    return text;
}

}  // namespace mevra_test
