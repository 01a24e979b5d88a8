// The checks and texts shared by the platform console commands.
#include "plat.h"
#include "plat_errors.h"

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
    char sid[4 * sizeof id], salias[4 * sizeof alias], smodel[4 * sizeof model], srole[4 * sizeof role];
    qix_text_shown(id, sid, sizeof sid);
    size_t n = strlen(sid);
    qix_out_printf(out, "%.3s %.3s %.3s  %-8s %-7s %-8s %s\n", sid, n > 3 ? sid + 3 : "", n > 6 ? sid + 6 : "",
                   qix_text_shown(role, srole, sizeof srole), online ? "online" : "offline",
                   qix_text_shown(model, smodel, sizeof smodel), qix_text_shown(alias, salias, sizeof salias));
}

void plat_err(const char *type, const qix_json_doc *doc, char *out, size_t size)
{
    qix_plat_error_text(type, doc, out, size);
}

int qix_console_words_check(int argc, const char *const *argv, qix_out *out)
{
    if (argc < 1)
        return 0;
    const char *cmd = argv[0];
    if (strcmp(cmd, "mapping") == 0)
        return argc < 2 ? 0 : qix_plat_mapping_check(argc - 1, argv + 1, out);
    if (strcmp(cmd, "bind") == 0) {
        if (argc < 2 || !qix_number_parse(argv[1])) {
            qix_out_printf(out, "bind %s: not a device number (9 digits with a check digit)\n",
                           argc < 2 ? "" : argv[1]);
            return 2;
        }
        if (argc == 2 || (argc == 4 && strcmp(argv[2], "-p") == 0))
            return 0;
        qix_out_printf(out, "bind: %s: %s\n", argv[2],
                       strcmp(argv[2], "-p") == 0 && argc == 3 ? "needs a value"
                                                               : "bind takes NUMBER [-p PASSWORD] only");
        return 2;
    }
    if (strcmp(cmd, "enroll") == 0 && argc > 2) {
        qix_out_printf(out, "enroll: %s: one word too many (quote a name with a blank)\n", argv[2]);
        return 2;
    }
    return 0;
}
