// The page's own files and nothing else: a URL path names a file of the page
// folder only through plain names (letters, digits, '.', '-', '_'; no part
// beginning with '.'), and the file found must still lie inside the folder
// once links are followed.
#pragma once

#include <string>

// The file for url_path ("/" is index.html) and its content type; false when
// the path names nothing the page may serve.
bool page_file(const std::string& page_dir, const std::string& url_path, std::string& file,
               std::string& content_type);

// The page folder: "web" beside the running binary, else share/mevra/web
// beside its bin folder, where the package puts it.
std::string default_page_dir();
