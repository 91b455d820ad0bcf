// The text web browser test (test type 56).
#pragma once

#include <cstdint>

// Creates the web browser machine of the current instance.
void reg_text_web_browser_state_machine();

// A URL the browser may be given: "http://" or "https://" followed by printable characters (no
// blank, no control character) only. Anything else could turn into a browser option or show a
// local file.
bool test_web_browser_url_allowed(const char *url, uint32_t size);
