// Apps: resources of saved nodes that the user keeps as applications reached on this computer
// through a saved local forward. They live in the device entry's extra "apps" of local.json; an
// app whose forward is no longer saved is not live and drops out at the next change of the
// device's saved forwards.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

// APPS_MAX bounds the apps kept per device, not for the whole store. The text limits leave out the
// terminator, so buffers built from them add one byte.
constexpr int APPS_MAX = 32;
constexpr int APPS_TOKENS = 1024;
constexpr size_t APP_NAME_MAX = 64, APP_SVC_MAX = 15, APP_PATH_MAX = 128, APP_FWD_MAX = 319;
constexpr char USAGE[] = "app [ls] | app add NODE RESOURCE [--keep] | app del NODE RESOURCE|all\n";

// One kept app. An empty svc stands for plain tcp, an empty path for none, and forward holds the
// whole printed text with its "-L " word, which is what ties the app to a saved forward.
struct app {
    std::string name, svc, path, forward;
};

void lfwd_text(const local_forward *f, char *buf, size_t size) { qix_cli_lfwd_text(f, buf, size); }

// Some saved local forward of the device prints exactly as text.
bool live(const local_device *d, const std::string &text)
{
    char buf[APP_FWD_MAX + 1];
    for (int i = 0; i < d->fwd_count; i++) {
        lfwd_text(&d->fwds[i], buf, sizeof buf);
        // The match is on the printed text, so a forward saved again with another port or bind
        // host no longer matches. It holds for apps added here because saved_forward_to prints
        // with the same function.
        if (text == buf)
            return true;
    }
    return false;
}

// A missing key, a failed read and an empty value all come back as "", so callers cannot tell them
// apart.
std::string field(const qix_json_doc *doc, int obj, const char *key, size_t max)
{
    std::string v(max + 1, '\0');
    int n = qix_json_get_str(doc, obj, key, v.data(), v.size());
    return n > 0 ? v.substr(0, (size_t)n) : "";
}

// The live apps of a device (all of them with all set, for rewriting).
std::vector<app> read_apps(const local_device *d)
{
    std::vector<app> apps;
    const char *text = qix_local_ext(d, "apps");
    if (!text)
        return apps;
    std::vector<qix_json_tok> toks(APPS_TOKENS);
    qix_json_doc doc;
    // A text that does not parse, or whose root is not an array, counts as no apps. At one token
    // per key, value and bracketed group, a full list of 32 apps with four fields needs 1 + 32 * 9
    // = 289 tokens, well within APPS_TOKENS.
    if (qix_json_parse(&doc, text, strlen(text), toks.data(), APPS_TOKENS) < 0 ||
        doc.toks[0].type != QIX_JSON_ARR)
        return apps;
    // The limit counts the apps accepted, not the items looked at, so skipped entries do not use
    // up room.
    for (int i = 0, item; (int)apps.size() < APPS_MAX && (item = qix_json_item(&doc, 0, i)) >= 0; i++) {
        if (doc.toks[item].type != QIX_JSON_OBJ)
            continue;
        app a;
        a.name = field(&doc, item, "name", APP_NAME_MAX);
        a.svc = field(&doc, item, "svc", APP_SVC_MAX);
        // Entries that carry "type" instead of "svc" are read too; write_apps puts them back under
        // "svc".
        if (a.svc.empty())
            a.svc = field(&doc, item, "type", APP_SVC_MAX);
        // "tcp" is folded into the empty svc so that both spellings behave alike; cmd_ls prints
        // the word again.
        if (a.svc == "tcp")
            a.svc.clear();
        a.path = field(&doc, item, "path", APP_PATH_MAX);
        a.forward = field(&doc, item, "forward", APP_FWD_MAX);
        // Apps without a name or with a forward no longer saved are left out here. Callers that
        // write back what they read therefore drop such entries for good.
        if (!a.name.empty() && !a.forward.empty() && live(d, a.forward))
            apps.push_back(a);
    }
    return apps;
}

