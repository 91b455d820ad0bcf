// The main of a module whose subsystem is not built yet.
#pragma once

// Takes the row's link of the configuration chain (the chain table names it) and logs and
// releases every other message it receives; never returns.
void default_module_main();
