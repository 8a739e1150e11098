/*
 * Collects rows of text cells and prints them as aligned columns two spaces apart. The constructor
 * fixes the number of columns, add fits each row to it, and print measures all rows before writing
 * the first, so rows must be added before it is called.
 */
#include "mevractl/table.h"

#include <cstdio>
#include <iostream>

Table::Table(std::vector<std::string> columns)
{
    for (auto& c : columns) {
        bool right = !c.empty() && c[0] == '>';
        right_.push_back(right);
        names_.push_back(right ? c.substr(1) : c);
    }
}

void Table::add(std::vector<std::string> row)
{
    // Short rows gain empty cells and surplus cells are dropped, which keeps print's indexing by
    // column within bounds.
    row.resize(names_.size());
    rows_.push_back(std::move(row));
}

size_t text_width(const std::string& s)
{
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
    // counts as 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void Table::print(bool header) const
{
    std::vector<size_t> width(names_.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], text_width(row[i]));
    };
    // Hidden column names do not widen the columns.
    if (header) measure(names_);
    for (const auto& r : rows_) measure(r);
    auto line = [&](const std::vector<std::string>& row) {
        std::string out;
        for (size_t i = 0; i < row.size(); ++i) {
            size_t pad = width[i] - text_width(row[i]);
            bool last = i + 1 == row.size();
            if (right_[i]) out.append(pad, ' ');
            out += row[i];
            // The last column gets no padding on its right, so lines do not end in blanks.
            if (!right_[i] && !last) out.append(pad, ' ');
            if (!last) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::cout << out << "\n";
    };
    if (header) line(names_);
    for (const auto& r : rows_) line(r);
}

std::string track_number(int album, int track)
{
    char out[32];
    snprintf(out, sizeof out, "%04d/%02d", album, track);
    return out;
}

std::string album_number(int album)
{
    char out[16];
    snprintf(out, sizeof out, "%04d", album);
    return out;
}
