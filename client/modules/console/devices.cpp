// The account's devices: paging through "device_list", the merge of aliases and nicks, the push
// of a nick ("device_update") and the node table with the account's devices first.
//
// 1. A job asks for the first page; each reply adds its devices and asks for the next page
//    with the cursor it gave, until the list is complete (or too long).
// 2. A job that read the whole list merges it into the device entries and saves local.json.
// 3. A listing job then prints the table and answers its command.
// Texts from the platform (cursors, aliases) go into requests through the JSON writer only.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "devices.h"
#include "engine/core/engine.h"
#include "engine/core/local.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

constexpr int ROOM_FIRST = 64;
constexpr size_t NUMBER_DIGITS = 9; // a device number: nine digits, the last a check digit
constexpr size_t REQUEST_BYTES = 1024;
constexpr size_t SYNCED_JSON_BYTES = 2 * (QIX_NICK_MAX * 6 + 2);
constexpr size_t PUSH_ERROR_MAX = 31;
const char SYNCED[] = "nick_synced";

struct acct_dev {
    char id[QIX_DEVICE_ID_MAX + 1];
    char alias[QIX_DEVICE_ALIAS_MAX + 1];
    char role[QIX_DEVICE_ROLE_MAX + 1];
    int online;
    int alias_ok; // the alias was read whole: only then does the merge use it
};

struct list_job {
    qix_engine *e;
    int print;
    qix_cmd_done done;
    void *user;
    acct_dev *devs;
    int count, room;
    int seen;    // devices the platform listed, those dropped included
    int dropped; // listed ids that are no device number
    char dropped_first[4 * QIX_DEVICE_ID_MAX + 1];
    int failed;
};

struct push_job {
    qix_engine *e;
    char key[QIX_LOCAL_KEY_MAX + 1];
    char nick[QIX_NICK_MAX + 1];
};

bool logged_in_with_account(qix_engine *e)
{
    return e->node_up && e->node.logged_in && e->node.account_id && !e->node.cfg.hosted_exec;
}

// The remembered nick of an entry into buf; 1, or 0 when it has none (or it does not read).
int synced_of(const local_device *d, char *buf, size_t size)
{
    const char *raw = qix_local_ext(d, SYNCED);
    if (!raw)
        return 0;
    qix_json_tok tok[2];
    qix_json_doc doc;
    if (qix_json_parse(&doc, raw, strlen(raw), tok, 2) != 0 || tok[0].type != QIX_JSON_STR ||
        qix_json_str(&doc, 0, buf, size) < 0)
        return 0;
    return 1;
}

// Sets or (text null) removes the remembered nick; 1 when the entry changed.
int set_synced(local_device *d, const char *text)
{
    char want[SYNCED_JSON_BYTES];
    if (text) {
        qix_jw w;
        qix_jw_init(&w, want, sizeof want);
        qix_jw_str(&w, text);
        if (qix_jw_finish(&w) < 0)
            return 0;
    }
    const char *now = qix_local_ext(d, SYNCED);
    if (text ? now && strcmp(now, want) == 0 : !now)
        return 0;
    return qix_local_ext_set(d, SYNCED, text ? want : nullptr) == 0;
}

void save(qix_engine *e)
{
    if (qix_local_save(&e->local) < 0)
        QIX_LOGE("cannot write %s", e->local.path);
}

// ---- pushing a nick --------------------------------------------------------------------------

void push_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    push_job *j = static_cast<push_job *>(arg);
    qix_engine *e = j->e;
    local_device *d = qix_local_dev(&e->local, j->key, 0);
    if (doc && ok) {
        if (d && strcmp(d->nick, j->nick) == 0 && set_synced(d, j->nick))
            save(e);
    } else if (doc) {
        char err[PUSH_ERROR_MAX + 1] = "";
        qix_json_get_str(doc, 0, "error", err, sizeof err);
        QIX_LOGD("devices: %s: the platform keeps no nick for it (%s)", j->key, err);
        if (d && set_synced(d, nullptr))
            save(e);
    }
    free(j);
}

// Sends the entry's nick as the device's alias; a job that cannot be made or sent is dropped.
void push(qix_engine *e, const local_device *d)
{
    if (!qix_number_parse(d->key) || !logged_in_with_account(e))
        return;
    push_job *j = static_cast<push_job *>(calloc(1, sizeof *j));
    if (!j)
        return;
    j->e = e;
    snprintf(j->key, sizeof j->key, "%s", d->key);
    snprintf(j->nick, sizeof j->nick, "%s", d->nick);
    char body[REQUEST_BYTES];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "device_id", j->key);
    qix_jw_kstr(&w, "alias", j->nick);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0 || qix_node_request(&e->node, "device_update", body, push_reply, j) != 0)
        free(j);
}

