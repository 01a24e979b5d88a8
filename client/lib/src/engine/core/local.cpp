// local.json: what the system learns and changes at run time (settings, the last background
// start's options, devices with their names, keys, forwards, heard resources and module extras,
// and the resources published at run time), read into qix_local and written back whole.
//
// The reader accepts every file the writer can produce: its token budget follows the text's
// length, a setting may be as long as the store keeps, and module extras are checked when they
// are stored, so that one bad value cannot make the file unreadable.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

// Holds the run-time state in a qix_local and moves it between memory and JSON. qix_local_load
// parses the text, read_device and its helpers fill the device entries, and qix_local_save writes
// the whole structure out again. The functions that add, drop or change entries touch memory only,
// so a change lasts once qix_local_save has run. Ports and idle times that cannot be used are kept
// as raw text and written back. This list ties both directions together: a member that read_device
// reads by name must be in it, or it would be stored as an extra too and written twice.
const char *const known_members[] = {"name", "nick", "save", "connect", "idle_ms", "psk_file",
                                     "psk", "password", "forwards", "key", "resources"};

// One day in milliseconds. It fits an int32_t, so the narrowing cast in read_device loses nothing.
constexpr int64_t IDLE_MS_MAX = 86400000;

int fail(char *err, size_t len, const char *fmt, const char *path)
{
    snprintf(err, len, fmt, path);
    return -1;
}

// A JSON string of the text.
void jstr(qix_out *out, const char *s) { qix_out_json_str(out, s, strlen(s)); }

// The deepest nesting of a parsed value (1 for a container of scalars, 0 for a scalar).
int depth_of(const qix_json_doc *doc)
{
    int deepest = 0;
    // Walks the tokens with a stack of the end indices of open containers.
    int ends[QIX_JSON_MAX_DEPTH + 1], depth = 0;
    // Tokens lie in text order and a container's next is the index just past its contents, so
    // containers that end at or before i are popped first. For {"a":[1]} the object and the array
    // both end at 4, the array opens while the object is open, and the result is 2. The fixed
    // stack counts on the parser holding nesting to QIX_JSON_MAX_DEPTH.
    for (int i = 0; i < doc->ntok; i++) {
        while (depth && (uint32_t)i >= (uint32_t)ends[depth - 1])
            depth--;
        const qix_json_tok &t = doc->toks[i];
        if (t.type == QIX_JSON_OBJ || t.type == QIX_JSON_ARR) {
            ends[depth++] = (int)t.next;
            if (depth > deepest)
                deepest = depth;
        }
    }
    return deepest;
}

// Null marks a kind without a word of its own; write_forward and qix_local_fwd_same then go by the
// spec text instead of the separate fields.
const char *kind_word(char k) { return k == 'L' ? "local" : k == 'D' ? "socks" : k == 'R' ? "remote" : nullptr; }

void write_forward(qix_out *o, const local_forward *f)
{
    const char *word = kind_word(f->kind);
    if (!word) {
        qix_out_printf(o, "\n        {\"kind\": \"%c\", \"spec\": ", f->kind);
        jstr(o, f->spec);
        qix_out_printf(o, "}");
        return;
    }
    qix_out_printf(o, "\n        {\"kind\": \"%s\", \"proto\": \"%s\", \"listen\": ", word, f->udp ? "udp" : "tcp");
    jstr(o, f->listen);
    qix_out_printf(o, ", \"port\": %d", f->port);
    if (f->kind != 'D') {
        qix_out_printf(o, ", \"host\": ");
        jstr(o, f->host);
        qix_out_printf(o, ", \"hostport\": %d", f->hostport);
    }
    qix_out_printf(o, "}");
}

bool device_written(const local_device *d)
{
    return d->name[0] || d->nick[0] || d->save || d->has_key || d->password[0] || d->extra_count || d->kept_fwds ||
           d->kept_idle_ms;
}