void jstr(qix_out *out, const std::string &s) { qix_out_json_str(out, s.data(), s.size()); }

// Writes the list into the device's extra (removed when empty); 0, or -1 (no memory).
int write_apps(local_device *d, const std::vector<app> &apps)
{
    // A null value removes the extra, so a device without apps carries no empty array.
    if (apps.empty())
        return qix_local_ext_set(d, "apps", nullptr) < 0 ? -1 : 0;
    qix_out out = {};
    qix_out_write(&out, "[", 1);
    for (size_t i = 0; i < apps.size(); i++) {
        const app &a = apps[i];
        qix_out_printf(&out, "%s{\"name\": ", i ? ", " : "");
        jstr(&out, a.name);
        if (!a.svc.empty()) {
            qix_out_printf(&out, ", \"svc\": ");
            jstr(&out, a.svc);
        }
        if (!a.path.empty()) {
            qix_out_printf(&out, ", \"path\": ");
            jstr(&out, a.path);
        }
        qix_out_printf(&out, ", \"forward\": ");
        jstr(&out, a.forward);
        qix_out_write(&out, "}", 1);
    }
    qix_out_write(&out, "]", 1);
    // The writes above are not checked one by one: out.failed is looked at once here, before
    // anything is stored, so a list cut short by lack of memory never replaces the old one.
    int r = out.failed ? -1 : qix_local_ext_set(d, "apps", out.data);
    qix_out_free(&out);
    return r < 0 ? -1 : 0;
}

// The ends of a forward text "-L [BIND:]PORT:HOST:HOSTPORT": its target ("HOST:PORT", or
// "[V6]:PORT") and local port. False when it has none.
bool ends(const std::string &text, std::string *target, std::string *port)
{
    // The text is cut from the right, since the target comes last and the bind host may be absent.
    // "-L 8080:db:5432" gives port text 5432, then host db, then local port 8080, so the target is
    // "db:5432". Texts of kind D and R stop at this test.
    if (text.compare(0, 3, "-L ") != 0)
        return false;
    std::string s = text.substr(3);
    size_t c = s.rfind(':');
    // This refuses a text with no ':' as well as one that starts or ends with its last ':'. With c
    // above 0, rest is not empty, which rest.back() below needs.
    if (c == std::string::npos || c == 0 || c + 1 >= s.size())
        return false;
    std::string tport = s.substr(c + 1), rest = s.substr(0, c), host;
    // A bracketed host holds colons of its own, so it is cut at its '[' instead of at a ':'. For
    // "8080:[::1]:443", rest is "8080:[::1]" and open is 5; the host is the 10 - 5 - 2 = 3
    // characters "::1", and rest shrinks to "8080".
    if (rest.back() == ']') {
        size_t open = rest.rfind('[');
        if (open == std::string::npos || open == 0 || rest[open - 1] != ':')
            return false;
        host = rest.substr(open + 1, rest.size() - open - 2);
        *target = "[" + host + "]:" + tport;
        rest = rest.substr(0, open - 1);
    } else {
        size_t p = rest.rfind(':');
        if (p == std::string::npos)
            return false;
        host = rest.substr(p + 1);
        *target = host + ":" + tport;
        rest = rest.substr(0, p);
    }
    // What is left is PORT or BIND:PORT. Taking the part after the last ':' also works for a
    // bracketed bind host: "[::]:8080" gives 8080.
    size_t lp = rest.rfind(':');
    *port = lp == std::string::npos ? rest : rest.substr(lp + 1);
    // On a false return target may already have been written, so callers use the results only
    // after true.
    return !port->empty();
}

std::string address(const app &a)
{
    std::string target, port;
    if (!ends(a.forward, &target, &port))
        return "-";
    if (a.svc == "http" || a.svc == "https")
        return a.svc + "://127.0.0.1:" + port + (a.path.empty() ? "/" : a.path);
    return "127.0.0.1:" + port;
}

