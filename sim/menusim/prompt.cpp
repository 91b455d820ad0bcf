#include "menusim/prompt.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "kerdosem/source/msg_ids.h"
#include "kpeer/msg_text.h"
#include "menusim/conf_catalogue.h"

#ifdef MENUSIM_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace menusim {

namespace {

constexpr uint16_t LAST_MESSAGE_ID = 1023;

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void add_matching(std::vector<std::string> *out, const std::string &candidate, const std::string &word) {
  if (starts_with(candidate, word)) out->push_back(candidate);
}

void run_typed(Session *s, const std::string &line) {
  const int rc = s->run_line(line);
  if (rc == 0) s->take_waiting();
  if (rc == 2) printf("(help lists the commands)\n");
  fflush(stdout);
}

// Lines as they come, without line editing: each is printed after the prompt text before it runs.
void run_plain(Session *s) {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  std::string buf;
  std::string line;
  while (!s->quit_requested()) {
    if (terminal) printf("%s", PROMPT);
    fflush(stdout);
    if (!s->next_line(STDIN_FILENO, &buf, &line)) break;
    if (!terminal) printf("%s%s\n", PROMPT, line.c_str());
    run_typed(s, line);
  }
}

#ifdef MENUSIM_READLINE

constexpr int IDLE_POLL_MS = 200;

// Waits a while for standard input or the system, taking what the system sends; false on a stop
// request. *typed: standard input has something.
bool wait_input(Session *s, bool *typed) {
  pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {s->wait_fd(), POLLIN, 0}};
  const int n = poll(p, p[1].fd >= 0 ? 2 : 1, IDLE_POLL_MS);
  if (stop_requested()) return false;
  if (n > 0 && p[1].revents != 0) s->take_waiting();
  *typed = n > 0 && p[0].revents != 0;
  return true;
}

Session *g_session = nullptr;
bool g_running_command = false;
bool g_end = false;
std::vector<std::string> g_matches;

// A line printed while a line is being typed: the typed line is taken away, the line printed and
// the typed line shown again below it.
void print_keeping_input(const std::string &text) {
  if (g_running_command) {
    printf("%s\n", text.c_str());
    fflush(stdout);
    return;
  }
  const int point = rl_point;
  char *typed = rl_copy_text(0, rl_end);
  rl_save_prompt();
  rl_replace_line("", 0);
  rl_redisplay();
  printf("%s\n", text.c_str());
  fflush(stdout);
  rl_restore_prompt();
  rl_replace_line(typed, 0);
  rl_point = point;
  rl_redisplay();
  free(typed);
}

void on_line(char *line) {
  if (line == nullptr) {
    printf("\n");
    g_end = true;
    return;
  }
  if (line[0] != '\0') add_history(line);
  g_running_command = true;
  run_typed(g_session, line);
  g_running_command = false;
  free(line);
  if (g_session->quit_requested()) g_end = true;
}

char *next_match(const char *, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  return next < g_matches.size() ? strdup(g_matches[next++].c_str()) : nullptr;
}

char **complete(const char *text, int start, int) {
  const std::string before(rl_line_buffer, static_cast<size_t>(start));
  const std::vector<std::string> words = msgtext::split_words(before);
  // File names after the commands that take one: readline's own completion.
  if (words.size() == 1 && (words[0] == "include" || words[0] == "touch" || words[0] == "wait-file")) return nullptr;
  rl_attempted_completion_over = 1;
  g_matches = completions(before, text);
  // A key or a field kind is followed by its value, not by a space.
  bool keys = !g_matches.empty();
  for (const auto &m : g_matches) keys = keys && !m.empty() && (m.back() == '=' || m.back() == '@');
  rl_completion_append_character = keys ? '\0' : ' ';
  return g_matches.empty() ? nullptr : rl_completion_matches(text, next_match);
}

void run_readline(Session *s) {
  g_session = s;
  g_end = false;
  // A signal only notes the stop; the loop below ends the line editor and restores the terminal.
  rl_catch_signals = 0;
  rl_attempted_completion_function = complete;
  rl_callback_handler_install(PROMPT, on_line);
  set_line_printer(print_keeping_input);
  bool typed = false;
  while (!g_end && wait_input(s, &typed)) {
    if (typed) rl_callback_read_char();
  }
  set_line_printer(nullptr);
  rl_callback_handler_remove();
  if (!g_end) printf("\n");
  fflush(stdout);
}

#endif

}  // namespace

std::vector<std::string> completions(const std::string &before, const std::string &word) {
  const std::vector<std::string> words = msgtext::split_words(before);
  std::vector<std::string> out;
  if (words.empty()) {
    for (const auto &c : session_commands()) add_matching(&out, c.name, word);
    return out;
  }
  const std::string &cmd = words[0];
  const bool message = cmd == "send" || cmd == "expect";
  if (message && words.size() == 1) {
    // Names as the catalogue has them, or without "MSG_" when that is how the word begins.
    const bool full = starts_with(word, "MSG_") || starts_with(std::string("MSG_"), word);
    for (uint16_t id = 0; id <= LAST_MESSAGE_ID; ++id) {
      const char *name = msg_name(id);
      if (name != nullptr) add_matching(&out, full ? name : name + 4, word);
    }
  } else if (message) {
    for (const char *key : {"class=", "inst=", "len=", "ev=", "hex=", "timeout=", "soft"}) add_matching(&out, key, word);
  } else if (cmd == "item" && words.size() == 1) {
    for (const auto &d : item_catalogue()) add_matching(&out, d.name, word);
  } else if (cmd == "item") {
    for (const char *key : {"index=", "sig=", "u8@", "u16@", "u32@", "str@", "hex@", "ip@"}) add_matching(&out, key, word);
  }
  return out;
}

void run_prompt(Session *s) {
  s->accept_whenever();
  // Typed file names are the sandbox's, as the system's own paths are.
  if (appcore_root()[0] != '\0') s->set_dir(appcore_root());
  printf("Type session commands (help lists them, each with an example); Ctrl-D or quit ends.\n");
  fflush(stdout);
#ifdef MENUSIM_READLINE
  if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {
    run_readline(s);
    return;
  }
#endif
  run_plain(s);
}

}  // namespace menusim
