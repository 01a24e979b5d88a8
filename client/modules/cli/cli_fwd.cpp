// "forward": the forwards of the peers, listed, added and removed; the add and delete steps
// that "node add" shares; the on-demand rule of saved peers.
//
//   forward [NODE]                        list (all peers, or one)
//   forward del NUMBER...                 remove forwards by number
//   forward NODE add -X SPEC... [--save]  add, through the peer's operations
//   forward NODE del NUMBER|-X SPEC...    remove by number or by text
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "cli_int.h"
#include "cli_words.h"
#include "engine/core/engine.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "fwd_text.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {

const char FWD_USAGE[] = "forward [NODE] | forward NODE add -L|-D|-R SPEC... [--save] | forward "
                         "del NUMBER... | forward NODE del NUMBER|-L|-D|-R SPEC...\n";

bool all_digits(const char *w)
{
    if (!*w)
        return false;
    for (; *w; w++)
        if (*w < '0' || *w > '9')
            return false;
    return true;
}

// The platform mapping a forward belongs to; 0 for none (module kinds keep their own value).
uint64_t mapping_of(qix_peer *p, int index)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    return f && !f->mod ? f->mapping_id : 0;
}

// A bind address that only this computer reaches.
bool loopback(const char *host)
{
    return !host || !*host || strncmp(host, "127.", 4) == 0 || strcmp(host, "::1") == 0 ||
           strcmp(host, "localhost") == 0;
}

// A SOCKS proxy that listens beyond this computer: whoever reaches the port reaches the node's
// network through it.
bool socks_open(const qix_forward *f)
{
    return f && !f->mod && f->kind == 'D' && !loopback(f->bind_host);
}

// The status of forward index of p as "qix forward" shows it: the port the system chose for a
// port 0, a SOCKS proxy open to the network marked, and why the device refuses the traffic (its
// own word when it gave one) or what it would publish to take it.
void fwd_status(qix_peer *p, int index, char *buf, size_t size)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    size_t n = strlen(buf);
    if (f && !f->mod && !f->reverse && f->bind_port == 0 && f->up && f->local_port > 0 && n < size)
        n += (size_t)snprintf(buf + n, size - n, " (port %d)", (int)f->local_port);
    if (socks_open(f) && n < size)
        n += (size_t)snprintf(buf + n, size - n, ", open to the network");
    if (f && f->reverse && f->refused && !f->up && n < size)
        snprintf(buf + n, size - n, " (on the device: qix resource add reverse %s%d NAME)",
                 strcmp(f->bind_host, "0.0.0.0") ? "" : "lan:", (int)f->bind_port);
    bool refusing = f && f->up && f->refusing && !qix_forward_full(f); // "up, full" comes first
    const char *said = refusing ? qix_forward_refused_why(f) : nullptr;
    if (said && n < size) {
        snprintf(buf + n, size - n, " (the device: %s)", said);
    } else if (refusing && !f->mod && !f->reverse && !f->socks &&
               f->refusing != QIX_FWD_REFUSING_FAILED && n < size) {
        bool v6 = strchr(f->target_host, ':') != nullptr;
        snprintf(buf + n, size - n, " (on the device: qix resource add %s %s%.63s%s:%d NAME)",
                 f->udp ? "udp" : "tcp", v6 ? "[" : "", f->target_host, v6 ? "]" : "",
                 (int)f->target_port);
    }
}

bool has_reverse(qix_peer *p)
{
    for (int i = 0; i < qix_peer_nfwd(p); i++) {
        qix_forward *f = qix_peer_forward_at(p, i);
        if (f && f->kind == 'R')
            return true;
    }
    return false;
}

// 2 for the codes that mean refused input, 1 for the rest (a node that holds all the forwards
// it may refuses another: a failure, not a usage error).
int fail_code(int rc) { return rc == QIX_EARG || rc == QIX_EEXISTS || rc == QIX_EMODULE ? 2 : 1; }

void peer_head(qix_peer *p, qix_out *out)
{
    const char *label = qix_peer_label(p);
    if (label && *label)
        qix_out_printf(out, "%s (%s) (%s)\n", label, qix_peer_name(p), qix_cli_tag_name(qix_peer_tag(p)));
    else
        qix_out_printf(out, "%s (%s)\n", qix_peer_name(p), qix_cli_tag_name(qix_peer_tag(p)));
}

