// The checks and texts shared by the platform console commands.
#include "plat.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "engine/core/engine.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/text.h"

console_state *console_state_of(qix_engine *e)
{
    return reinterpret_cast<console_state *>(qix_console_of(e));
}

int plat_check(qix_engine *e, const char *no_account, qix_out *out)
{
    const char *msg = !e->node_up || !e->node.logged_in ? "not connected to the platform yet"
                      : !e->node.account_id             ? no_account
                                                        : nullptr;
    if (!msg)
        return 0;
    qix_out_printf(out, "%s\n", msg);
    return 1;
}

void plat_device_line(const qix_json_doc *doc, int obj, qix_out *out)
{
    char id[24] = "", alias[160] = "", model[64] = "", role[16] = "";
    int online = 0;
    qix_json_get_str(doc, obj, "device_id", id, sizeof id);
    qix_json_get_str(doc, obj, "alias", alias, sizeof alias);
    qix_json_get_str(doc, obj, "model", model, sizeof model);
    qix_json_get_str(doc, obj, "role", role, sizeof role);
    qix_json_bool(doc, qix_json_get(doc, obj, "online"), &online);
    size_t n = strlen(id);
    qix_out_printf(out, "%.3s %.3s %.3s  %-8s %-7s %-8s %s\n", id, n > 3 ? id + 3 : "", n > 6 ? id + 6 : "",
                   role, online ? "online" : "offline", model, alias);
}

void plat_err(const qix_json_doc *doc, char *out, size_t size)
{
    if (doc)
        qix_platform_err(doc, out, size);
    else
        snprintf(out, size, "no reply");
}