void write_device(qix_out *o, const local_device *d, bool first)
{
    qix_out_printf(o, "%s\n    ", first ? "" : ",");
    jstr(o, d->key);
    qix_out_printf(o, ": {");
    bool any = false;
    auto member = [&](const char *key) {
        qix_out_printf(o, "%s\n      \"%s\": ", any ? "," : "", key);
        any = true;
    };
    if (d->name[0]) {
        member("name");
        jstr(o, d->name);
    }
    if (d->nick[0]) {
        member("nick");
        jstr(o, d->nick);
    }
    if (d->save) {
        member("save");
        qix_out_printf(o, "true");
        if (d->on_demand) {
            member("connect");
            qix_out_printf(o, "\"on_demand\"");
        }
        if (d->idle_ms) {
            member("idle_ms");
            qix_out_printf(o, "%d", d->idle_ms);
        }
    }
    // The unusable idle_ms from the file goes back only when no usable nonzero one was written
    // above: both together would repeat the key, and the reader needs keys to be unique. Setting a
    // real value on a saved device thus replaces the old text.
    if (d->kept_idle_ms && !(d->save && d->idle_ms)) {
        member("idle_ms");
        qix_out_printf(o, "%s", d->kept_idle_ms);
    }
    if (d->psk_file[0]) {
        member("psk_file");
        jstr(o, d->psk_file);
    }
    if (d->psk[0]) {
        member("psk");
        jstr(o, d->psk);
    }
    if (d->password[0]) {
        member("password");
        jstr(o, d->password);
    }
    if (d->fwd_count || d->kept_fwds) {
        member("forwards");
        qix_out_printf(o, "[");
        for (int i = 0; i < d->fwd_count; i++) {
            if (i)
                qix_out_printf(o, ",");
            write_forward(o, &d->fwds[i]);
        }
        if (d->kept_fwds)
            qix_out_printf(o, "%s\n        %s", d->fwd_count ? "," : "", d->kept_fwds);
        qix_out_printf(o, "]");
    }
    if (d->has_key) {
        char b64[qix_b64url_len(32) + 1];
        qix_b64url_encode(d->pub, 32, b64);
        member("key");
        qix_out_printf(o, "\"%s\"", b64);
    }
    if (d->resources) {
        member("resources");
        qix_out_printf(o, "%s", d->resources);
    }
    for (int i = 0; i < d->extra_count; i++) {
        qix_out_printf(o, "%s\n      ", any ? "," : "");
        any = true;
        jstr(o, d->extras[i].key);
        qix_out_printf(o, ": %s", d->extras[i].value);
    }
    qix_out_printf(o, "\n    }");
}

// ---- reading --------------------------------------------------------------------------------

void read_settings(qix_local *l, const qix_json_doc *doc, int obj)
{
    if (obj < 0 || doc->toks[obj].type != QIX_JSON_OBJ)
        return;
    // A key token's next is its value, and the value's next is the following key, so nested values
    // are stepped over whole. An entry whose key or value does not come out as a fitting string is
    // skipped, and the rest are still read.
    for (int i = obj + 1, n = 0; n < doc->toks[obj].count; n++) {
        char key[QIX_CONF_KEY_MAX + 1], value[QIX_CONF_VALUE_MAX + 1];
        int v = (int)doc->toks[i].next;
        if (qix_json_str(doc, i, key, sizeof key) > 0 && qix_json_str(doc, v, value, sizeof value) >= 0)
            qix_conf_set_rel(&l->settings, l->path, key, value);
        i = (int)doc->toks[v].next;
    }
}

void read_start(qix_local *l, const qix_json_doc *doc, int arr)
{
    if (arr < 0 || doc->toks[arr].type != QIX_JSON_ARR)
        return;
    for (int i = 0; i < doc->toks[arr].count && l->start_count < QIX_LOCAL_START_MAX; i++) {
        char word[1024];
        if (qix_json_str(doc, qix_json_item(doc, arr, i), word, sizeof word) >= 0)
            qix_local_start_add(l, word);
    }
}

