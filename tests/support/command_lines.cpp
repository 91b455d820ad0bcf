/*
 * Turns command-log lines back into argument vectors. split_command_line walks a line one word at
 * a time: a plain word ends at the next space, and a word that opens with a quote goes to
 * take_quoted, which undoes its escapes and moves the index past the closing quote.
 * read_command_log applies this to each line of a file.
 */
#include "support/command_lines.h"

#include <fstream>

namespace testsupport {

namespace {

// The value of a lowercase hex digit, or -1 for anything else, so an uppercase digit in \xHH makes
// the word malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The quoted word that starts at line[*i] (the opening quote); false when it is malformed.
bool take_quoted(const std::string &line, size_t *i, std::string *word) {
  for (size_t p = *i + 1; p < line.size(); ++p) {
    const char c = line[p];
    if (c == '"') {
      *i = p + 1;
      return true;
    }
    if (c != '\\') {
      *word += c;
      continue;
    }
    // A backslash as the line's last character leaves no escape to read.
    if (++p >= line.size()) return false;
    switch (line[p]) {
      case '"':
      case '\\':
        *word += line[p];
        break;
      case 'n':
        *word += '\n';
        break;
      case 't':
        *word += '\t';
        break;
      case 'r':
        *word += '\r';
        break;
      case 'x': {
        // Both digits must lie before the line's end: for the x at p they sit at p+1 and p+2.
        if (p + 2 >= line.size()) return false;
        const int hi = hex_digit(line[p + 1]);
        const int lo = hex_digit(line[p + 2]);
        if (hi < 0 || lo < 0) return false;
        *word += static_cast<char>(hi * 16 + lo);
        p += 2;
        break;
      }
      default:
        return false;
    }
  }
  // The line ended before any closing quote.
  return false;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    std::string word;
    if (line[i] == '"') {
      // A closing quote must be followed by a space or by the line's end, so "a"b is malformed.
      if (!take_quoted(line, &i, &word) || (i < line.size() && line[i] != ' ')) {
        words.push_back("<malformed>");
        return words;
      }
    } else {
      // Two spaces in a row give an empty word between them, but a trailing space ends the line
      // with no extra word: "a " gives only "a".
      const size_t end = line.find(' ', i);
      word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    words.push_back(word);
    if (i < line.size()) ++i;  // the separating space
  }
  return words;
}

std::vector<std::vector<std::string>> read_command_log(const std::string &path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(split_command_line(line));
  return out;
}

}  // namespace testsupport
