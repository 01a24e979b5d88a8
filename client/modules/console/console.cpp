// The console module's record, its state and its hooks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "devices.h"
#include "engine/core/engine.h"
#include "platform/json.h"

namespace {

int c_create(qix_engine *e, char *err, size_t err_len)
{
    void **state = static_cast<void **>(calloc(1, sizeof(void *)));
    if (!state) {
        if (err && err_len)
            snprintf(err, err_len, "no memory");
        return -1;
    }
    qix_mod_set_state(e, &qix_mod_console, state);
    return 0;
}

void c_destroy(qix_engine *e)
{
    free(qix_mod_state(e, &qix_mod_console));
    qix_mod_set_state(e, &qix_mod_console, nullptr);
}

void c_login(qix_engine *e) { qix_devices_sync(e); }

void c_event(qix_engine *e, const char *type, const qix_json_doc *, int)
{
    if (strcmp(type, "devices_changed") != 0)
        return;
    qix_devices_sync(e);
    qix_emit_json(e, "devices_changed", "{}");
}

void c_account(qix_engine *e, int on)
{
    if (on)
        qix_devices_sync(e);
}

} // namespace

void **qix_console_of(qix_engine *e)
{
    return static_cast<void **>(qix_mod_state(e, &qix_mod_console));
}

const qix_module qix_mod_console = [] {
    qix_module m{};
    m.name = "console";
    m.create = c_create;
    m.destroy = c_destroy;
    m.login = c_login;
    m.event = c_event;
    m.account = c_account;
    m.nick_set = qix_devices_nick_set;
    return m;
}();
