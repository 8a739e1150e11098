// The folders of a library tree that become albums: every folder holding
// audio files is one, and a folder of disc folders ("CD1", "Disc 2", ...)
// is one with its discs' files.  Files and folders are taken in natural
// order ("2" before "10"), so the same tree always gives the same albums in
// the same order.
#pragma once

#include <string>
#include <vector>

struct FolderFile {
    std::string path;
    int folder_disc = 0;  // the number of the disc folder it lies in, 0 for none
};

struct AlbumFolder {
    std::string dir;    // the folder the album is named after
    std::string label;  // dir relative to the tree's top ("." for the top itself)
    std::vector<FolderFile> files;  // by disc folder, then by name
};

// The disc number a folder's name gives ("CD1", "cd 2", "Disc 02",
// "Disk 3 - Live"), or 0 when it names no disc.
int disc_folder_number(const std::string& name);

// Whether a file's name says it holds audio (by its extension, in any case).
bool audio_file_name(const std::string& name);

// Orders names as people number them: "2 x" before "10 x".
bool natural_less(const std::string& a, const std::string& b);

// The albums under top, in order.  Hidden files and folders are left out;
// a folder reached twice through links is read once.  Folders that cannot
// be read are put into unreadable.
std::vector<AlbumFolder> scan_library(const std::string& top, std::vector<std::string>& unreadable);