// An absent member leaves out as it was; one that is present but is not a fitting string empties
// it, so that no half-copied path or password is used.
void str_or_empty(const qix_json_doc *doc, int obj, const char *key, char *out, size_t cap)
{
    if (qix_json_get(doc, obj, key) >= 0 && qix_json_get_str(doc, obj, key, out, cap) < 0)
        out[0] = 0;
}

// Appends the raw JSON text of token t to *kept (items joined by ", "); -1 without memory.
int keep_raw(char **kept, const qix_json_doc *doc, int t)
{
    // String tokens start and end inside their quotes, so both ends are widened by one to bring
    // the quotes back: for "abc" at the start of the text, start 1 and end 4 become 5 characters
    // from 0. The old text is freed only once the new copy exists, so a failure leaves *kept as it
    // was.
    const qix_json_tok &k = doc->toks[t];
    bool quoted = k.type == QIX_JSON_STR;
    std::string raw(doc->text + k.start - quoted, k.end - k.start + 2 * quoted);
    std::string all = *kept ? std::string(*kept) + ", " + raw : raw;
    char *copy = strdup(all.c_str());
    if (!copy)
        return -1;
    free(*kept);
    *kept = copy;
    return 0;
}

// A port member of a forward: 0 when absent (the default) or within 0..65535, -1 when present
// and anything else.
int read_port(const qix_json_doc *doc, int it, const char *key, uint16_t *out)
{
    *out = 0;
    if (qix_json_get(doc, it, key) < 0)
        return 0;
    int64_t v = 0;
    if (qix_json_get_int(doc, it, key, 0, 65535, &v) != 0)
        return -1;
    *out = (uint16_t)v;
    return 0;
}

// The text of member key of object obj for a warning, cut to fit out.
const char *member_text(const qix_json_doc *doc, int obj, const char *key, char *out, size_t size)
{
    // The member must exist, as t is used as an index without a test; the callers have already
    // found it.
    int t = qix_json_get(doc, obj, key);
    const qix_json_tok &k = doc->toks[t];
    snprintf(out, size, "%.*s", (int)(k.end - k.start), doc->text + k.start);
    return out;
}

// Returns -1 only when memory runs out; an entry that is not an object or has an unknown kind is
// passed over. A forward with an unusable port goes to kept_fwds: port 70000 makes read_port fail,
// bad becomes "port", the object's text is kept, and write_device puts it after the usable
// forwards.
int read_forwards(const char *path, local_device *d, const qix_json_doc *doc, int arr)
{
    if (arr < 0 || doc->toks[arr].type != QIX_JSON_ARR)
        return 0;
    for (int i = 0; i < doc->toks[arr].count && d->fwd_count < QIX_LOCAL_FWDS_MAX; i++) {
        int it = qix_json_item(doc, arr, i);
        char kind[16], proto[8] = "";
        if (doc->toks[it].type != QIX_JSON_OBJ || qix_json_get_str(doc, it, "kind", kind, sizeof kind) < 0)
            continue;
        local_forward f = {};
        if (!strcmp(kind, "local"))
            f.kind = 'L';
        else if (!strcmp(kind, "socks"))
            f.kind = 'D';
        else if (!strcmp(kind, "remote"))
            f.kind = 'R';
        else if (strlen(kind) == 1 && kind[0] >= 'A' && kind[0] <= 'Z')
            f.kind = kind[0];
        else
            continue;
        qix_json_get_str(doc, it, "proto", proto, sizeof proto);
        f.udp = strcmp(proto, "udp") == 0;
        qix_json_get_str(doc, it, "listen", f.listen, sizeof f.listen);
        qix_json_get_str(doc, it, "host", f.host, sizeof f.host);
        qix_json_get_str(doc, it, "spec", f.spec, sizeof f.spec);
        const char *bad = read_port(doc, it, "port", &f.port) < 0           ? "port"
                          : read_port(doc, it, "hostport", &f.hostport) < 0 ? "hostport"
                                                                            : nullptr;
        if (bad) {
            // Read as some other port it would listen or connect where nobody asked: left
            // out, and kept in the file as written for the user to mend.
            char text[40];
            QIX_LOGW("%s: %s: a forward with %s %s left out (a port is 0 to 65535); the file "
                     "keeps it as written",
                     path, d->key, bad, member_text(doc, it, bad, text, sizeof text));
            if (keep_raw(&d->kept_fwds, doc, it) < 0)
                return -1;
            continue;
        }
        if (qix_local_fwd_add(d, &f) < 0)
            return -1;
    }
    return 0;
}

