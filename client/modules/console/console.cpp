// The console module's record, its state and its hooks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "devices.h"
#include "engine/core/engine.h"
#include "plat.h"
#include "platform/json.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

int c_create(qix_engine *e, char *err, size_t err_len)
{
    console_state *state = static_cast<console_state *>(calloc(1, sizeof(console_state)));
    if (!state) {
        if (err && err_len)
            snprintf(err, err_len, "no memory");
        return -1;
    }
    qix_mod_set_state(e, &qix_mod_console, state);
    return 0;
}

// The end: an enrolment's new login that has not started stays undone.
int c_end(qix_engine *e, int phase)
{
    console_state *s = console_state_of(e);
    if (phase == 0 && s && s->relogin_t) {
        qix_timer_cancel(e->node.loop, s->relogin_t);
        s->relogin_t = nullptr;
    }
    return 0;
}

void c_destroy(qix_engine *e)
{
    plat_bind_free_all(e);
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

// A bind that ended while its approval was out lets go of it when its session ends.
void c_call_state(qix_engine *e, qix_call *call, int state, const char *)
{
    if (state == QIX_CALL_ENDED)
        plat_bind_call_ended(e, call);
}

// "mapping" without its command word; "mapping" alone lists, whichever way it came (the
// console program sends "mapping ls" for it when no daemon runs).
int mapping_cmd(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                qix_out *out)
{
    static const char *const ls[] = {"ls"};
    if (argc < 2)
        return qix_plat_mapping(e, 1, ls, done, user, out);
    return qix_plat_mapping(e, argc - 1, argv + 1, done, user, out);
}

const qix_module_cmd c_cmds[] = {
    {"mapping", mapping_cmd},
    {"bind", qix_plat_bind},
    {"enroll", qix_plat_enroll},
    {"app", qix_cmd_app},
    {nullptr, nullptr},
};

void c_status_json(qix_engine *e, qix_out *out, int *first)
{
    qix_mod_jkey(out, first, "apps");
    qix_apps_json(e, out);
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
    m.end = c_end;
    m.destroy = c_destroy;
    m.login = c_login;
    m.event = c_event;
    m.account = c_account;
    m.call_state = c_call_state;
    m.peer_up = qix_plat_peer_up;
    m.peer_done = qix_plat_peer_done;
    m.nick_set = qix_devices_nick_set;
    m.fwds_saved = qix_apps_prune;
    m.cmds = c_cmds;
    m.status_json = c_status_json;
    return m;
}();
