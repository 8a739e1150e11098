// Aligned text tables: one record per line so that grep and cut work, the
// column names on top only when a person is reading.
#pragma once

#include <string>
#include <vector>

class Table {
public:
    // Columns by name; a name starting with '>' is aligned to the right.
    explicit Table(std::vector<std::string> columns);
    void add(std::vector<std::string> row);
    bool empty() const { return rows_.empty(); }
    // Prints to standard output, with the column names when header is true.
    void print(bool header) const;

private:
    std::vector<std::string> names_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

// Display width of UTF-8 text: one column per character.
size_t text_width(const std::string& s);
// "0012/03", the way tracks are named on the command line and in lists.
std::string track_number(int album, int track);
std::string album_number(int album);
