// The signed server list: its entries and metadata, the list files read at start, updates from
// the platform or the sources, and the weighted choice of a server among the least penalised.
//
// Two lists live in the node: the active one, from which servers are chosen (a fixed server
// replaces it), and the latest received, which the call layer searches for relays by id.
#include "node/core/node.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "crypto/cert.h"
#include "platform/file_io.h"
#include "platform/log.h"

// Turns a signed blob into server entries and metadata, installs them in the node and picks
// servers from them. The start and the update both go through read_blob, which checks the
// signature before the document is parsed. node_servers_load fills a fresh node from the files,
// while node_server_list_update replaces a list only by one with a higher serial. Picking and
// failure counting work on array indexes, so an update that swaps the active array also resets the
// indexes the node holds. With a fixed server the signed lists still move latest, serial and meta
// forward.
constexpr int LIST_TOKENS = 2048;
constexpr int64_t SERVER_ID_MAX = 1 << 30;
constexpr int64_t PRIO_MAX = 1000;
// Lower numbers are preferred, so a penalised server of priority 1 counts as 101. It is still
// picked when nothing lower is left, and it still comes before a healthy server of priority 500.
constexpr int PENALTY_PRIO = 100;
constexpr int FAILS_TO_PENALISE = 3;
constexpr int64_t PENALTY_MS = 3600000;
constexpr int32_t BACKOFF_FIRST_MS = 500;
constexpr int32_t BACKOFF_SECOND_MS = 2000;
constexpr int32_t BACKOFF_MAX_MS = 60000;
constexpr size_t LIST_FILE_MAX = 131072;

// ---- parsing ------------------------------------------------------------------------------

struct list_doc {
    // doc reads its tokens from the heap array in toks, so it is usable only until toks is freed.
    qix_json_doc doc;
    qix_json_tok *toks;
};

// On success the caller must free d->toks; on failure it is already freed. The root is known to be
// an object afterwards, which is why callers look up keys at token 0.
static int parse_doc(list_doc *d, const char *text, size_t len)
{
    d->toks = static_cast<qix_json_tok *>(malloc(sizeof(qix_json_tok) * LIST_TOKENS));
    if (!d->toks)
        return -1;
    if (qix_json_parse(&d->doc, text, len, d->toks, LIST_TOKENS) < 0 ||
        d->doc.toks[0].type != QIX_JSON_OBJ) {
        free(d->toks);
        d->toks = nullptr;
        return -1;
    }
    return 0;
}

// An optional field that is missing or outside lo..hi costs only its default, not the whole entry.
static int64_t get_int(const qix_json_doc *doc, int obj, const char *key, int64_t lo, int64_t hi,
                       int64_t def)
{
    int64_t v;
    return qix_json_get_int(doc, obj, key, lo, hi, &v) == 0 ? v : def;
}

// The first max non-empty texts of an array (each within stride bytes, beginning with prefix
// when one is given) into out, stride bytes apart; the count.
static int read_texts(const qix_json_doc *doc, int arr, char *out, size_t stride, int max,
                      const char *prefix)
{
    int n = 0;
    if (arr < 0 || doc->toks[arr].type != QIX_JSON_ARR)
        return 0;
    for (int i = 0; n < max; i++) {
        int t = qix_json_item(doc, arr, i);
        if (t < 0)
            break;
        // Each text is written straight into the next unused row. A refused one is blanked and n
        // stays, so the following item reuses the row: an empty text followed by "a" leaves "a" in
        // row 0.
        char *dst = out + (size_t)n * stride;
        if (qix_json_str(doc, t, dst, stride) > 0 &&
            (!prefix || strncmp(dst, prefix, strlen(prefix)) == 0))
            n++;
        else
            dst[0] = '\0';
    }
    return n;
}

// 0 with the entry filled, or -1 when it lacks a valid id, key or URL.
static int parse_entry(const qix_json_doc *doc, int t, server_entry *e)
{
    *e = server_entry{};
    if (doc->toks[t].type != QIX_JSON_OBJ)
        return -1;
    int64_t id;
    if (qix_json_get_int(doc, t, "id", 0, SERVER_ID_MAX, &id) < 0)
        return -1;
    e->id = (uint32_t)id;
    if (qix_json_get_b64(doc, t, "dh_pub", e->key, sizeof e->key) != 32)
        return -1;
    e->url_count = read_texts(doc, qix_json_get(doc, t, "ws"), e->urls[0], sizeof e->urls[0], 2,
                              nullptr);
    if (e->url_count == 0)
        return -1;
    // A missing weight counts as 1. A weight of 0 is accepted here, and node_server_pick treats it
    // as 1.
    e->priority = (int32_t)get_int(doc, t, "prio", 0, PRIO_MAX, 1);
    e->weight = (int32_t)get_int(doc, t, "weight", 0, PRIO_MAX, 1);
    e->cdn = qix_json_eq(doc, qix_json_get(doc, t, "kind"), "cdn");
    int relay = 0;
    qix_json_bool(doc, qix_json_get(doc, t, "relay"), &relay);
    e->relay = relay;
    return 0;
}