// ---- the merge -------------------------------------------------------------------------------

// Merges one device of the account; 1 when local.json changed.
int merge_one(qix_engine *e, const acct_dev *a)
{
    if (!a->alias_ok || !qix_nick_valid(a->alias))
        return 0;
    local_device *d = qix_local_dev(&e->local, a->id, 0);
    if (!d) {
        if (!a->alias[0] || !(d = qix_local_dev(&e->local, a->id, 1)))
            return 0;
        snprintf(d->nick, sizeof d->nick, "%s", a->alias);
        set_synced(d, a->alias);
        return 1;
    }
    char synced[QIX_NICK_MAX + 1];
    int has = synced_of(d, synced, sizeof synced);
    int conflict = 0;
    switch (qix_devices_merge_action(d->nick, a->alias, has ? synced : nullptr, &conflict)) {
    case QIX_DEV_TAKE:
        if (conflict)
            QIX_LOGI("devices: %s: the nick changed here and on the platform; the platform's (%s) "
                     "is kept", d->key, a->alias);
        {
            int changed = strcmp(d->nick, a->alias) != 0;
            snprintf(d->nick, sizeof d->nick, "%s", a->alias);
            return set_synced(d, a->alias) || changed;
        }
    case QIX_DEV_PUSH:
        push(e, d);
        return 0;
    case QIX_DEV_KEEP:
        break;
    }
    return 0;
}

bool on_list(const list_job *j, const char *key)
{
    for (int i = 0; i < j->count; i++)
        if (strcmp(j->devs[i].id, key) == 0)
            return true;
    return false;
}

void merge(list_job *j)
{
    qix_engine *e = j->e;
    int changed = 0;
    for (int i = 0; i < j->count; i++)
        changed |= merge_one(e, &j->devs[i]);
    for (int i = 0; i < e->local.dev_count; i++) {
        local_device *d = &e->local.devs[i];
        if (qix_local_ext(d, SYNCED) && !on_list(j, d->key))
            changed |= set_synced(d, nullptr);
    }
    if (changed)
        save(e);
}

// ---- the listing -----------------------------------------------------------------------------

int not_listed(void *arg, const char *key) { return !on_list(static_cast<const list_job *>(arg), key); }

void print(list_job *j)
{
    qix_engine *e = j->e;
    qix_out out{};
    qix_cli_nodes_header(&out);
    for (int i = 0; i < j->count; i++) {
        const acct_dev *a = &j->devs[i];
        char account[QIX_DEVICE_ROLE_MAX + 16];
        snprintf(account, sizeof account, "%s, %s", a->role[0] ? a->role : "?",
                 a->online ? "online" : "offline");
        qix_cli_nodes_line(e, &out, a->id, qix_local_dev(&e->local, a->id, 0), account);
    }
    int local = qix_cli_nodes_rows(e, &out, not_listed, j);
    if (j->count == 0 && !local)
        qix_out_printf(&out, "(no nodes yet: qix node add NUMBER, or qix bind NUMBER for your account)\n");
    if (!e->node.account_id)
        qix_out_printf(&out, "(not logged in to an account: only the devices kept here)\n");
    else if (j->failed)
        qix_out_printf(&out, "(the account's devices could not be read from the platform now)\n");
    if (out.failed)
        j->done(j->user, 1, "no memory\n");
    else
        j->done(j->user, 0, out.data ? out.data : "");
    qix_out_free(&out);
}

void job_end(list_job *j)
{
    if (j->dropped)
        QIX_LOGW("devices: the platform listed %d device id%s that %s no device number (%s): "
                 "dropped", j->dropped, j->dropped == 1 ? "" : "s", j->dropped == 1 ? "is" : "are",
                 j->dropped_first);
    if (!j->failed)
        merge(j);
    if (j->print)
        print(j);
    free(j->devs);
    free(j);
}

