// The console module "console": what the console program adds on top of the engine for a user
// who has an account on the platform. Its hooks keep the account's devices in step with the
// saved device entries (devices.h); its slots run on the engine thread.
#pragma once

#include "qix/module.h"

struct qix_engine;

extern const qix_module qix_mod_console;

// The module's state for the engine: one pointer-sized word; null when the engine lacks the
// module.
void **qix_console_of(qix_engine *e);
