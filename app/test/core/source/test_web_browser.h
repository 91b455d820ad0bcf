// The text web browser test (test type 56).
#pragma once

#include <cstddef>
#include <cstdint>

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tWebBrowserProgram;

struct TEST_CTX_TYPE;

// Creates the web browser machine of the context's instance.
void reg_text_web_browser_state_machine(TEST_CTX_TYPE &ctx);

// A URL the browser may be given: "http://" or "https://" followed by printable characters (no
// blank, no control character) only. Anything else could turn into a browser option or show a
// local file.
bool test_web_browser_url_allowed(const char *url, uint32_t size);

// The rendered page read from fd: each line ended by a newline is handed to line with its number
// (from 0), its first 37 bytes at most, and whether it is the last one handed on (the file ended
// right after it, or it is the 50th line, where the relay stops). A last line without its newline
// is not handed on.
inline constexpr std::size_t TEST_WEB_BROWSER_LINE_TEXT = 37, TEST_WEB_BROWSER_MAX_LINES = 50;
using TEST_WEB_BROWSER_LINE_FN = void (*)(void *user, uint8_t number, const char *text, std::size_t length, bool last);
void test_web_browser_relay_page(int fd, TEST_WEB_BROWSER_LINE_FN line, void *user);