std::string res_target(const qix_res *r)
{
    std::string t = r->target;
    if (t.compare(0, 10, "localhost:") == 0)
        t = "127.0.0.1:" + t.substr(10);
    return t;
}

// Finds the device entry for what the user typed, without making one. Digits and blanks are a
// number, so "123 456 789" looks up key "123456789". Other text is tried as a saved name first,
// then through the peers' resolver.
local_device *dev_of(qix_engine *e, const char *node)
{
    bool digits = *node != 0;
    std::string key;
    for (const char *c = node; *c; c++) {
        if (isdigit((unsigned char)*c))
            key.push_back(*c);
        else if (*c != ' ')
            digits = false;
    }
    // A number is final: when no entry has it, the result is null and names are not tried. A text
    // of blanks alone has an empty key and goes on to the name lookup.
    if (digits && !key.empty())
        return qix_local_dev(&e->local, key.c_str(), 0);
    if (local_device *d = qix_local_by_name(&e->local, node))
        return d;
    char buf[QIX_LOCAL_KEY_MAX + 1];
    return qix_local_dev(&e->local, qix_peers_resolve(e->peers, node, buf, sizeof buf), 0);
}

// The name for messages: the live peer's if there is one, else the saved name, else the key.
const char *shown(qix_engine *e, const local_device *d)
{
    if (qix_peer *p = qix_peers_find(e->peers, d->key))
        return qix_peer_shown(p);
    return d->name[0] ? d->name : d->key;
}

// A text the device chose (a resource's name, service or type) as the terminal may show it.
std::string peer_text(const std::string &v)
{
    // Room for four output characters per input byte plus the terminator. Returning through
    // c_str() cuts the unused padding off the string.
    std::string s(4 * v.size() + 1, '\0');
    qix_text_shown(v.c_str(), s.data(), s.size());
    return s.c_str();
}

// Returns an exit code, not a 0 or -1 result. After a failure the change stays in the entry in
// memory.
int save(qix_engine *e, qix_out *out)
{
    if (qix_local_save(&e->local) == 0)
        return 0;
    qix_out_printf(out, "cannot write %s\n", e->local.path);
    return 1;
}

int cmd_ls(qix_engine *e, qix_out *out)
{
    int n = 0;
    for (int i = 0; i < e->local.dev_count; i++) {
        const local_device *d = &e->local.devs[i];
        // Liveness is worked out anew on each listing, so an app disappears from it as soon as its
        // forward is gone, even while its entry is still stored.
        for (const app &a : read_apps(d)) {
            qix_out_printf(out, "%-20s %-16s %-8s %s\n", peer_text(a.name).c_str(), shown(e, d),
                           a.svc.empty() ? "tcp" : peer_text(a.svc).c_str(), peer_text(address(a)).c_str());
            n++;
        }
    }
    if (!n)
        qix_out_printf(out, "no apps yet (qix app add NODE RESOURCE: a resource with a saved forward to it)\n");
    return 0;
}

// The resources the device published (live peer first, else those saved); false when none.
bool resources_of(qix_engine *e, const local_device *d, std::vector<qix_res> *list)
{
    qix_peer *p = qix_peers_find(e->peers, d->key);
    const char *text = p ? qix_peer_resources(p) : nullptr;
    if (!text || !*text)
        text = d->resources;
    if (!text || !*text)
        return false;
    std::vector<qix_json_tok> toks(APPS_TOKENS);
    qix_json_doc doc;
    if (qix_json_parse(&doc, text, strlen(text), toks.data(), APPS_TOKENS) < 0)
        return false;
    // The parser fills the array in place, so the vector is first sized to the maximum and then
    // cut to the number read. A failed read and an empty list both end as false.
    list->resize(QIX_RES_LIST_MAX);
    char err[128];
    int n = qix_res_parse(&doc, 0, list->data(), QIX_RES_LIST_MAX, err, sizeof err);
    list->resize(n > 0 ? (size_t)n : 0);
    return n > 0;
}