void list_peer(qix_peer *p, qix_out *out)
{
    peer_head(p, out);
    for (int i = 0; i < qix_peer_nfwd(p); i++) {
        char text[QIX_CLI_TEXT_MAX], status[256], origin[40];
        int saved = 0;
        if (qix_cli_fwd_text(p, i, text, sizeof text) != 0 ||
            !qix_peer_forward_info(p, i, nullptr, nullptr, &saved, status, sizeof status))
            continue;
        fwd_status(p, i, status, sizeof status);
        uint64_t mapping = mapping_of(p, i);
        if (mapping)
            snprintf(origin, sizeof origin, "platform #%llu", (unsigned long long)mapping);
        else
            snprintf(origin, sizeof origin, "%s", saved ? "saved" : "temporary");
        qix_out_printf(out, "    %3d  %-39s %-12s %s\n", (int)qix_peer_forward_id(p, i), text,
                       origin, status);
    }
}

// Removes a platform peer none of whose forwards is left.
void drop_if_unused(qix_engine *e, qix_peer *p)
{
    if (qix_peer_tag(p) != CLI_TAG_PLATFORM || qix_peer_forward_used(p) > 0)
        return;
    qix_mods_peer_removing(e, p);
    QIX_LOGI("%s: no mapping left, session closed", qix_peer_shown(p));
    qix_peers_remove(e->peers, p);
    qix_mods_peer_removed(e);
}

// The index of the forward of p whose text is "KIND SPEC" as the user wrote it, or -1.
int find_by_text(qix_engine *e, qix_peer *p, const char *kind, const char *spec)
{
    char want[QIX_CLI_TEXT_MAX + 8], have[QIX_CLI_TEXT_MAX + 8];
    char letter = kind[1];
    if (letter == 'L' || letter == 'D' || letter == 'R') {
        char scratch[QIX_CLI_TEXT_MAX];
        qix_forward_opt o;
        if (qix_fwd_parse(letter, spec, &o, scratch, sizeof scratch) != 0)
            return -1;
        char text[QIX_CLI_TEXT_MAX];
        qix_fwd_spec(letter, (int)o.protocol, o.bind_host ? o.bind_host : "127.0.0.1", o.bind_port,
                     o.target_host, o.target_port, text, sizeof text);
        snprintf(want, sizeof want, "-%c %s", letter, text);
    } else {
        char norm[QIX_CLI_TEXT_MAX];
        snprintf(want, sizeof want, "%s %s", kind,
                 qix_peers_kind_norm(e->peers, letter, spec, norm, sizeof norm));
    }
    for (int i = 0; i < qix_peer_nfwd(p); i++)
        if (qix_cli_fwd_text(p, i, have, sizeof have) == 0 && strcmp(have, want) == 0)
            return i;
    return -1;
}

// Removes forward index of p, shown as "KIND SPEC".
int del_at(qix_engine *e, qix_peer *p, int index, const char *kind, const char *spec, qix_out *out)
{
    const char *who = qix_peer_shown(p);
    if (mapping_of(p, index)) {
        qix_out_printf(out, "%s: %s %s is saved on the platform (removed there)\n", who, kind, spec);
        return 1;
    }
    qix_forward *f = qix_peer_forward_at(p, index);
    int saved = f && f->saved;
    int rc;
    // Its open connections are not cut: they stay until they end (those of a published
    // forward end with it, which counts them down as they go).
    char stay[64] = "";
    if (f && f->mod) {
        // A module kind's forward came in through the peer (qix_peer_forward_add_kind) and
        // leaves the same way: the public remove is not for module kinds.
        rc = saved ? qix_ops_record_fwd(e, p, index, 0) : 0;
        if (qix_peer_forward_del_at(p, index) != 0)
            rc = QIX_ENOTFOUND;
    } else {
        rc = qix_forward_remove(e, qix_peer_forward_id(p, index));
    }
    int open = f && !f->udp ? f->active : 0;
    if (open > 0)
        snprintf(stay, sizeof stay, "; %d connection%s open until %s", open,
                 open == 1 ? " stays" : "s stay", open == 1 ? "it ends" : "they end");
    if (rc == 0) {
        QIX_LOGI("%s: mapping %s %s removed", who, kind, spec);
        qix_out_printf(out, "%s: %s %s removed%s%s\n", who, kind, spec,
                       saved ? " (also from the configuration)" : "", stay);
        return 0;
    }
    if (rc == QIX_EUNSAVED) {
        QIX_LOGW("%s: mapping %s %s removed, but cannot write %s: not saved yet", who, kind, spec,
                 e->local.path);
        qix_out_printf(out, "%s: %s %s removed, but cannot write %s yet%s\n", who, kind, spec,
                       e->local.path, stay);
        return 3;
    }
    qix_out_printf(out, "%s: %s %s not removed\n", who, kind, spec);
    return fail_code(rc);
}

