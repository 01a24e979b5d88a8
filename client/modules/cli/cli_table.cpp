// The node table that "node" and "node set" print, and the module's record.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "cli_int.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"
#include "platform/text.h"
#include "qix/call.h"

namespace {

// The widths are minimums: a longer cell pushes the rest of its line to the right and is not cut.
// Header and rows share this format, so both must pass five strings in this order.
const char TABLE_FMT[] = "%-22s %-12s %-17s %-30s %s\n";

// The table is handed over without a count, so the null pair has to stay last.
const qix_module_cmd cli_cmds[] = {
    {"node", cmd_node},
    {"forward", cmd_forward},
    {nullptr, nullptr},
};

// The HERE column.
void here_text(qix_engine *e, const char *key, const local_device *dev, qix_peer *p, char *buf,
               size_t size)
{
    // Neither branch below writes when the key is not this computer's and has no peer; strlen()
    // further down still needs a string.
    buf[0] = 0;
    // The test for a nonzero e->number comes first, so that without a number of its own no key
    // that parses to 0 matches.
    if (e->number && qix_number_parse(key) == e->number) {
        snprintf(buf, size, "this computer");
    } else if (p) {
        // A call that is up but has unanswered time does not count as connected; the peer's own
        // status text is shown for it.
        qix_call *c = qix_peer_call(p);
        if (c && qix_call_state(c) == QIX_CALL_UP && !qix_call_unanswered_ms(c))
            snprintf(buf, size, "connected (%s)", qix_call_path_label(c));
        else
            qix_peer_status(p, buf, size);
    }
    size_t n = strlen(buf);
    // The separator depends on what the cell holds: "this computer" becomes "this computer,
    // saved", while an empty cell becomes just "saved".
    const char *sep = n ? ", " : "";
    if (dev && dev->save)
        snprintf(buf + n, size - n, "%ssaved", sep);
    else if (p && qix_peer_tag(p) != CLI_TAG_SAVED)
        snprintf(buf + n, size - n, ", this time");
    else if (p)
        snprintf(buf + n, size - n, "%ssaved", sep);
    if (!buf[0])
        snprintf(buf, size, "-");
}

// An entry with none of these gets no row of its own, but a peer with the same key is still listed
// by the second loop of local_rows().
bool worth_showing(const local_device *d) { return d->name[0] || d->nick[0] || d->save || d->has_key; }

} // namespace

void qix_cli_nodes_header(qix_out *out)
{
    qix_out_printf(out, TABLE_FMT, "NODE", "NAME", "ACCOUNT", "HERE", "NICK");
}

void qix_cli_nodes_line(qix_engine *e, qix_out *out, const char *key, const local_device *dev,
                        const char *account)
{
    // Both the peer and dev may be null; each cell then falls back to "-" or an empty nick. A
    // peer's nick wins over the entry's.
    qix_peer *p = qix_peers_find(e->peers, key);
    char here[200];
    here_text(e, key, dev, p, here, sizeof here);
    const char *nick = p ? qix_peer_nick(p) : dev ? dev->nick : "";
    // The name, the account's role, the status text and the nick (the platform's alias) come
    // from the device or the platform.
    char name[4 * sizeof dev->name], acct[4 * 64], shown_here[4 * sizeof here],
        shown_nick[4 * QIX_NICK_MAX + 1];
    qix_out_printf(out, TABLE_FMT, key, dev && dev->name[0] ? qix_text_shown(dev->name, name, sizeof name) : "-",
                   account && *account ? qix_text_shown(account, acct, sizeof acct) : "-",
                   qix_text_shown(here, shown_here, sizeof shown_here),
                   qix_text_shown(nick, shown_nick, sizeof shown_nick));
}

namespace {

// The lines of the nodes kept here, the header before the first when asked; whether one printed.
int local_rows(qix_engine *e, qix_out *out, qix_cli_filter filter, void *arg, bool header)
{
    int printed = 0;
    for (int i = 0; i < e->local.dev_count; i++) {
        const local_device *d = &e->local.devs[i];
        if (!worth_showing(d) || (filter && !filter(arg, d->key)))
            continue;
        // Counting happens even when no header is wanted, since the result depends on it. Without
        // a matching row, no header is printed either.
        if (!printed++ && header)
            qix_cli_nodes_header(out);
        qix_cli_nodes_line(e, out, d->key, d, nullptr);
    }
    for (qix_peer *p = qix_peers_first(e->peers); p; p = qix_peer_next(p)) {
        const char *key = qix_peer_name(p);
        const local_device *d = qix_local_dev(&e->local, key, 0);
        // The first loop has already dealt with these entries, so skipping them keeps a node from
        // appearing twice.
        if ((d && worth_showing(d)) || (filter && !filter(arg, key)))
            continue;
        if (!printed++ && header)
            qix_cli_nodes_header(out);
        // With no entry passed, the NAME cell is "-" and the peer's tag alone decides between
        // "saved" and "this time".
        qix_cli_nodes_line(e, out, key, nullptr, nullptr);
    }
    return printed > 0;
}

// One for the whole process, not per engine, and null until set.
qix_cli_lister g_lister;

} // namespace

int qix_cli_nodes_local(qix_engine *e, qix_out *out, qix_cli_filter filter, void *arg)
{
    return local_rows(e, out, filter, arg, true);
}

int qix_cli_nodes_rows(qix_engine *e, qix_out *out, qix_cli_filter filter, void *arg)
{
    return local_rows(e, out, filter, arg, false);
}

void qix_cli_set_lister(qix_cli_lister fn) { g_lister = fn; }
qix_cli_lister qix_cli_get_lister(void) { return g_lister; }

// m{} zeroes the slots that are not assigned here. The object's address is also the key under
// which cli_trial.cpp stores and finds the module's state.
const qix_module qix_mod_cli = [] {
    qix_module m{};
    m.name = "cli";
    m.create = cli_create;
    m.end = cli_end;
    m.destroy = cli_destroy;
    m.peer_up = cli_peer_up;
    m.peer_done = cli_peer_done;
    m.peer_fwd = cli_peer_fwd;
    m.cmds = cli_cmds;
    m.conf_set = cli_conf_set;
    return m;
}();
