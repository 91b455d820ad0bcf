// A process of its own that reports N items to the menu through send_configuration: conf_sender
// IPCID N. Each sends the management-configuration item with value 1, as test_ctrl does.
#include <cstdlib>

#include "common_lib/configuration/source/configuration.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  OwnProcessId = atoi(argv[1]);
  const int n = atoi(argv[2]);
  init_messages();
  ALL_CONF_TYPE *copy = new ALL_CONF_TYPE();
  for (int i = 0; i < n; ++i) {
    CONFIGURATION_ITEM_TYPE item{};
    item.wConfigurationTypeId = MANAGEMENT_CONFIGURATION_ID;
    item.abPayload[0] = 1;
    send_configuration(static_cast<uint8_t>(OwnProcessId), 0, &item, sizeof item, copy);
  }
  delete copy;
  deinit_messages();
  return 0;
}