// Adds one element of "devices"; a device that does not fit the array is dropped.
void add_device(list_job *j, const qix_json_doc *doc, int item)
{
    acct_dev a{};
    j->seen++;
    if (qix_json_get_str(doc, item, "device_id", a.id, sizeof a.id) < 1)
        return;
    // Only a device number (nine digits, the last a check digit) is printed and kept.
    if (strlen(a.id) != NUMBER_DIGITS || strspn(a.id, "0123456789") != NUMBER_DIGITS ||
        !qix_number_parse(a.id)) {
        if (!j->dropped++)
            qix_text_shown(a.id, j->dropped_first, sizeof j->dropped_first);
        return;
    }
    int t = qix_json_get(doc, item, "alias");
    a.alias_ok = t < 0 || (doc->toks[t].type == QIX_JSON_STR && qix_json_str(doc, t, a.alias, sizeof a.alias) >= 0);
    if (t >= 0 && doc->toks[t].type == QIX_JSON_NULL)
        a.alias_ok = 1;
    if (!a.alias_ok)
        a.alias[0] = 0;
    if (qix_json_get_str(doc, item, "role", a.role, sizeof a.role) < 0)
        a.role[0] = 0;
    t = qix_json_get(doc, item, "online");
    if (t < 0 || qix_json_bool(doc, t, &a.online) != 0)
        a.online = 0;
    if (j->count == j->room) {
        int room = j->room ? j->room * 2 : ROOM_FIRST;
        void *grown = realloc(j->devs, (size_t)room * sizeof *j->devs);
        if (!grown)
            return;
        j->devs = static_cast<acct_dev *>(grown);
        j->room = room;
    }
    j->devs[j->count++] = a;
}

int ask_page(list_job *j, const char *cursor);

void page_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    list_job *j = static_cast<list_job *>(arg);
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0 || doc->toks[data].type != QIX_JSON_OBJ) {
        j->failed = 1;
        job_end(j);
        return;
    }
    int arr = qix_json_get(doc, data, "devices");
    for (int i = 0, item; arr >= 0 && (item = qix_json_item(doc, arr, i)) >= 0; i++)
        if (doc->toks[item].type == QIX_JSON_OBJ)
            add_device(j, doc, item);
    int complete = 1;
    int t = qix_json_get(doc, data, "complete");
    if (t >= 0 && qix_json_bool(doc, t, &complete) != 0)
        complete = 1;
    char cursor[QIX_DEVICE_ID_MAX + 1];
    if (complete || qix_json_get_str(doc, data, "next_cursor", cursor, sizeof cursor) < 1 ||
        j->seen > QIX_DEVICES_MAX) {
        job_end(j);
        return;
    }
    if (ask_page(j, cursor) != 0) {
        j->failed = 1;
        job_end(j);
    }
}

// 0 asked (the reply owns the job), or -1.
int ask_page(list_job *j, const char *cursor)
{
    char body[REQUEST_BYTES];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kint(&w, "limit", QIX_DEVICES_PAGE);
    if (cursor)
        qix_jw_kstr(&w, "cursor", cursor);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return -1;
    return qix_node_request(&j->e->node, "device_list", body, page_reply, j) == 0 ? 0 : -1;
}

list_job *job_new(qix_engine *e)
{
    list_job *j = static_cast<list_job *>(calloc(1, sizeof *j));
    if (j)
        j->e = e;
    return j;
}

} // namespace

qix_dev_action qix_devices_merge_action(const char *nick, const char *alias, const char *synced,
                                        int *conflict)
{
    *conflict = 0;
    if (synced) {
        int nick_same = strcmp(nick, synced) == 0, alias_same = strcmp(alias, synced) == 0;
        if (nick_same && alias_same)
            return QIX_DEV_KEEP;
        if (nick_same)
            return QIX_DEV_TAKE;
        if (alias_same)
            return QIX_DEV_PUSH;
    } else if (!*nick) {
        return QIX_DEV_TAKE;
    } else if (!*alias) {
        return QIX_DEV_PUSH;
    }
    *conflict = strcmp(nick, alias) != 0;
    return QIX_DEV_TAKE;
}

void qix_devices_sync(qix_engine *e)
{
    if (!logged_in_with_account(e))
        return;
    list_job *j = job_new(e);
    if (j && ask_page(j, nullptr) != 0)
        free(j);
}

int qix_devices_list(qix_engine *e, qix_cmd_done done, void *user, qix_out *out)
{
    list_job *j = job_new(e);
    if (!j) {
        qix_out_printf(out, "no memory\n");
        return 1;
    }
    j->print = 1;
    j->done = done;
    j->user = user;
    if (!logged_in_with_account(e) || ask_page(j, nullptr) != 0) {
        j->failed = 1;
        job_end(j);
    }
    return -1;
}

void qix_devices_nick_set(qix_engine *e, const char *device, const char *)
{
    const local_device *d = qix_local_dev(&e->local, device, 0);
    if (d && d->save)
        push(e, d);
}