bool is_known_member(const char *key)
{
    for (const char *k : known_members)
        if (!strcmp(k, key))
            return true;
    return false;
}

// Most unusable members do not reject the device: a bad name is emptied, save counts only as a
// JSON true, and connect only as "on_demand". What does return -1, and so fails the whole load, is
// a lack of memory or an extra that qix_local_ext_set refuses.
int read_device(const char *path, local_device *d, const qix_json_doc *doc, int obj)
{
    if (qix_json_get(doc, obj, "name") >= 0 &&
        (qix_json_get_str(doc, obj, "name", d->name, sizeof d->name) < 0 || !qix_name_valid(d->name)))
        d->name[0] = 0;
    str_or_empty(doc, obj, "nick", d->nick, sizeof d->nick);
    int save_tok = qix_json_get(doc, obj, "save"), save = 0;
    if (save_tok >= 0)
        d->save = qix_json_bool(doc, save_tok, &save) == 0 && save;
    d->on_demand = qix_json_eq(doc, qix_json_get(doc, obj, "connect"), "on_demand");
    int64_t idle = d->idle_ms;
    if (qix_json_get_int(doc, obj, "idle_ms", 0, IDLE_MS_MAX, &idle) == 0) {
        d->idle_ms = (int32_t)idle;
    } else if (qix_json_get(doc, obj, "idle_ms") >= 0) {
        char text[40];
        QIX_LOGW("%s: %s: idle_ms %s ignored (0 to %lld ms); the file keeps it as written", path,
                 d->key, member_text(doc, obj, "idle_ms", text, sizeof text),
                 (long long)IDLE_MS_MAX);
        // keep_raw appends, which suits a list of forwards but not a single value: old text left
        // here would come out as "idle_ms": 1, 2 and break the file.
        free(d->kept_idle_ms);
        d->kept_idle_ms = nullptr;
        if (keep_raw(&d->kept_idle_ms, doc, qix_json_get(doc, obj, "idle_ms")) < 0)
            return -1;
    }
    str_or_empty(doc, obj, "psk_file", d->psk_file, sizeof d->psk_file);
    str_or_empty(doc, obj, "psk", d->psk, sizeof d->psk);
    str_or_empty(doc, obj, "password", d->password, sizeof d->password);
    if (read_forwards(path, d, doc, qix_json_get(doc, obj, "forwards")) < 0)
        return -1;
    uint8_t pub[33];
    if (qix_json_get_b64(doc, obj, "key", pub, sizeof pub) == 32) {
        memcpy(d->pub, pub, 32);
        d->has_key = 1;
    }
    int res = qix_json_get(doc, obj, "resources");
    if (res >= 0 && doc->toks[res].type == QIX_JSON_ARR) {
        // Here a null result just leaves the device without resources, while local_parse treats
        // the same result for the top-level list as a failure.
        free(d->resources);
        d->resources = qix_res_normalize(doc->text + doc->toks[res].start, doc->toks[res].end - doc->toks[res].start);
    }
    // Members outside known_members are kept as raw JSON, strings with their quotes, because
    // write_device copies the text out as it stands. A key that is empty or too long for the
    // buffer is passed over.
    for (int i = obj + 1, n = 0; n < doc->toks[obj].count; n++) {
        char key[QIX_LOCAL_EXTRA_KEY_MAX + 1];
        int v = (int)doc->toks[i].next;
        if (qix_json_str(doc, i, key, sizeof key) > 0 && !is_known_member(key)) {
            const qix_json_tok &t = doc->toks[v];
            bool quoted = t.type == QIX_JSON_STR;
            std::string raw(doc->text + t.start - quoted, t.end - t.start + 2 * quoted);
            if (qix_local_ext_set(d, key, raw.c_str()) < 0)
                return -1;
        }
        i = (int)doc->toks[v].next;
    }
    return 0;
}

