// The main of a module whose subsystem is not built yet.
#pragma once

// Takes the row's part in the configuration chain (default_module.cpp names it) and logs and
// releases every other message it receives; never returns.
void default_module_main();