// Removes forward number id (any peer when p is null); 1 when it names none.
int del_number(qix_engine *e, qix_peer *p, const char *word, const char *node, qix_out *out,
               qix_peer **owner)
{
    int index = -1;
    unsigned long id = all_digits(word) && strlen(word) < 11 ? strtoul(word, nullptr, 10) : 0;
    qix_peer *q = id && id <= UINT32_MAX ? qix_peers_fwd_find(e->peers, (uint32_t)id, &index) : nullptr;
    if (!q || (p && q != p)) {
        if (p)
            qix_out_printf(out, "%s: no forward number %s (forward %s lists them)\n",
                           qix_peer_shown(p), word, node);
        else
            qix_out_printf(out, "no forward number %s (forward lists them)\n", word);
        return 1;
    }
    *owner = q;
    char text[QIX_CLI_TEXT_MAX];
    if (qix_cli_fwd_text(q, index, text, sizeof text) != 0)
        return 1;
    text[2] = 0; // "-X" and the forward text after the blank
    return del_at(e, q, index, text, text + 3, out);
}

// The result of items run in order: the first non-zero, where a later failure replaces a 3.
int merge(int so_far, int rc)
{
    if (so_far == 0 || (so_far == 3 && rc != 0 && rc != 3))
        return rc;
    return so_far;
}

int list(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    qix_peer *only = nullptr;
    if (argc == 1) {
        if (strcmp(argv[0], "add") == 0 || strcmp(argv[0], "del") == 0) {
            qix_out_printf(out, "the node comes first: forward NODE %s ...\n", argv[0]);
            return 2;
        }
        if (!(only = qix_peers_find(e->peers, argv[0]))) {
            qix_out_printf(out, "%s: not a node this one connects to\n", argv[0]);
            return 1;
        }
        list_peer(only, out);
        return 0;
    }
    for (qix_peer *p = qix_peers_first(e->peers); p; p = qix_peer_next(p))
        list_peer(p, out);
    return 0;
}

int del_numbers(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    char why[300];
    if (qix_words_forward_del_bad(argc - 1, argv + 1, why, sizeof why) != 0) {
        qix_out_printf(out, "%s\n", why);
        return 2;
    }
    int result = 0;
    for (int i = 1; i < argc; i++) {
        qix_peer *owner = nullptr;
        int rc = del_number(e, nullptr, argv[i], nullptr, out, &owner);
        if (owner && rc != 1)
            drop_if_unused(e, owner);
        if (rc != 0 && rc != 3)
            result = 1;
        else if (rc == 3 && result == 0)
            result = 3;
    }
    return result;
}

// The items after NODE add|del: 0 when they read, else the usage (2).
int check_items(bool add, int argc, const char *const *argv, int *save, int *reverse)
{
    int items = 0;
    for (int i = 0; i < argc; i++) {
        if (qix_cli_kind_word(argv[i])) {
            if (i + 1 >= argc)
                return 2;
            *reverse |= argv[i][1] == 'R';
            i++;
        } else if (add && strcmp(argv[i], "--save") == 0) {
            *save = 1;
            continue;
        } else if (add || !all_digits(argv[i])) {
            return 2;
        }
        items++;
    }
    return items ? 0 : 2;
}