// The saved forward of the device to target (the last one), as its text; "" when none.
std::string saved_forward_to(const local_device *d, const std::string &target)
{
    char buf[APP_FWD_MAX + 1];
    for (int i = d->fwd_count - 1; i >= 0; i--) {
        lfwd_text(&d->fwds[i], buf, sizeof buf);
        std::string t, port;
        if (ends(buf, &t, &port) && t == target)
            return buf;
    }
    return "";
}

// "--keep": a live, unsaved L forward of the peer to the resource becomes a saved one. -1 to go
// on as plain "app add", else the exit code of a failure.
int keep_live(qix_engine *e, const char *node, local_device *d, const char *resource, qix_out *out)
{
    char buf[QIX_LOCAL_KEY_MAX + 1];
    // The peer may be connected without a device entry, so a null d falls back to resolving the
    // typed text.
    qix_peer *p = qix_peers_find(e->peers, d ? d->key : qix_peers_resolve(e->peers, node, buf, sizeof buf));
    if (!p || qix_peer_tag(p) == QIX_PEER_TAG_PLATFORM)
        return -1;
    const char *text = qix_peer_resources(p);
    if (!text || !*text)
        return -1;
    std::vector<qix_json_tok> toks(APPS_TOKENS);
    qix_json_doc doc;
    std::vector<qix_res> list(QIX_RES_LIST_MAX);
    char err[128];
    int n = qix_json_parse(&doc, text, strlen(text), toks.data(), APPS_TOKENS) < 0
                ? -1
                : qix_res_parse(&doc, 0, list.data(), QIX_RES_LIST_MAX, err, sizeof err);
    const qix_res *r = nullptr;
    for (int i = 0; i < n && !r; i++)
        if (strcmp(list[i].name, resource) == 0)
            r = &list[i];
    // Resources that cannot be an app return -1 without a message, because cmd_add makes the same
    // tests and words the refusal.
    if (!r || !qix_res_is_service(r) || strcmp(r->type, "udp") == 0)
        return -1;
    std::string target = res_target(r);
    // A saved forward to the target already serves the app, so repeating the command with --keep
    // changes no forward.
    if (d && !saved_forward_to(d, target).empty())
        return -1;
    int found = -1;
    std::string spec;
    for (int i = 0; i < qix_peer_nfwd(p); i++) {
        qix_forward *f = qix_peer_forward_at(p, i);
        // Forwards that are already saved or belong to a mapping are passed over; only a plain L
        // forward can be turned into a saved one.
        if (!f || f->kind != 'L' || f->saved || f->mapping_id)
            continue;
        char t[APP_FWD_MAX + 1];
        if (qix_cli_fwd_text(p, i, t, sizeof t) < 0)
            continue;
        std::string tgt, port;
        // There is no break, so the last match wins, as in saved_forward_to. The +3 drops "-L ",
        // which ends() has just confirmed, because the commands below take the kind as a word of
        // its own.
        if (ends(t, &tgt, &port) && tgt == target) {
            found = i;
            spec = t + 3;
        }
    }
    if (found < 0) {
        qix_out_printf(out, "%s: no forward open to %s to keep (qix forward %s add -L PORT:%s --save)\n",
                       qix_peer_shown(p), target.c_str(), node, target.c_str());
        return 1;
    }
    // A copy of the name, so the argument arrays below do not depend on the peer's own storage
    // while commands change it.
    std::string key = qix_peer_name(p);
    // The node has to be kept before its forward can be, and cmd_add later refuses an entry
    // without save.
    if (qix_peer_tag(p) != QIX_PEER_TAG_SAVED) {
        const char *args[] = {key.c_str()};
        int rc = qix_cli_node_add(e, 1, args, 0, out);
        if (rc != 0)
            return rc;
    }
    // The delete command takes the forward's id, not its index in the peer's list.
    std::string num = std::to_string(qix_peer_forward_id(p, found));
    // The live forward is closed before the saved one is opened because both listen on the same
    // local port.
    const char *del[] = {key.c_str(), "del", num.c_str()};
    int rc = qix_cli_forward(e, 3, del, out);
    if (rc != 0)
        return rc;
    const char *add[] = {key.c_str(), "add", "-L", spec.c_str(), "--save"};
    rc = qix_cli_forward(e, 5, add, out);
    if (rc == 3) // open and saved in memory: local.json is written with the next save that works
        return -1;
    if (rc != 0) {
        // The live forward comes back as it was, so the failed step loses nothing.
        const char *back[] = {key.c_str(), "add", "-L", spec.c_str()};
        // The output of the restoring command is thrown away; the user sees the first failure, and
        // a further line only if reopening fails too.
        qix_out scratch = {};
        if (qix_cli_forward(e, 4, back, &scratch) != 0)
            qix_out_printf(out, "%s: the forward -L %s could not be opened again\n", qix_peer_shown(p),
                           spec.c_str());
        qix_out_free(&scratch);
        return rc;
    }
    return -1;
}

