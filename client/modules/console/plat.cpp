// The checks and texts shared by the platform console commands.
#include "plat.h"
#include "plat_errors.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli_words.h"
#include "console.h"
#include "engine/core/engine.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/text.h"

// Holds what the platform commands share: access to the console state, the check before a request,
// the parsing of command words and the printing of devices and errors. Bind and enroll check their
// words first, then ask plat_check for a logged-in account, and only then send anything. Nothing
// here keeps state of its own; messages go into the caller's qix_out.
console_state *console_state_of(qix_engine *e)
{
    return reinterpret_cast<console_state *>(qix_console_of(e));
}

int plat_check(qix_engine *e, const char *no_account, qix_out *out)
{
    // The link is tested before the account, so a node that is down reports the missing connection
    // even when account_id is zero too.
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
    // Platform text passes through qix_text_shown before printing, into buffers four times the
    // source size: the 24 bytes of id get 96.
    char sid[4 * sizeof id], salias[4 * sizeof alias], smodel[4 * sizeof model], srole[4 * sizeof role];
    qix_text_shown(id, sid, sizeof sid);
    size_t n = strlen(sid);
    // The number is split in threes: 123456789 prints as 123 456 789. The length tests keep a
    // short text from being read past its end, so 12345 gives 123, 45 and an empty group.
    qix_out_printf(out, "%.3s %.3s %.3s  %-8s %-7s %-8s %s\n", sid, n > 3 ? sid + 3 : "", n > 6 ? sid + 6 : "",
                   qix_text_shown(role, srole, sizeof srole), online ? "online" : "offline",
                   qix_text_shown(model, smodel, sizeof smodel), qix_text_shown(alias, salias, sizeof salias));
}

void plat_err(const char *type, const qix_json_doc *doc, char *out, size_t size)
{
    qix_plat_error_text(type, doc, out, size);
}

int qix_plat_bind_words(int argc, const char *const *argv, uint64_t *number,
                        const char **password, qix_out *out)
{
    *number = 0;
    *password = nullptr;
    std::vector<qix_word> w((size_t)argc);
    qix_words_cmd(argc, argv, w.data());
    const char *device = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *bad = nullptr;
        // Only the first plain word becomes the number; a second one finds device set and ends in
        // the last branch, refused.
        if (w[i].role == QIX_W_WORD && !device)
            device = argv[i];
        else if (qix_word_value(w[i], QIX_V_SECRET))
            *password = argv[i];
        else if (w[i].role == QIX_W_LACKING)
            bad = "needs a value";
        else if (w[i].role != QIX_W_OPTION)
            bad = "bind takes NUMBER [-p PASSWORD] only";
        if (bad) {
            *password = nullptr;
            qix_out_printf(out, "bind: %s: %s\n", qix_words_shown(argv[i]).text, bad);
            return 2;
        }
    }
    // Zero from the parser means no valid number, so a return of 0 guarantees a nonzero *number.
    // *password points into argv and is null after a refusal.
    if (!device || !(*number = qix_number_parse(device))) {
        *password = nullptr;
        if (device)
            qix_out_printf(out, "bind %s: not a device number (9 digits with a check digit)\n",
                           device);
        else
            qix_out_printf(out, "bind: which device? Give its number\n");
        return 2;
    }
    return 0;
}

int qix_console_words_check(int argc, const char *const *argv, qix_out *out)
{
    if (argc < 1)
        return 0;
    const char *cmd = argv[0];
    if (strcmp(cmd, "mapping") == 0)
        return argc < 2 ? 0 : qix_plat_mapping_check(argc - 1, argv + 1, out);
    if (strcmp(cmd, "bind") == 0) {
        // Only the verdict counts here: the parsed values are dropped, and qix_plat_bind parses
        // the words again.
        uint64_t number;
        const char *password;
        return qix_plat_bind_words(argc, argv, &number, &password, out);
    }
    if (strcmp(cmd, "enroll") == 0 && argc > 2) {
        qix_out_printf(out, "enroll: %s: one word too many (quote a name with a blank)\n", argv[2]);
        return 2;
    }
    return 0;
}