int read_devices(qix_local *l, const qix_json_doc *doc, int obj)
{
    if (obj < 0 || doc->toks[obj].type != QIX_JSON_OBJ)
        return 0;
    for (int i = obj + 1, n = 0; n < doc->toks[obj].count; n++) {
        char key[QIX_LOCAL_KEY_MAX + 1];
        int v = (int)doc->toks[i].next;
        if (qix_json_str(doc, i, key, sizeof key) >= 0 && doc->toks[v].type == QIX_JSON_OBJ) {
            // Null means the table is full or memory is short, and the device is skipped. The
            // pointer stays valid through read_device, which adds no device that could move the
            // array.
            local_device *d = qix_local_dev(l, key, 1);
            if (d && read_device(l->path, d, doc, v) < 0)
                return -1;
        }
        i = (int)doc->toks[v].next;
    }
    return 0;
}

} // namespace

// Fills l from text; l must be zeroed first and have its path set. On -1 it may be partly filled,
// so the caller has to free it. A missing "devices" counts as none, but a top level that is not an
// object, or "resources" that is not an array, fails.
int local_parse(qix_local *l, const char *text, size_t len)
{
    if (len > QIX_JSON_MAX_FILE)
        return -1;
    // Every value takes at least two bytes with its separator: enough tokens for any file.
    int cap = (int)(len / 2 + 2);
    // [1,2,3] has 7 bytes, giving room for 7 / 2 + 2 = 5 tokens, and needs 4: the array and three
    // numbers.
    qix_json_tok *toks = static_cast<qix_json_tok *>(malloc((size_t)cap * sizeof *toks));
    if (!toks)
        return -1;
    qix_json_doc doc;
    int r = -1;
    if (qix_json_parse_file(&doc, text, len, toks, cap) == 0 && toks[0].type == QIX_JSON_OBJ) {
        read_settings(l, &doc, qix_json_get(&doc, 0, "settings"));
        read_start(l, &doc, qix_json_get(&doc, 0, "start"));
        r = read_devices(l, &doc, qix_json_get(&doc, 0, "devices"));
        int res = qix_json_get(&doc, 0, "resources");
        if (r == 0 && res >= 0) {
            const qix_json_tok &t = toks[res];
            l->resources = t.type == QIX_JSON_ARR ? qix_res_normalize(text + t.start, t.end - t.start) : nullptr;
            if (!l->resources)
                r = -1;
        }
    }
    free(toks);
    return r;
}

namespace {

// Releases what an entry points to and wipes its secrets, but not the entry, which lives inside
// l->devs. The freed pointers stay in it, so it has to be overwritten or released next, as
// qix_local_drop and qix_local_free do.
void device_free(local_device *d)
{
    free(d->resources);
    free(d->kept_fwds);
    free(d->kept_idle_ms);
    for (int k = 0; k < d->extra_count; k++) {
        free(d->extras[k].key);
        free(d->extras[k].value);
    }
    qix_wipe(d->psk, sizeof d->psk);
    qix_wipe(d->password, sizeof d->password);
}

} // namespace