int cmd_add(qix_engine *e, const char *node, const char *resource, bool keep, qix_out *out)
{
    local_device *d = dev_of(e, node);
    if (keep) {
        int rc = keep_live(e, node, d, resource, out);
        if (rc >= 0)
            return rc;
        d = dev_of(e, node); // the forward command may have made the entry
    }
    // Forwards and apps live in the saved entry, so a device known but not marked for saving is
    // refused as well.
    if (!d || !d->save) {
        qix_out_printf(out, "%s: not a node kept here (qix node add %s keeps it)\n", node, node);
        return 1;
    }
    std::vector<qix_res> list;
    if (!resources_of(e, d, &list)) {
        qix_out_printf(out, "%s: nothing heard from it yet (its resources come with a session)\n", shown(e, d));
        return 1;
    }
    const qix_res *r = nullptr;
    for (const qix_res &x : list)
        if (!r && strcmp(x.name, resource) == 0)
            r = &x;
    if (!r) {
        qix_out_printf(out, "%s: it publishes no resource \"%s\" (qix resource ls %s)\n", shown(e, d), resource, node);
        return 1;
    }
    if (!qix_res_is_service(r) || strcmp(r->type, "udp") == 0) {
        qix_out_printf(out, "%s: a %s resource: only a web page or a port service (tcp) is an app\n",
                       peer_text(r->name).c_str(), peer_text(r->type).c_str());
        return 2;
    }
    std::string target = res_target(r);
    // This is the printed text of a forward saved now, so the app made from it passes live() on
    // the next read.
    std::string fwd = saved_forward_to(d, target);
    if (fwd.empty()) {
        qix_out_printf(out, "%s: no saved forward to %s (qix forward %s add -L PORT:%s --save)\n",
                       peer_text(r->name).c_str(), peer_text(target).c_str(), node, peer_text(target).c_str());
        return 1;
    }
    app a{r->name, r->service, r->path, fwd};
    if (a.svc == "tcp")
        a.svc.clear();
    // Apps that are no longer live are already gone from this list, so they do not count towards
    // the limit and vanish with the write below.
    std::vector<app> apps = read_apps(d);
    bool replaced = false;
    for (app &x : apps)
        if (x.name == a.name) {
            // The name identifies an app within its device: adding it again updates service, path
            // and forward in place and keeps its position, even when the list is full.
            x = a;
            replaced = true;
        }
    if (!replaced) {
        if ((int)apps.size() >= APPS_MAX) {
            qix_out_printf(out, "%s: %d apps already\n", shown(e, d), APPS_MAX);
            return 1;
        }
        apps.push_back(a);
    }
    if (write_apps(d, apps) < 0) {
        qix_out_printf(out, "no memory\n");
        return 1;
    }
    if (save(e, out))
        return 1;
    qix_out_printf(out, "%s: %s is one of my apps (%s)\n", shown(e, d), peer_text(a.name).c_str(),
                   peer_text(address(a)).c_str());
    QIX_LOGI("app %s of %s added", peer_text(a.name).c_str(), d->key);
    return 0;
}