// Checks no signature; read_blob does that first. Invalid entries are skipped and their place in
// out is reused, so the result has no gaps, and reading stops at max. Returns the entries kept,
// which may be 0, or -1 without a readable document, serial or array of servers. *serial is
// written only on success.
int qix_serverlist_parse(const char *text, size_t len, server_entry *out, int max,
                         int64_t *serial)
{
    list_doc d;
    if (parse_doc(&d, text, len) < 0)
        return -1;
    const qix_json_doc *doc = &d.doc;
    int64_t ser;
    int arr = qix_json_get(doc, 0, "servers");
    if (qix_json_get_int(doc, 0, "serial", 0, INT64_MAX, &ser) < 0 || arr < 0 ||
        doc->toks[arr].type != QIX_JSON_ARR) {
        free(d.toks);
        return -1;
    }
    int n = 0;
    for (int i = 0; n < max; i++) {
        int t = qix_json_item(doc, arr, i);
        if (t < 0)
            break;
        if (parse_entry(doc, t, &out[n]) == 0)
            n++;
    }
    *serial = ser;
    free(d.toks);
    return n;
}

// Parses the text again on its own and reports no failure: an unreadable document leaves empty
// metadata with full set. An expires of 0 stands for no expiry.
void qix_serverlist_meta(const char *text, size_t len, qix_list_meta *out)
{
    *out = qix_list_meta{};
    out->full = 1;
    list_doc d;
    if (parse_doc(&d, text, len) < 0)
        return;
    const qix_json_doc *doc = &d.doc;
    out->expires = get_int(doc, 0, "expires", 0, INT64_MAX, 0);
    int full = 1;
    // Only a list that says so explicitly is not full, and node_server_list_update does not save
    // such a list.
    if (qix_json_bool(doc, qix_json_get(doc, 0, "full"), &full) == 0)
        out->full = full;
    int src = qix_json_get(doc, 0, "sources");
    if (src >= 0 && doc->toks[src].type == QIX_JSON_OBJ) {
        out->doh_count = read_texts(doc, qix_json_get(doc, src, "doh"), out->doh[0],
                                    sizeof out->doh[0], QIX_SOURCE_NAMES, nullptr);
        out->https_count = read_texts(doc, qix_json_get(doc, src, "https"), out->https[0],
                                      sizeof out->https[0], QIX_SOURCE_NAMES, "https://");
    }
    free(d.toks);
}

// ---- files and updates --------------------------------------------------------------------

struct loaded_list {
    // The entries lie inside the struct, so its users take it from the heap and copy out only the
    // count in use.
    server_entry entries[QIX_SERVERS_MAX];
    int count;
    int64_t serial;
    qix_list_meta meta;
};

// A verified list from a blob; 0, or -1 (signature) or -2 (no document).
static int read_blob(const qix_node *node, const uint8_t *blob, size_t len, loaded_list *out)
{
    const uint8_t *list;
    size_t list_len;
    if (qix_serverlist_verify(node->cfg.root, (size_t)node->cfg.root_count, blob, len, &list,
                              &list_len) < 0)
        return -1;
    out->count = qix_serverlist_parse((const char *)list, list_len, out->entries,
                                      QIX_SERVERS_MAX, &out->serial);
    // The separate code lets callers log a signature failure only for -1.
    if (out->count < 0)
        return -2;
    qix_serverlist_meta((const char *)list, list_len, &out->meta);
    return 0;
}

// Leaves out->count at 0 on every failure; node_servers_load goes by that count and ignores the
// result.
static int read_file(const qix_node *node, const char *path, loaded_list *out)
{
    out->count = 0;
    if (!path)
        return -1;
    char *text = nullptr;
    long len = qix_file_read(path, &text);
    if (len < 0)
        return -1;
    int r = (size_t)len <= LIST_FILE_MAX ? read_blob(node, (const uint8_t *)text, (size_t)len, out)
                                         : -1;
    if (r == -1)
        QIX_LOGW("server list %s: signature check failed, ignored", path);
    free(text);
    if (r < 0)
        out->count = 0;
    return r;
}

// The caller owns the copy. A count of 0 still allocates one entry, so null means only that memory
// ran out.
static server_entry *copy_entries(const server_entry *src, int count)
{
    auto *e = static_cast<server_entry *>(calloc((size_t)(count > 0 ? count : 1),
                                                 sizeof(server_entry)));
    if (e && count > 0)
        memcpy(e, src, sizeof(server_entry) * (size_t)count);
    return e;
}

