#include "standin_call.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kerdosem/source/messages.h"

FILE *standin_log_open(const char *name) {
  const char *root = getenv("APPCORE_ROOT");
  if (root == nullptr || *root == '\0') return nullptr;
  return fopen((std::string(root) + "/var/log/" + name + ".log").c_str(), "ae");
}

void standin_log_call(const char *name, int argc, char *const *argv) {
  FILE *f = standin_log_open(name);
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

void standin_report(uint8_t test, uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}
