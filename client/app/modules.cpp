// The modules compiled into the console program, registered once before its first engine.
#include "app.h"
#include "cli.h"
#include "console.h"
#include "devices.h"
#include "mappings.h"
#include "mod_tun.h"
#include "qix/module.h"

void qix_app_modules_register(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    // Their results are ignored: an engine runs with the modules that registered.
    qix_register_module(&qix_mod_cli);
    qix_register_module(&qix_mod_mappings);
    qix_register_module(&qix_mod_console);
    qix_cli_set_lister(qix_devices_list);
    qix_register_module(&qix_mod_tun);
}