int node_items(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    const char *node = argv[0];
    bool add = strcmp(argv[1], "add") == 0;
    int save = 0, reverse = 0;
    if (check_items(add, argc - 2, argv + 2, &save, &reverse) != 0) {
        qix_out_printf(out, "%s", FWD_USAGE);
        return 2;
    }
    qix_peer *p = qix_peers_find(e->peers, node);
    if (!p) {
        qix_out_printf(out, "%s: not a node this one connects to\n", node);
        return 1;
    }
    if (save && qix_peer_tag(p) != CLI_TAG_SAVED) {
        qix_out_printf(out, "%s is a temporary peer: its mappings are temporary too (node add keeps it)\n",
                       qix_peer_shown(p));
        return 2;
    }
    if (add && reverse && qix_peer_connect_mode(p) == QIX_CONNECT_ON_DEMAND) {
        if (qix_cli_on_demand_rule(e) && !qix_cli_hand_set(e, p))
            qix_cli_apply_rule(e, p, 1);
        if (qix_peer_connect_mode(p) == QIX_CONNECT_ON_DEMAND) {
            qix_out_printf(out, "%s: an on-demand node cannot have a reverse forward\n", qix_peer_shown(p));
            return 2;
        }
    }
    if (add)
        return qix_cli_add_words(e, p, argc - 2, argv + 2, save, out, nullptr);
    int result = 0;
    for (int i = 2; i < argc; i++) {
        int rc;
        if (qix_cli_kind_word(argv[i])) {
            rc = qix_cli_del_step(e, p, argv[i], argv[i + 1], out);
            i++;
        } else {
            qix_peer *owner = nullptr;
            rc = del_number(e, p, argv[i], node, out, &owner);
        }
        result = merge(result, rc);
    }
    if (qix_cli_on_demand_rule(e))
        qix_cli_apply_rule(e, p, 0);
    drop_if_unused(e, p);
    return result;
}

// The add step: one forward KIND SPEC for p, saved or not; its line into out, and " KIND SPEC"
// into added (when not null) once it is in effect. The exit code; *full is set, and nothing
// said, when p holds all the forwards it may.
int add_step(qix_engine *e, qix_peer *p, const char *kind, const char *spec, int save,
             qix_out *out, qix_out *added, bool *full)
{
    if (!qix_cli_kind_word(kind)) {
        qix_out_printf(out, "%s: -L, -D or -R\n", kind);
        return 2;
    }
    const char *who = qix_peer_shown(p);
    char letter = kind[1], err[QIX_FWD_ERR_MAX + 160] = "";
    int rc;
    uint32_t fwd_id = 0;
    char where[QIX_CLI_TEXT_MAX] = ""; // the address a -L or -D listens on
    // A saved add of a forward that runs for this run only keeps that one: none is made.
    int before = qix_peer_forward_used(p);
    if (letter == 'L' || letter == 'D' || letter == 'R') {
        char scratch[QIX_CLI_TEXT_MAX];
        qix_forward_opt o;
        if (qix_fwd_parse(letter, spec, &o, scratch, sizeof scratch) != 0) {
            char why[200];
            qix_fwd_why(letter, spec, why, sizeof why);
            qix_out_printf(out, "%s: bad forward %s %s: %s\n", who, kind, spec, why);
            return 2;
        }
        o.flags = save ? QIX_PERSIST : 0;
        const char *host = o.bind_host && *o.bind_host ? o.bind_host : "127.0.0.1";
        bool v6 = strchr(host, ':') != nullptr;
        snprintf(where, sizeof where, "%s%s%s:%d", v6 ? "[" : "", host, v6 ? "]" : "",
                 (int)o.bind_port);
        rc = qix_forward_create(e, qix_peer_id(p), &o, &fwd_id, err, sizeof err);
    } else {
        // Without the right to make a network device, a -T forward would retry opening the
        // device for ever: refused now, with that reason.
        if (letter == 'T' && !qix_net_admin()) {
            qix_out_printf(out, "%s: -T %s: cannot open /dev/net/tun: needs CAP_NET_ADMIN (run "
                                "qix as root)\n", who, spec);
            return 2;
        }
        int index = qix_peer_forward_add_kind(p, letter, spec, save, err, sizeof err);
        if (index == -2) // all its forwards in use
            rc = QIX_EFULL;
        else if (index == -3) { // what it needs is held elsewhere: a failure, not a bad value
            qix_out_printf(out, "%s\n", err[0] ? err : "not added");
            return 1;
        } else if (index < 0) {
            qix_out_printf(out, "%s\n", err[0] ? err : "not added");
            return 2;
        } else {
            rc = save ? qix_ops_record_fwd(e, p, index, 1) : 0;
        }
    }
    if (rc == QIX_EFULL) {
        *full = true;
        return fail_code(rc);
    }
    const char *done = qix_peer_forward_used(p) > before ? "added" : "kept";
    if (rc == 0 || rc == QIX_EUNSAVED) {
        if (rc == QIX_EUNSAVED)
            QIX_LOGW("%s: mapping %s %s %s, but cannot write %s: not saved yet", who, kind, spec,
                     done, e->local.path);
        else
            QIX_LOGI("%s: mapping %s %s %s%s", who, kind, spec, done, save ? " and saved" : "");
        if (added && added->len + strlen(kind) + strlen(spec) + 2 <= QIX_CLI_ADDED_MAX)
            qix_out_printf(added, " %s %s", kind, spec);
    }
    if ((rc == 0 || rc == QIX_EUNSAVED) &&
        socks_open(qix_peer_forward_at(p, qix_peer_forward_by_id(p, fwd_id))))
        qix_out_printf(out,
                       "warning: %s %s listens beyond this computer: whoever reaches its port "
                       "reaches %s's network through it (%s 1080 listens on 127.0.0.1 only)\n",
                       kind, spec, who, kind);
    // A reverse forward asked of the device at once is added only once the device opens its
    // port: the add says so when it answers (cli_rev_wait.cpp), or that it waits and why.
    qix_forward *made = fwd_id ? qix_peer_forward_at(p, qix_peer_forward_by_id(p, fwd_id)) : nullptr;
    const char *state = made && made->reverse && made->asked && !made->up ? "asked of the device" : done;
    if (rc == 0) {
        qix_out_printf(out, "%s: %s %s %s%s\n", who, kind, spec, state, save ? " (saved)" : "");
        return 0;
    }
    if (rc == QIX_EUNSAVED) {
        qix_out_printf(out, "%s: %s %s %s, but cannot write %s yet\n", who, kind, spec, state,
                       e->local.path);
        return 3;
    }
    const char *listen_why = "cannot listen: ";
    if (where[0] && letter != 'R' && strncmp(err, listen_why, strlen(listen_why)) == 0)
        qix_out_printf(out, "%s: %s %s: cannot listen on %s: %s\n", who, kind, spec, where,
                       err + strlen(listen_why)); // which of the forwards, and where
    else if (err[0])
        qix_out_printf(out, "%s\n", err);
    else
        qix_out_printf(out, "%s: %s %s not added\n", who, kind, spec);
    return fail_code(rc);
}

} // namespace