// Overwrites l without freeing it, so l must be new or have gone through qix_local_free. No
// local.json and nothing converted is a success with an empty store; the file then appears with
// the first save.
int qix_local_load(qix_local *l, const char *data_dir, char *err, size_t len)
{
    memset(l, 0, sizeof *l);
    if ((size_t)snprintf(l->path, sizeof l->path, "%s/local.json", data_dir) >= sizeof l->path)
        return fail(err, len, "%s/local.json: path too long", data_dir);
    struct stat st;
    // Only ENOENT counts as missing. Any other stat error goes on to the read, so a file that is
    // merely out of reach is not taken for absent and replaced by converted old state.
    if (stat(l->path, &st) < 0 && errno == ENOENT) {
        int converted = local_convert_old(l, data_dir);
        if (converted < 0)
            return fail(err, len, "cannot convert the old state files in %s", data_dir);
        if (converted == 0)
            return 0;
        // The new file first; the old ones are retired only once it is written.
        if (qix_local_save(l) < 0)
            return fail(err, len, "cannot write %s", l->path);
        local_old_retire(data_dir);
        return 0;
    }
    char *text = nullptr;
    long n = qix_file_read(l->path, &text);
    if (n < 0)
        return fail(err, len, "cannot read %s (check its permissions; it is kept as it is)", l->path);
    int r = local_parse(l, text, (size_t)n);
    free(text);
    if (r < 0) {
        qix_local_free(l);
        snprintf(l->path, sizeof l->path, "%s/local.json", data_dir);
        return fail(err, len, "%s: not readable as qix's JSON (move it away to start afresh)", l->path);
    }
    return 0;
}

// Writes the whole store afresh; l->write_failed tells the outcome of the latest call. Output
// errors collect in o.failed and are looked at once, before the file is touched.
int qix_local_save(qix_local *l)
{
    qix_out o = {};
    qix_out_printf(&o, "{");
    bool any = false;
    if (l->settings.n) {
        qix_out_printf(&o, "\n  \"settings\": {");
        for (int i = 0, written = 0; i < l->settings.n; i++) {
            // A repeated key would make the file unreadable (keys are unique): the first stands.
            bool repeated = false;
            for (int k = 0; k < i; k++)
                repeated = repeated || !strcmp(l->settings.keys[k], l->settings.keys[i]);
            if (repeated)
                continue;
            qix_out_printf(&o, "%s\n    ", written++ ? "," : "");
            jstr(&o, l->settings.keys[i]);
            qix_out_printf(&o, ": ");
            jstr(&o, l->settings.vals[i]);
        }
        qix_out_printf(&o, "\n  }");
        any = true;
    }
    if (l->start_count) {
        qix_out_printf(&o, "%s\n  \"start\": [", any ? "," : "");
        for (int i = 0; i < l->start_count; i++) {
            if (i)
                qix_out_printf(&o, ", ");
            jstr(&o, l->start[i]);
        }
        qix_out_printf(&o, "]");
        any = true;
    }
    // "devices" is written even when it is empty, which is why the resources after it can begin
    // with a comma without asking any.
    qix_out_printf(&o, "%s\n  \"devices\": {", any ? "," : "");
    bool first = true;
    for (int i = 0; i < l->dev_count; i++)
        if (device_written(&l->devs[i])) {
            write_device(&o, &l->devs[i], first);
            first = false;
        }
    qix_out_printf(&o, "\n  }");
    if (l->resources)
        qix_out_printf(&o, ",\n  \"resources\": %s", l->resources);
    qix_out_printf(&o, "\n}\n");
    int r = -1;
    // local_parse refuses text above QIX_JSON_MAX_FILE, so a longer one is not written in place of
    // a file that still loads. Mode 0600 because it holds passwords and keys.
    if (!o.failed && o.len <= QIX_JSON_MAX_FILE)
        r = qix_file_write(l->path, o.data, o.len, 0600) < 0 ? -1 : 0;
    l->write_failed = r < 0;
    if (o.data)
        qix_wipe(o.data, o.len); // keys and passwords
    qix_out_free(&o);
    return r;
}

void qix_local_free(qix_local *l)
{
    qix_conf_free(&l->settings);
    qix_local_start_clear(l);
    for (int i = 0; i < l->dev_count; i++)
        device_free(&l->devs[i]);
    free(l->devs);
    free(l->resources);
    memset(l, 0, sizeof *l);
}

