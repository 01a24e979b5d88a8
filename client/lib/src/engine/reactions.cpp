// What the engine does on its thread when the node or its calls report something. The callee
// hears of logins; the modules hear of logins, platform events and call states.
#include "engine/engine.h"

namespace {

qix_engine *of(void *arg) { return static_cast<qix_engine *>(arg); }

void on_login(qix_node *, void *arg)
{
    qix_engine *e = of(arg);
    if (e->callee)
        qix_callee_on_login(e->callee);
    qix_mods_login(e);
}

void on_call_state(qix_node *, qix_call *call, int state, const char *reason, void *arg)
{
    qix_mods_call_state(of(arg), call, state, reason);
}

void on_event(qix_node *, const char *type, const qix_json_doc *doc, int data, void *arg)
{
    qix_mods_event(of(arg), type, doc, data);
}

int sig_busy(qix_node *, void *arg) { return qix_mods_sig_busy(of(arg)); }

} // namespace

const qix_node_cbs k_node_cbs = {
    on_login, on_call_state, nullptr, on_event, nullptr, nullptr, nullptr,
    nullptr,  nullptr,       sig_busy, nullptr, nullptr, nullptr, nullptr,
};