const char *qix_cli_tag_name(uint32_t tag)
{
    return tag == CLI_TAG_SAVED ? "saved" : tag == CLI_TAG_PLATFORM ? "platform" : "temporary";
}

int qix_cli_fwd_text(qix_peer *p, int index, char *buf, size_t size)
{
    qix_forward *f = qix_peer_forward_at(p, index);
    if (!f || size < 4)
        return -1;
    snprintf(buf, size, "-%c ", f->kind);
    if (f->mod)
        snprintf(buf + 3, size - 3, "%s", f->text);
    else
        qix_fwd_spec(f->kind, (int)f->udp, f->bind_host[0] ? f->bind_host : "127.0.0.1",
                     (uint16_t)f->bind_port, f->target_host, (uint16_t)f->target_port, buf + 3,
                     size - 3);
    return 0;
}

void qix_cli_lfwd_text(const local_forward *f, char *buf, size_t size)
{
    if (size < 4) {
        if (size)
            buf[0] = 0;
        return;
    }
    snprintf(buf, size, "-%c ", f->kind);
    if (f->kind != 'L' && f->kind != 'D' && f->kind != 'R')
        snprintf(buf + 3, size - 3, "%s", f->spec);
    else
        qix_fwd_spec(f->kind, f->udp, f->listen[0] ? f->listen : "127.0.0.1", f->port, f->host,
                     f->hostport, buf + 3, size - 3);
}

int qix_cli_add_words(qix_engine *e, qix_peer *p, int n, const char *const *w, int save,
                      qix_out *out, qix_out *added)
{
    int result = 0;
    bool full = false;
    qix_out left{}; // the forwards not tried once p was full
    for (int i = 0; i + 1 < n; i++) {
        if (!qix_cli_kind_word(w[i]))
            continue; // "--save"
        const char *kind = w[i], *spec = w[++i];
        if (!full) {
            result = merge(result, add_step(e, p, kind, spec, save, out, added, &full));
            if (!full)
                continue;
        }
        qix_out_printf(&left, "%s%s %s", left.len ? ", " : "", kind, spec);
    }
    if (full)
        qix_out_printf(out, "%s: at most %d forwards per node (not added: %s)\n",
                       qix_peer_shown(p), QIX_FWD_MAX, left.failed ? "..." : left.data);
    qix_out_free(&left);
    return result;
}