// The pointer goes into l->devs and holds only until the array changes: creating a device may move
// it by realloc, and qix_local_drop shifts later entries. With create, null means the table is
// full, the key too long or memory short; without it, that the key is unknown.
local_device *qix_local_dev(qix_local *l, const char *key, int create)
{
    for (int i = 0; i < l->dev_count; i++)
        if (!strcmp(l->devs[i].key, key))
            return &l->devs[i];
    if (!create || l->dev_count >= QIX_LOCAL_DEVICES_MAX || strlen(key) > QIX_LOCAL_KEY_MAX)
        return nullptr;
    if (l->dev_count == l->dev_cap) {
        int cap = l->dev_cap ? l->dev_cap * 2 : 4;
        void *grown = realloc(l->devs, (size_t)cap * sizeof *l->devs);
        if (!grown)
            return nullptr;
        l->devs = static_cast<local_device *>(grown);
        l->dev_cap = cap;
    }
    local_device *d = &l->devs[l->dev_count++];
    memset(d, 0, sizeof *d);
    snprintf(d->key, sizeof d->key, "%s", key);
    return d;
}

local_device *qix_local_by_name(qix_local *l, const char *name)
{
    for (int i = 0; i < l->dev_count; i++)
        if (l->devs[i].name[0] && !strcmp(l->devs[i].name, name))
            return &l->devs[i];
    return nullptr;
}

int qix_local_drop(qix_local *l, const char *key)
{
    local_device *d = qix_local_dev(l, key, 0);
    if (!d)
        return -1;
    device_free(d);
    int i = (int)(d - l->devs);
    // With 3 devices and i = 0, two entries move down, the count becomes 2 and the stale copy in
    // devs[2] is wiped. Owned pointers move with their entries, so nothing is freed twice.
    memmove(d, d + 1, (size_t)(l->dev_count - i - 1) * sizeof *d);
    l->dev_count--;
    qix_wipe(&l->devs[l->dev_count], sizeof *d); // the last entry's copy, secrets and all
    return 0;
}

// Forgets what belongs to a saved device: password, psk, forwards and connection options. Name,
// nick, key and extras stay, so a device with one of these still passes device_written.
void qix_local_unsave(local_device *d)
{
    qix_wipe(d->password, sizeof d->password);
    d->save = 0;
    d->on_demand = 0;
    d->idle_ms = 0;
    qix_local_fwd_clear(d);
    d->psk_file[0] = 0;
    qix_wipe(d->psk, sizeof d->psk);
}

const char *qix_local_ext(const local_device *d, const char *key)
{
    for (int i = 0; i < d->extra_count; i++)
        if (!strcmp(d->extras[i].key, key))
            return d->extras[i].value;
    return nullptr;
}

// A null value removes the key and succeeds even if it was not there. Otherwise the value is
// parsed first, since write_device copies it unescaped, and a known member name is refused because
// the file would then carry that key twice. On -1 the earlier value stays in place.
int qix_local_ext_set(local_device *d, const char *key, const char *value)
{
    int at = -1;
    for (int i = 0; i < d->extra_count; i++)
        if (!strcmp(d->extras[i].key, key))
            at = i;
    if (!value) {
        if (at >= 0) {
            free(d->extras[at].key);
            free(d->extras[at].value);
            memmove(&d->extras[at], &d->extras[at + 1], (size_t)(d->extra_count - at - 1) * sizeof d->extras[0]);
            d->extra_count--;
        }
        return 0;
    }
    // The value must read back: one JSON value within the file's nesting room.
    if (!*key || strlen(key) > QIX_LOCAL_EXTRA_KEY_MAX || is_known_member(key))
        return -1;
    size_t n = strlen(value);
    int cap = (int)(n / 2 + 2);
    qix_json_tok *toks = static_cast<qix_json_tok *>(malloc((size_t)cap * sizeof *toks));
    qix_json_doc doc;
    bool ok = toks && qix_json_parse_file(&doc, value, n, toks, cap) == 0 && depth_of(&doc) <= QIX_LOCAL_EXTRA_DEPTH;
    free(toks);
    if (!ok)
        return -1;
    char *copy = strdup(value);
    if (!copy)
        return -1;
    if (at >= 0) {
        free(d->extras[at].value);
        d->extras[at].value = copy;
        return 0;
    }
    char *kcopy = d->extra_count < QIX_LOCAL_EXTRAS_MAX ? strdup(key) : nullptr;
    if (!kcopy) {
        free(copy);
        return -1;
    }
    d->extras[d->extra_count++] = {kcopy, copy};
    return 0;
}

