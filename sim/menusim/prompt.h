// menusim's prompt: session commands typed by hand while the menu keeps taking the system's frames
// (and takes the system when it connects). On a terminal, and when menusim is built with readline:
// line editing, history, and completion of commands, message names, item names and field keys.
// Otherwise each line read is printed after the prompt text, so that a log shows what was typed.
// A failed expectation or a command not understood is reported and the prompt goes on.
#pragma once

#include <string>
#include <vector>

#include "menusim/session.h"

namespace menusim {

inline constexpr const char *PROMPT = "menu> ";

// Runs until end of input, "quit" or a stop request.
void run_prompt(Session *session);

// What may stand in place of word, the word being typed after the text before it on the line.
std::vector<std::string> completions(const std::string &before, const std::string &word);

}  // namespace menusim
