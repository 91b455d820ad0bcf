// The HTML status pages of the passive VoIP analysis under /home/www: the overview page
// "voipAnalyse.html" listing the calls in use and one page "call<i>.html" per call, both reloading
// themselves every second. Every text from the monitor is HTML-escaped; each page is written to a
// temporary file beside it and renamed into place (mode 0644), so that the web server never serves
// half a page.
#pragma once

#include <cstdint>
#include <string>

// The page texts.
std::string voip_analyse_call_page(uint8_t index);
std::string voip_analyse_home_page();
// Writes both pages of a call (create_web_side); a page that cannot be written is logged.
void create_web_side(uint8_t index);
// The overview page alone (the start of an analysis).
void create_home_side();
// text with &, <, >, " and ' as HTML character references.
std::string voip_analyse_html_escape(const char *text);