int qix_cli_del_step(qix_engine *e, qix_peer *p, const char *kind, const char *spec, qix_out *out)
{
    int index = qix_cli_kind_word(kind) ? find_by_text(e, p, kind, spec) : -1;
    if (index < 0) {
        qix_out_printf(out, "%s: no mapping %s %s\n", qix_peer_shown(p), kind, spec);
        return 1;
    }
    return del_at(e, p, index, kind, spec, out);
}

int qix_cli_forward(qix_engine *e, int argc, const char *const *argv, qix_out *out)
{
    if (argc <= 1)
        return list(e, argc, argv, out);
    if (strcmp(argv[0], "del") == 0)
        return del_numbers(e, argc, argv, out);
    if (strcmp(argv[0], "add") == 0) {
        qix_out_printf(out, "the node comes first: forward NODE %s ...\n", "add");
        return 2;
    }
    if (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "del") != 0) {
        qix_out_printf(out, "%s", FWD_USAGE);
        return 2;
    }
    return node_items(e, argc, argv, out);
}

// The ids of p's forwards; their count.
static int fwd_ids(qix_peer *p, uint32_t *ids)
{
    int n = 0;
    for (int i = 0; i < qix_peer_nfwd(p) && n < QIX_FWD_MAX; i++)
        if (qix_peer_forward_at(p, i))
            ids[n++] = qix_peer_forward_id(p, i);
    return n;
}

int cmd_forward(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                qix_out *out)
{
    // "forward NODE add" that asks the device for a -R answers once the device has answered.
    qix_peer *p = argc >= 4 && strcmp(argv[2], "add") == 0 ? qix_peers_find(e->peers, argv[1])
                                                          : nullptr;
    uint32_t before[QIX_FWD_MAX], made[QIX_FWD_MAX];
    int nb = p ? fwd_ids(p, before) : 0;
    uint32_t peer_id = p ? qix_peer_id(p) : 0;
    int rc = qix_cli_forward(e, argc - 1, argv + 1, out);
    if (!p || !(p = qix_peers_by_id(e->peers, peer_id)))
        return rc;
    int nm = 0;
    uint32_t now[QIX_FWD_MAX];
    for (int i = 0, n = fwd_ids(p, now); i < n; i++)
        if (std::find(before, before + nb, now[i]) == before + nb)
            made[nm++] = now[i];
    return nm ? qix_cli_rev_hold(e, p, made, nm, rc, out, done, user) : rc;
}

void qix_cli_fwd_hint(qix_peer *p, int index, char *buf, size_t size)
{
    if (size)
        buf[0] = 0;
    fwd_status(p, index, buf, size);
}

// ---- the on-demand rule ---------------------------------------------------------------------

int qix_cli_on_demand_rule(qix_engine *e)
{
    // The peer table's idle time is what "get peer_idle" shows: one value decides both.
    return qix_peers_idle(e->peers) > 0;
}

int qix_cli_hand_set(qix_engine *e, qix_peer *p)
{
    local_device *dev = qix_local_dev(&e->local, qix_peer_name(p), 0);
    return dev && qix_local_ext(dev, "on_demand_set") != nullptr;
}

void qix_cli_apply_rule(qix_engine *e, qix_peer *p, int reverse_adding)
{
    int mode = (int)qix_peer_connect_mode(p);
    if (qix_peer_tag(p) != CLI_TAG_SAVED || mode == QIX_CONNECT_ONCE || qix_cli_hand_set(e, p))
        return;
    uint32_t want = qix_cli_on_demand_rule(e) && !reverse_adding && !has_reverse(p)
                        ? QIX_CONNECT_ON_DEMAND
                        : QIX_CONNECT_KEEP;
    if ((int)want != mode)
        qix_peer_setopt(e, qix_peer_id(p), QIX_PEER_OPT_CONNECT, &want, sizeof want);
}

void cli_conf_set(qix_engine *e, const char *key, const char *)
{
    if (strcmp(key, "peer_idle") != 0)
        return;
    for (qix_peer *p = qix_peers_first(e->peers); p; p = qix_peer_next(p))
        qix_cli_apply_rule(e, p, 0);
}