int cmd_del(qix_engine *e, const char *node, const char *name, qix_out *out)
{
    local_device *d = dev_of(e, node);
    // An unknown node gives an empty list and so ends in the "no app" message below.
    std::vector<app> apps = d ? read_apps(d) : std::vector<app>();
    size_t before = apps.size();
    // The word "all" takes precedence over an app that happens to bear that name.
    bool all = strcmp(name, "all") == 0;
    std::vector<app> left;
    for (const app &a : apps)
        if (!all && a.name != name)
            left.push_back(a);
    int dropped = (int)(before - left.size());
    if (!dropped) {
        qix_out_printf(out, "%s: no app \"%s\" (qix app lists them)\n", node, name);
        return 1;
    }
    if (write_apps(d, left) < 0) {
        qix_out_printf(out, "no memory\n");
        return 1;
    }
    if (save(e, out))
        return 1;
    qix_out_printf(out, "%s: %d app%s removed\n", shown(e, d), dropped, dropped == 1 ? "" : "s");
    return 0;
}

} // namespace

// argv[0] is the command word, so "app add NODE RESOURCE" has argc 4. The command finishes before
// it returns, with the exit code as result, and so leaves the done callback unused. Wrong words
// give 2.
int qix_cmd_app(qix_engine *e, int argc, const char *const *argv, qix_cmd_done, void *, qix_out *out)
{
    const char *sub = argc > 1 ? argv[1] : "ls";
    if (strcmp(sub, "ls") == 0 && argc <= 2)
        return cmd_ls(e, out);
    // The fifth word has been checked to be "--keep", so argc == 5 serves as the flag.
    if (strcmp(sub, "add") == 0 && (argc == 4 || (argc == 5 && strcmp(argv[4], "--keep") == 0)))
        return cmd_add(e, argv[2], argv[3], argc == 5, out);
    if (strcmp(sub, "del") == 0 && argc == 4)
        return cmd_del(e, argv[2], argv[3], out);
    qix_out_printf(out, "%s", USAGE);
    return 2;
}

// Writes the live apps of all devices as one array for the status output. Unlike the stored form,
// svc and path are written even when empty, and node carries the device key. Texts go out through
// the JSON writer, not through peer_text, which is for the terminal.
void qix_apps_json(qix_engine *e, qix_out *out)
{
    qix_out_write(out, "[", 1);
    bool first = true;
    for (int i = 0; i < e->local.dev_count; i++) {
        const local_device *d = &e->local.devs[i];
        for (const app &a : read_apps(d)) {
            qix_out_printf(out, "%s{\"node\":", first ? "" : ",");
            first = false;
            qix_out_json_str(out, d->key, strlen(d->key));
            qix_out_printf(out, ",\"name\":");
            jstr(out, a.name);
            qix_out_printf(out, ",\"svc\":");
            jstr(out, a.svc);
            qix_out_printf(out, ",\"path\":");
            jstr(out, a.path);
            qix_out_printf(out, ",\"forward\":");
            jstr(out, a.forward);
            qix_out_write(out, "}", 1);
        }
    }
    qix_out_write(out, "]", 1);
}

void qix_apps_prune(qix_engine *, const local_device *dev)
{
    // Devices without apps are left untouched.
    if (!qix_local_ext(dev, "apps"))
        return;
    // The hook hands the entry read-only; the entry is the store's own, changed in memory and
    // written with the save that follows the change of forwards.
    local_device *d = const_cast<local_device *>(dev);
    // Reading leaves out the apps whose forward is gone, so writing the result back is the whole
    // prune. If the write fails, later reads still filter those apps out.
    write_apps(d, read_apps(d));
}