// A fixed server ("server" and "server_pub") is the whole active list.
static int install_fixed(qix_node *node)
{
    size_t len = strlen(node->cfg.server);
    if (len == 0 || len > QIX_SERVER_URL_MAX)
        return -1;
    server_entry e = {};
    e.priority = 1;
    e.weight = 1;
    memcpy(e.urls[0], node->cfg.server, len + 1);
    e.url_count = 1;
    memcpy(e.key, node->cfg.server_pub, 32);
    e.relay = 1;
    // The copy is made before the old array is freed, so a failure here leaves the active list as
    // it was.
    server_entry *copy = copy_entries(&e, 1);
    if (!copy)
        return -1;
    free(node->servers);
    node->servers = copy;
    node->server_count = 1;
    return 0;
}

// Expects a node without lists, since servers and latest are set without freeing earlier arrays.
// Returns the number of active servers, or -1 when memory runs out or the fixed server cannot be
// installed.
int node_servers_load(qix_node *node)
{
    auto *built = static_cast<loaded_list *>(calloc(2, sizeof(loaded_list)));
    if (!built)
        return -1;
    loaded_list *saved = built + 1;
    read_file(node, node->cfg.serverlist, built);
    read_file(node, node->cfg.serverlist_saved, saved);
    // The saved list wins only with a strictly higher serial: 7 beats a built-in 5, but at 7 and 7
    // the built-in one is used. Without entries in the built-in list the saved one is taken
    // whatever its serial, and if that is empty too the node is left untouched.
    const loaded_list *use = saved->count > 0 && saved->serial > built->serial ? saved
                             : built->count > 0                               ? built
                                                                               : saved;
    int r = 0;
    if (use->count > 0) {
        node->servers = copy_entries(use->entries, use->count);
        // Two separate copies, because install_fixed and later updates free one array without the
        // other.
        node->latest = copy_entries(use->entries, use->count);
        if (!node->servers || !node->latest)
            r = -1;
        node->server_count = node->latest_count = use->count;
        node->serial = node->saved_serial = use->serial;
        node->meta = use->meta;
    }
    free(built);
    if (r == 0 && node->cfg.server && install_fixed(node) < 0)
        r = -1;
    return r < 0 ? -1 : node->server_count;
}

// Stores the blob with its signature, so that read_file can verify it at the next start. A failed
// write leaves saved_serial behind, but the caller still uses the list; without a path
// saved_serial moves on though nothing is written.
static void save_blob(qix_node *node, const uint8_t *blob, size_t len, int64_t serial)
{
    if (node->cfg.serverlist_saved &&
        qix_file_write(node->cfg.serverlist_saved, blob, len, 0644) != 0) {
        QIX_LOGW("server list: cannot save %s: %s", node->cfg.serverlist_saved, strerror(errno));
        return;
    }
    node->saved_serial = serial;
}

// Returns 1 only when the list was installed; a refused list and a lack of memory both give 0. The
// blob stays the caller's, and source may be null.
int node_server_list_update(qix_node *node, const uint8_t *blob, size_t len, const char *source)
{
    auto *got = static_cast<loaded_list *>(calloc(1, sizeof(loaded_list)));
    if (!got)
        return 0;
    int r = read_blob(node, blob, len, got);
    if (r == -1)
        QIX_LOGW("server list%s%s: signature check failed, ignored", source ? " from " : "",
                 source ? source : "");
    // An equal serial is refused too, so a list that arrives from several sources is installed
    // once: with 7 in use, 6 and 7 are dropped and 8 is taken.
    if (r < 0 || got->count < 1 || got->serial <= node->serial) {
        free(got);
        return 0;
    }
    // Both copies are made before the node changes, so running out of memory keeps the old list
    // whole. With a fixed server active is null on purpose, hence the two-part test below.
    server_entry *latest = copy_entries(got->entries, got->count);
    server_entry *active = node->cfg.server ? nullptr : copy_entries(got->entries, got->count);
    if (!latest || (!node->cfg.server && !active)) {
        QIX_LOGE("server list: out of memory");
        free(latest);
        free(active);
        free(got);
        return 0;
    }
    // A seed list is used from memory only, so the file keeps the last full list for the next
    // start.
    if (got->meta.full)
        save_blob(node, blob, len, got->serial);
    // A list that names no sources inherits the current ones, else node_sources_check would have
    // nothing left to ask. Naming just one kind replaces both: new DoH names without HTTPS URLs
    // leave no HTTPS source.
    if (got->meta.doh_count == 0 && got->meta.https_count == 0) {
        memcpy(got->meta.doh, node->meta.doh, sizeof got->meta.doh);
        memcpy(got->meta.https, node->meta.https, sizeof got->meta.https);
        got->meta.doh_count = node->meta.doh_count;
        got->meta.https_count = node->meta.https_count;
    }
    node->meta = got->meta;
    free(node->latest);
    node->latest = latest;
    node->latest_count = got->count;
    if (active) {
        // The link that is up stays up; the next connection chooses afresh.
        free(node->servers);
        node->servers = active;
        node->server_count = got->count;
        // The old index would point at some other server in the new array; -1 makes node_cur_entry
        // return null.
        node->cur_server = -1;
        node->sig2_server = -1;
    }
    node->serial = got->serial;
    QIX_LOGI("server list: serial %" PRId64 ", %d servers%s%s%s", got->serial, got->count,
             got->meta.full ? "" : " (seed list)", source ? " from " : "", source ? source : "");
    free(got);
    return 1;
}

