// The "resource" command: the user's view of the published resources and of those peers
// publish.
//
//   resource [ls]                 this engine's list
//   resource ls NODE              what NODE published (this run, else as local.json keeps it)
//   resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT]... [--temp]   (--temp: not saved)
//   resource del NAME|all
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "engine/pub/pub.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Runs one "resource" command for the engine: qix_cmd_resource picks the action from argv[1], and
// the helpers write to out and return the exit code. The code is 0 when done, 1 on failure, 2 for
// wrong usage or a refused request, and 3 when the change holds in this run but could not be
// saved. Adding rebuilds a configuration line from the arguments and parses it with
// qix_res_from_line, so both ways of publishing share one set of checks.
constexpr size_t TYPE_COLUMN_MAX = 24;
constexpr const char *USAGE =
    "resource [ls [NODE]] | add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp] | del NAME|all\n";
constexpr const char *ADD_USAGE = "resource add TYPE[/SERVICE] TARGET NAME [--desc TEXT] [--temp]";

void list_text(qix_out *out, const qix_res *list, int count, bool own)
{
    if (count == 0) {
        qix_out_printf(out, "%s", own ? "no resources: whoever connects here reaches nothing (resource add)\n"
                                      : "no resources published\n");
        return;
    }
    for (int i = 0; i < count; i++) {
        const qix_res *r = &list[i];
        char type[TYPE_COLUMN_MAX + 1];
        snprintf(type, sizeof type, "%s%s%s", r->type, r->service[0] ? "/" : "", r->service);
        // A peer's list is text another party chose: shown escaped, as every such text is.
        char name[4 * sizeof r->name + 1], ty[4 * sizeof type + 1], target[4 * sizeof r->target + 1],
            path[4 * sizeof r->path + 1], desc[4 * sizeof r->desc + 1];
        qix_out_printf(out, "%-20s %-9s %s%s%s%s%s\n", qix_text_shown(r->name, name, sizeof name),
                       qix_text_shown(type, ty, sizeof ty), qix_text_shown(r->target, target, sizeof target),
                       qix_text_shown(r->path, path, sizeof path), r->desc[0] ? "  " : "",
                       qix_text_shown(r->desc, desc, sizeof desc),
                       r->fixed ? "  (fixed: qix.conf or --allow)" : "");
    }
}

// What NODE published: the list its peer heard in this run, else the one local.json keeps for
// that device.
const char *heard_text(qix_engine *e, const char *node)
{
    char buf[QIX_LOCAL_KEY_MAX + 1];
    // target may point into buf, so it is good only inside this function; the text returned
    // belongs to the peer or the saved device, and the caller must not free it.
    const char *target = e->peers ? qix_peers_resolve(e->peers, node, buf, sizeof buf) : node;
    qix_peer *p = e->peers ? qix_peers_find(e->peers, target) : nullptr;
    if (p && qix_peer_resources(p))
        return qix_peer_resources(p);
    const local_device *d = qix_local_dev(&e->local, target, 0);
    // The second lookup takes node as the user typed it, not the resolved target.
    if (!d)
        d = qix_local_by_name(&e->local, node);
    return d ? d->resources : nullptr;
}

int list_heard(qix_engine *e, const char *node, qix_out *out)
{
    const char *text = heard_text(e, node);
    if (!text) {
        qix_out_printf(out, "%s: nothing heard yet (its resources come with a session)\n", node);
        return 1;
    }
    // qix_pub_read is given no capacity, so the array must have room for the longest list.
    qix_res *list = static_cast<qix_res *>(malloc(sizeof(qix_res) * QIX_RES_LIST_MAX));
    int n = list ? qix_pub_read(text, list) : -1;
    // An empty list is a success and prints its own sentence; a failed allocation counts as
    // unreadable text, with n at -1.
    if (n >= 0)
        list_text(out, list, n, false);
    free(list);
    return n >= 0 ? 0 : 1;
}

int refused(int code, const char *msg, qix_out *out)
{
    qix_out_printf(out, "%s\n", msg);
    return code == QIX_EMODULE || code == QIX_EFULL || code == QIX_EARG ? 2 : 1;
}