// Equality decides what qix_local_fwd_add takes for a duplicate and what qix_local_fwd_del
// removes. Kinds with a word compare by their fields, the others by spec alone.
int qix_local_fwd_same(const local_forward *a, const local_forward *b)
{
    if (a->kind != b->kind)
        return 0;
    if (kind_word(a->kind))
        return a->udp == b->udp && a->port == b->port && a->hostport == b->hostport &&
               !strcmp(a->listen, b->listen) && !strcmp(a->host, b->host);
    return !strcmp(a->spec, b->spec);
}

int qix_local_fwd_add(local_device *d, const local_forward *f)
{
    // The duplicate test comes before the limit, so adding a forward that is already there
    // succeeds even with a full list.
    for (int i = 0; i < d->fwd_count; i++)
        if (qix_local_fwd_same(&d->fwds[i], f))
            return 0;
    if (d->fwd_count >= QIX_LOCAL_FWDS_MAX)
        return -1;
    d->fwds[d->fwd_count++] = *f;
    return 0;
}

int qix_local_fwd_del(local_device *d, const local_forward *f)
{
    for (int i = 0; i < d->fwd_count; i++)
        if (qix_local_fwd_same(&d->fwds[i], f)) {
            memmove(&d->fwds[i], &d->fwds[i + 1], (size_t)(d->fwd_count - i - 1) * sizeof *f);
            d->fwd_count--;
            return 0;
        }
    return -1;
}

// Resetting the count is enough, since a forward owns no memory; kept_fwds is left alone.
void qix_local_fwd_clear(local_device *d) { d->fwd_count = 0; }

void qix_local_start_clear(qix_local *l)
{
    for (int i = 0; i < l->start_count; i++)
        free(l->start[i]);
    l->start_count = 0;
}

int qix_local_start_add(qix_local *l, const char *arg)
{
    if (l->start_count >= QIX_LOCAL_START_MAX)
        return -1;
    char *copy = strdup(arg);
    if (!copy)
        return -1;
    l->start[l->start_count++] = copy;
    return 0;
}

// Refuses the word "all" and names made of digits alone, though their characters are allowed: "42"
// fails, "cam-42" and "4.2" pass. The comparison with "all" is exact, so "All" passes.
int qix_name_valid(const char *t)
{
    size_t n = strlen(t);
    if (n < 1 || n > QIX_NAME_MAX || !strcmp(t, "all"))
        return 0;
    bool digits_only = true;
    for (const char *p = t; *p; p++) {
        char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            return 0;
        digits_only = digits_only && c >= '0' && c <= '9';
    }
    return !digits_only;
}

// A nick others will see: no character that qix_text_shown would have to escape (a control
// character, a direction override, a line separator, bytes that are not UTF-8).
int qix_nick_valid(const char *t)
{
    char shown[4 * QIX_NICK_MAX + 1];
    // The length test runs first, which holds the text to what shown has room for, four output
    // characters a byte. Text that comes back changed had something escaped, so only an exact
    // match passes.
    return strlen(t) <= QIX_NICK_MAX && strcmp(qix_text_shown(t, shown, sizeof shown), t) == 0;
}
