// The command log (common_lib/command_log.h) read back: each line split into the argument vector
// that was run.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The words of one command-log line: split at single spaces; a word in double quotes is taken with
// its escapes (\" \\ \n \t \r \xHH) undone. A line that breaks the form (an open quote, an unknown
// escape) gives the words up to the fault and a last word "<malformed>".
std::vector<std::string> split_command_line(const std::string &line);

// Every line of the log file, split; an absent file is an empty log.
std::vector<std::vector<std::string>> read_command_log(const std::string &path);

}  // namespace testsupport