int add(qix_engine *e, int argc, const char **argv, qix_out *out)
{
    if (argc < 5) {
        qix_out_printf(out, "%s\n", ADD_USAGE);
        return 2;
    }
    // From here on the line owns memory, so each early return has to free it.
    qix_out line = {};
    qix_out_printf(&line, "%s %s %s", argv[2], argv[3], argv[4]);
    bool temp = false;
    // An option normally takes two arguments. --temp takes one, so it steps back first: at i = 5
    // it goes to 4, and the loop moves on to 6.
    for (int i = 5; i < argc; i += 2) {
        if (strcmp(argv[i], "--temp") == 0) {
            temp = true;
            i--;
            continue;
        }
        bool desc = strcmp(argv[i], "--desc") == 0;
        if (!desc || i + 1 >= argc || strchr(argv[i + 1], '|')) {
            qix_out_printf(out, "%s: %s?\n", ADD_USAGE, desc ? "--desc" : argv[i]);
            qix_out_free(&line);
            return 2;
        }
        // The parser splits at the first bar only, so --desc a --desc b gives the single
        // description "a | b".
        qix_out_printf(&line, " | %s", argv[i + 1]);
    }
    qix_res r;
    char msg[200];
    const char *why = nullptr;
    // The order matters: line.data is read only once the line is known to be complete. The other
    // checks stop arguments that would be split differently when parsed: a blank in TYPE would
    // push its rest into the target, a bar in the name would start the description.
    if (line.failed || line.len > QIX_RES_LINE_MAX)
        why = "too long";
    else if (strchr(argv[4], '|'))
        why = "no | in a name";
    else if (strpbrk(argv[2], " \t") || strpbrk(argv[3], " \t"))
        why = "no blank in TYPE or TARGET";
    else if (*argv[4] && (strchr(" \t", argv[4][0]) || strchr(" \t", argv[4][strlen(argv[4]) - 1])))
        why = "a name does not start or end with a blank"; // the line would publish another
    else if (qix_res_from_line(&r, line.data, msg, sizeof msg) < 0)
        why = msg;
    qix_out_free(&line);
    if (why) {
        qix_out_printf(out, "%s\n", why);
        return 2;
    }
    // qix_res_from_line marks its result as fixed, as for qix.conf; a resource added by command is
    // not.
    r.fixed = 0;
    r.save = temp || (e->flags & QIX_OPT_NO_SAVED_OBJECTS) ? 0 : 1;
    int rc = qix_pub_put(e, &r, msg, sizeof msg);
    // QIX_EUNSAVED is no refusal: the resource is published, and the text below says that the file
    // was not written.
    if (rc != 0 && rc != QIX_EUNSAVED)
        return refused(rc, msg, out);
    qix_out_printf(out, "%s: published (%s%s%s %s%s)%s", r.name, r.type, r.service[0] ? "/" : "",
                   r.service, r.target, r.path, temp ? " for this run only" : "");
    if (rc == QIX_EUNSAVED) {
        qix_out_printf(out, ", but cannot write %s yet\n", e->local.path);
        return 3;
    }
    qix_out_printf(out, "\n");
    return 0;
}

int del(qix_engine *e, const char *name, qix_out *out)
{
    char msg[200];
    // The word "all" is passed on as a null name.
    int rc = qix_pub_remove(e, strcmp(name, "all") == 0 ? nullptr : name, msg, sizeof msg);
    if (rc != 0 && rc != QIX_EUNSAVED)
        return refused(rc, msg, out);
    if (rc == QIX_EUNSAVED) {
        qix_out_printf(out, "%s: deleted, but cannot write %s yet\n", name, e->local.path);
        return 3;
    }
    qix_out_printf(out, "%s: deleted\n", name);
    return 0;
}

} // namespace

int qix_cmd_resource(qix_engine *e, int argc, const char **argv, qix_out *out)
{
    const char *sub = argc > 1 ? argv[1] : "ls";
    if (strcmp(sub, "ls") == 0 && argc <= 2) {
        list_text(out, e->pub, e->pub_count, true);
        return 0;
    }
    if (strcmp(sub, "ls") == 0 && argc == 3)
        return list_heard(e, argv[2], out);
    // add counts its own arguments and prints its own usage; ls and del with a wrong count fall
    // through to the general one.
    if (strcmp(sub, "add") == 0)
        return add(e, argc, argv, out);
    if (strcmp(sub, "del") == 0 && argc == 3)
        return del(e, argv[2], out);
    qix_out_printf(out, "%s", USAGE);
    return 2;
}
