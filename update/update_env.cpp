// The boot-environment part: a script of "setenv" lines, applied one variable at a time with the
// boot environment tool.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/command_log.h"
#include "common_lib/spawn.h"
#include "dbg-tools/dbg_print.h"
#include "update/update.h"

namespace {

constexpr const char SETENV[] = "setenv";
constexpr int SETENV_LENGTH = sizeof SETENV - 1;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool space(char c) { return blank(c) || c == '\r' || c == '\n'; }

}  // namespace

int update_uboot_env_check(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name) {
  const BI2_PART_ENTRY_TYPE *e = bi2_find_part(ctx->ptBi2, id);
  if (e == nullptr) {
    dbg_print(DBG_CRIT, "The %s is not in the bi5 file\n", name);
    DBG_ASSERT_REPORT();
    return -1;
  }
  ctx->dwTotal += e->dwDataSize.get();
  return 0;
}

int update_uboot_env(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name) {
  const BI2_PART_ENTRY_TYPE *e = bi2_find_part(ctx->ptBi2, id);
  if (e == nullptr) return -1;
  UPDATE_TRANSFER_TYPE tr;
  update_begin_transfer(ctx, &tr, e);
  const uint32_t size = e->dwDataSize.get();
  auto *text = static_cast<uint8_t *>(malloc(size_t(size) + 1));
  if (text == nullptr) {
    dbg_print(DBG_CRIT, "No memory for the %s of %u Bytes\n", name, size);
    ctx->ptBi2->pvUser = nullptr;
    return -1;
  }
  text[size] = '\0';
  dbg_print(DBG_CRIT, "Update '\33[0;32m%s\33[0m', %d Bytes ...\n", name, static_cast<int>(size));
  update_writing(name);
  // The script is read whole (one chunk), so nothing of it is applied when the read fails.
  const int result = bi2_read_part(ctx->ptBi2, id, fu_parse_env_lines, text, size + 1);
  update_writing(nullptr);
  update_complete_line(name, size, result, tr);
  ctx->ptBi2->pvUser = nullptr;
  free(text);
  return result;
}

int fu_parse_env_lines(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length) {
  auto *tr = static_cast<UPDATE_TRANSFER_TYPE *>(file->pvUser);
  const char *p = reinterpret_cast<const char *>(chunk);
  const char *end = p + length;
  for (;;) {
    while (p < end && space(*p)) ++p;
    if (p >= end) break;
    const char *eol = p;
    while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
    int n = static_cast<int>(eol - p);
    if (eol < end) {
      while (n > 0 && blank(p[n - 1])) --n;
    }
    if (*p == '#' || *p == ';') {
      dbg_print(DBG_CRIT, "<%.*s>\n", n, p);
    } else if (n < SETENV_LENGTH || memcmp(p, SETENV, SETENV_LENGTH) != 0) {
      dbg_print(DBG_CRIT, "Ignore: <%.*s>\n", n, p);
    } else {
      update_check_signal();
      if (fu_handle_setenv(p + SETENV_LENGTH, n - SETENV_LENGTH) != 0) tr->ptCtx->dwWarnings++;
    }
    p = eol;
  }
  tr->dwBytes += length;
  tr->dwBlocks++;
  return 0;
}

int fu_handle_setenv(const char *rest, int length) {
  const std::string line(rest, static_cast<size_t>(length));
  int i = 0;
  while (i < length && blank(rest[i])) ++i;
  if (i == length) {
    dbg_print(DBG_CRIT, "Syntax problem: <setenv%s>\n", line.c_str());
    return 0;
  }
  const int name_from = i;
  while (i < length && !blank(rest[i])) ++i;
  const std::string name(rest + name_from, static_cast<size_t>(i - name_from));
  std::string value;
  if (i < length) {
    while (i < length && blank(rest[i])) ++i;
    value.assign(rest + i, static_cast<size_t>(length - i));
    if (!value.empty() && value[0] == '\'') {
      const size_t quote = value.find('\'', 1);
      value = value.substr(1, quote == std::string::npos ? std::string::npos : quote - 1);
    }
  }
  // A NUL would cut the variable short where the tool reads it, and a '=' in the name would make
  // the stored "name=value" record read back as another variable.
  if (line.find('\0') != std::string::npos || name.find('=') != std::string::npos) {
    dbg_print(DBG_CRIT, "Refused: <setenv%.*s>: not a variable the environment can hold\n", length, rest);
    return -1;
  }
  const int status = fw_setenv(name.c_str(), value.c_str());
  if (status != 0) {
    dbg_print(DBG_CRIT, "fw_setenv <%s> failed: status 0x%X\n", name.c_str(), static_cast<unsigned>(status));
    return -1;
  }
  return 0;
}

int fw_setenv(const char *name, const char *value) {
  const std::string tool = root_path(UPDATE_FW_SETENV);
  // "--" ends the tool's options: a name or value from the container that starts with '-' is
  // set as it stands instead of being taken as an option (another script or configuration file).
  const char *argv[] = {UPDATE_FW_SETENV, "--", name, *value != '\0' ? value : nullptr, nullptr};
  dbg_print(DBG_SMALL, "fw_setenv: <%s> <%s>\n", name, value);
  command_log_argv(argv);
  if (command_record_only()) return 0;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    DBG_ASSERT_REPORT();
    return -1;
  }
  if (pid == 0) _exit(execv(tool.c_str(), const_cast<char *const *>(argv)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      DBG_ASSERT_REPORT();
      return -1;
    }
  }
  return status;
}
