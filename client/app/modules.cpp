// The modules compiled into the console program, registered once before its first engine.
#include "app.h"
#include "cli.h"
#include "cli_words.h"
#include "console.h"
#include "devices.h"
#include "mappings.h"
#include "mod_tun.h"
#include "qix/module.h"

// The text of a -T forward, read as the module reads it, for the readers that run before an
// engine does.
static int tun_text(const char *text, char *err, size_t err_size)
{
    uint32_t net;
    int prefix;
    return qix_tun_parse(text, &net, &prefix, err, err_size);
}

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
    qix_words_add_kind('T', tun_text);
}
