// The command interpreter's dispatch: built-in words first, then the modules' command tables.
#include <cstring>

#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/pub/pub.h"
#include "qix/call.h"
#include "platform/text.h"

namespace {

// Runs one command for the engine and turns its outcome into an exit status. qix_cmd_run looks
// argv[0] up in this table; a word not found here is offered to the modules, and one they do not
// take either ends as unknown with status 2. A word found here is compared with one branch after
// another, and the last return takes what is left, which is "resource". A word added here
// therefore needs its own branch above that return, or it runs as a resource command.
const char *const builtin_cmds[] = {
    "id", "status", "resource", "get", "set", "log", "netcheck",
    "dump", "stop", "show", "passwd", "unpair", "owner-reset",
};

void stop_timer(qix_loop *loop, void *) { qix_loop_stop(loop); }

int cmd_id(qix_engine *e, qix_out *out)
{
    qix_out_printf(out, "client_id: %016llx\n", (unsigned long long)qix_fp(e->id.dh_pk));
    if (e->number)
        qix_out_printf(out, "number:    %llu (%s)\n", (unsigned long long)e->number,
                       e->has_cred ? "device credential" : e->has_model ? "model credential" : "enrolled");
    return 0;
}

int cmd_stop(qix_engine *e, qix_out *out)
{
    QIX_LOGI("stop requested");
    qix_out_printf(out, "stopping\n");
    // The stop is left to a timer, so the command can return its text and status while the loop
    // still runs.
    qix_timer_add(e->loop, 100, stop_timer, nullptr);
    return 0;
}

int cmd_callee(qix_engine *e, int argc, const char **argv, qix_out *out)
{
    if (!e->callee) {
        qix_out_printf(out, "this identity has no number yet (enrolment, or a device credential)\n");
        return 1;
    }
    // The word goes separately and the rest moves down by one: "show x" arrives as "show" with one
    // argument. A result of -2 becomes status 2, others pass unchanged.
    int r = qix_callee_cmd(e->callee, argv[0], argc - 1, argv + 1, out);
    return r == -2 ? 2 : r;
}

} // namespace

int qix_cmd_builtin(const char *word)
{
    for (const char *w : builtin_cmds)
        if (word && strcmp(w, word) == 0)
            return 1;
    return 0;
}

int qix_cmd_run(qix_engine *e, int argc, const char **argv, qix_out *out, qix_cmd_done done,
                void *user)
{
    const char *word = argv[0];
    if (!qix_cmd_builtin(word)) {
        int code = 0;
        // Nonzero means that a module took the word, with its status in code. Only this path is
        // given done and user; the built-in words answer through the return value.
        if (qix_mods_cmd(e, argc, argv, done, user, out, &code))
            return code;
        qix_out_printf(out, "unknown command %s\n", word);
        return 2;
    }
    if (strcmp(word, "id") == 0)
        return cmd_id(e, out);
    if (strcmp(word, "status") == 0) {
        if (argc >= 2 && strcmp(argv[1], "--json") == 0)
            qix_cmd_status_json(e, out);
        else
            qix_cmd_status_text(e, out);
        return 0;
    }
    if (strcmp(word, "get") == 0)
        return qix_cmd_get_words(e, argc, argv, out);
    if (strcmp(word, "set") == 0)
        return qix_cmd_set_words(e, argc, argv, out);
    if (strcmp(word, "log") == 0)
        return qix_cmd_log(argc, argv, out);
    if (strcmp(word, "netcheck") == 0) {
        // Without a running node there is nothing to reset, and the status is still 0.
        if (e->node_up)
            qix_node_udp_reset(&e->node, "the network changed");
        return 0;
    }
    if (strcmp(word, "stop") == 0)
        return cmd_stop(e, out);
    if (!strcmp(word, "show") || !strcmp(word, "passwd") || !strcmp(word, "unpair") ||
        !strcmp(word, "owner-reset"))
        return cmd_callee(e, argc, argv, out);
    if (strcmp(word, "dump") == 0) {
        if (e->node_up)
            qix_node_dump(&e->node);
        return 0;
    }
    return qix_cmd_resource(e, argc, argv, out);
}