// ---- choice -------------------------------------------------------------------------------

server_entry *node_cur_entry(qix_node *node)
{
    // The pointer is good only until the next update replaces the array, so it must not be kept
    // across one.
    int i = node->cur_server;
    return i >= 0 && i < node->server_count ? &node->servers[i] : nullptr;
}

int node_server_prio(const server_entry *e, int64_t now)
{
    int penalised = e->failures >= FAILS_TO_PENALISE && e->penalty_until > now;
    return e->priority + (penalised ? PENALTY_PRIO : 0);
}

static uint32_t random_below(uint32_t n)
{
    uint32_t r = 0;
    qix_random(&r, sizeof r);
    // Scales the random value by multiplying and shifting: with n = 10, an r of half the 32-bit
    // range gives 5. The result is below n, or 0 when n is 0.
    return n ? (uint32_t)(((uint64_t)r * n) >> 32) : 0;
}

// Makes two passes over the same candidates with the same now, first summing their weights, then
// walking to the drawn one. A negative prio means the lowest present; otherwise only servers at
// exactly that priority, penalty included, take part. Returns -1 when there is no candidate.
int node_server_pick(server_entry *list, int count, int64_t now, int prio, int skip)
{
    int lowest = INT32_MAX;
    for (int i = 0; i < count; i++) {
        server_entry *e = &list[i];
        // Once a penalty has run out the count restarts, so it takes three new failures to
        // penalise the server; otherwise a single one would do it.
        if (e->failures >= FAILS_TO_PENALISE && e->penalty_until <= now)
            e->failures = 0;
        if (i != skip && e->url_count > 0 && node_server_prio(e, now) < lowest)
            lowest = node_server_prio(e, now);
    }
    if (prio < 0)
        prio = lowest;
    int64_t sum = 0;
    for (int i = 0; i < count; i++)
        if (i != skip && list[i].url_count > 0 && node_server_prio(&list[i], now) == prio)
            sum += list[i].weight < 1 ? 1 : list[i].weight;
    if (sum == 0)
        return -1;
    int64_t r = random_below((uint32_t)sum);
    for (int i = 0; i < count; i++) {
        if (i == skip || list[i].url_count == 0 || node_server_prio(&list[i], now) != prio)
            continue;
        // Weights 3 and 1 give a sum of 4 and r from 0 to 3: 0 to 2 fall below zero at the first
        // server, 3 only at the second. The minimum of 1 must match the summing pass, or the walk
        // could miss the drawn server.
        r -= list[i].weight < 1 ? 1 : list[i].weight;
        if (r < 0)
            return i;
    }
    return -1;
}

void node_server_failed(qix_node *node, int idx, int add)
{
    if (idx < 0 || idx >= node->server_count)
        return;
    server_entry *e = &node->servers[idx];
    e->failures += add;
    // Every failure from the third on sets the hour anew, counted from now. A caller that passes
    // an add of 3 penalises at once.
    if (e->failures >= FAILS_TO_PENALISE)
        e->penalty_until = qix_mono_ms() + PENALTY_MS;
}

// The caller keeps the window, and 0 starts over. The first wait is 500 to 1000 ms; after that a
// window w gives w/2 to w and then doubles: 2000, 4000, 8000, 16000, 32000, 60000. Comparing with
// half the maximum keeps the doubling from passing it.
int32_t node_backoff_delay(int32_t *window_ms)
{
    int32_t w = *window_ms;
    if (w <= 0) {
        *window_ms = BACKOFF_SECOND_MS;
        return BACKOFF_FIRST_MS + (int32_t)random_below(BACKOFF_FIRST_MS + 1);
    }
    *window_ms = w >= BACKOFF_MAX_MS / 2 ? BACKOFF_MAX_MS : w * 2;
    return w / 2 + (int32_t)random_below((uint32_t)(w / 2 + 1));
}
