// Files the menu may read through the text and binary file requests: regular files under the data
// folders (traces and reports under /data, the web folder /home/www, the capture files of the
// virtual lines under /home/vl_id__NN), named by a plain absolute path without "." or ".."
// components and without symbolic links on the way.
#pragma once

#include <cstddef>

// Checks the path field of a request (at most field_size bytes, NUL-terminated inside) and opens the
// file for reading. Returns the descriptor, or -1 after a log line that names the reason.
int menu_file_open(const char *field, size_t field_size, const char *request_name);
