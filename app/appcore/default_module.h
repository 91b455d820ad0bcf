// The main of a module whose subsystem is not built yet.
#pragma once

// Receives every message on the own queue, logs it and releases it; never returns.
void default_module_main();
