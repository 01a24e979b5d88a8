// Public operations on the published resources and on those a peer announced: a caller's
// qix_resource record becomes a resource line of the engine's own form, and a list is written
// into the caller's array of resource info records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "engine/pub/pub.h"
#include "platform/json.h"

namespace {

// Converts resource records in both directions. A put overlays the caller's record on defaults,
// checks it and builds the engine's form before qix_api_op takes it to qix_pub_put. A list runs in
// list_body, which walks the engine's own resources or a peer's parsed JSON, turns each into a
// qix_resource_info and places it by the caller's element size. Both directions share type_words,
// which keeps type numbers and words paired.
constexpr size_t RESOURCE_MIN = 76;
// Where description ends (361 + 257) in a 624-byte record, so an element without the last 6 bytes
// is accepted.
constexpr size_t RESOURCE_INFO_MIN = 618;
constexpr int PEER_RES_TOKENS = 516;
// Bytes without the terminator. The fields of qix_resource_info are one larger: name, for example,
// runs from offset 20 to 85, which is 65 bytes.
constexpr size_t RES_NAME_MAX = 64, RES_SERVICE_MAX = 15, RES_DESC_MAX = 256, RES_PATH_MAX = 128;
constexpr size_t RULE_MAX = 63, TARGET_MAX = 63;
// The position is the public type less 1, so tcp is 1 and reverse is 5; reordering would change
// what callers' numbers mean.
const char *const type_words[] = {"tcp", "udp", "net", "socks", "reverse"};

size_t len_of(const char *s) { return s ? strlen(s) : 0; }

int refuse(char *err, size_t size, const char *msg)
{
    if (err && size)
        snprintf(err, size, "%s", msg);
    return QIX_EARG;
}

// The caller's record as a resource of the engine's form; 0, or -1 with the message.
int to_res(const qix_resource &in, qix_res *r, char *err, size_t size)
{
    // Lengths are tested before the copies below, which would otherwise cut a long text silently.
    // A null name counts as length 0 and is refused, while a null service, description or path
    // passes as empty.
    if (in.type < 1 || in.type > 5 || len_of(in.name) < 1 || len_of(in.name) > RES_NAME_MAX ||
        in.flags > QIX_PERSIST || len_of(in.service) > RES_SERVICE_MAX ||
        len_of(in.description) > RES_DESC_MAX || len_of(in.path) > RES_PATH_MAX)
        return refuse(err, size, "bad type or flags, or a name, service, path or description too long");
    *r = qix_res{};
    snprintf(r->type, sizeof r->type, "%s", type_words[in.type - 1]);
    snprintf(r->name, sizeof r->name, "%s", in.name);
    snprintf(r->service, sizeof r->service, "%s", in.service ? in.service : "");
    snprintf(r->desc, sizeof r->desc, "%s", in.description ? in.description : "");
    // Types 3 to 5 carry their rule as the target, and address and port are ignored; types 1 and 2
    // ignore the rule.
    if (in.type >= 3) {
        size_t n = len_of(in.rule);
        if (n < 1 || n > RULE_MAX)
            return refuse(err, size, "a rule of 1 to 63 bytes is needed");
        snprintf(r->target, sizeof r->target, "%s", in.rule);
    } else {
        if (len_of(in.address) < 1 || in.port == 0)
            return refuse(err, size, "a service needs an address and a port");
        static_assert(sizeof r->target > TARGET_MAX);
        char target[TARGET_MAX + 2];
        // A colon marks an IPv6 address, which needs brackets to keep its port apart: "::1" with
        // port 80 gives "[::1]:80". snprintf returns the uncut length, so the check after it
        // catches a target over 63 bytes.
        int n = snprintf(target, sizeof target, strchr(in.address, ':') ? "[%s]:%u" : "%s:%u",
                         in.address, (unsigned)in.port);
        if (n < 0 || (size_t)n > TARGET_MAX)
            return refuse(err, size, "the service's address is too long");
        memcpy(r->target, target, (size_t)n + 1);
        if (in.path && strcmp(in.path, "/") != 0)
            snprintf(r->path, sizeof r->path, "%s", in.path);
    }
    if (qix_res_check(r, err, size) < 0)
        return QIX_EARG;
    r->save = (in.flags & QIX_PERSIST) ? 1 : 0;
    return 0;
}

struct put_args {
    qix_res res;
    char *err;
    size_t size;
};

int put_body(qix_engine *e, void *arg)
{
    put_args *a = static_cast<put_args *>(arg);
    return qix_pub_put(e, &a->res, a->err, a->size);
}

int remove_body(qix_engine *e, void *arg)
{
    char msg[256];
    return qix_pub_remove(e, static_cast<const char *>(arg), msg, sizeof msg);
}

// An unknown word gives 0, and to_info then puts the target in rule.
uint32_t type_code(const char *word)
{
    for (uint32_t i = 0; i < 5; i++)
        if (strcmp(word, type_words[i]) == 0)
            return i + 1;
    return 0;
}

// A resource as the caller's record: a service's target split into address and port.
void to_info(const qix_res &r, uint32_t flags, uint32_t on_disk, qix_resource_info *out)
{
    *out = qix_resource_info{};
    out->size = sizeof *out;
    out->type = type_code(r.type);
    out->flags = flags;
    out->saved_on_disk = on_disk;
    snprintf(out->name, sizeof out->name, "%s", r.name);
    snprintf(out->service, sizeof out->service, "%s", r.service);
    snprintf(out->path, sizeof out->path, "%s", r.path);
    snprintf(out->description, sizeof out->description, "%s", r.desc);
    if (out->type == 1 || out->type == 2) {
        // The last colon separates the port, so colons inside a bracketed IPv6 host do not split
        // it: "[::1]:80" has n = 5, loses its brackets and becomes "::1" and 80. Without a colon
        // the whole target is the address and the port is 0.
        const char *colon = strrchr(r.target, ':');
        size_t n = colon ? (size_t)(colon - r.target) : strlen(r.target);
        const char *host = r.target;
        if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
            host++;
            n -= 2;
        }
        snprintf(out->address, sizeof out->address, "%.*s", (int)n, host);
        out->port = colon ? (uint16_t)atoi(colon + 1) : 0;
    } else {
        snprintf(out->rule, sizeof out->rule, "%s", r.target);
    }
}

struct list_args {
    uint32_t peer;
    void *arr;
    size_t elem, cap;
    size_t *count;
};

void put_elem(list_args *a, size_t i, const qix_resource_info &info)
{
    if (i >= a->cap)
        return;
    uint8_t *dst = static_cast<uint8_t *>(a->arr) + i * a->elem;
    memset(dst, 0, a->elem);
    memcpy(dst, &info, a->elem < sizeof info ? a->elem : sizeof info);
    uint64_t size = a->elem;
    // Replaces the library's own size with the caller's. Bytes are copied because an element size
    // such as 618 can leave the next record unaligned.
    memcpy(dst, &size, sizeof size);
}

int list_body(qix_engine *e, void *arg)
{
    list_args *a = static_cast<list_args *>(arg);
    qix_resource_info info;
    size_t n = 0;
    if (a->peer == 0) {
        for (int i = 0; i < e->pub_count; i++) {
            const qix_res &r = e->pub[i];
            to_info(r, (r.save ? 1u : 0u) | (r.fixed ? 2u : 0u),
                    r.save && !e->local.write_failed ? 1u : 0u, &info);
            put_elem(a, n++, info);
        }
    } else {
        qix_peer *p = e->peers ? qix_peers_by_id(e->peers, a->peer) : nullptr;
        if (!p)
            return QIX_ENOTFOUND;
        const char *text = qix_peer_resources(p);
        if (text && *text) {
            qix_json_tok *toks = static_cast<qix_json_tok *>(malloc(sizeof *toks * PEER_RES_TOKENS));
            qix_res *list = static_cast<qix_res *>(malloc(sizeof *list * QIX_RES_LIST_MAX));
            qix_json_doc doc;
            int got = -1;
            if (toks && list && qix_json_parse(&doc, text, strlen(text), toks, PEER_RES_TOKENS) == 0)
                got = qix_res_parse(&doc, 0, list, QIX_RES_LIST_MAX, nullptr, 0);
            for (int i = 0; i < got; i++) {
                to_info(list[i], 0, 0, &info);
                put_elem(a, n++, info);
            }
            free(toks);
            free(list);
        }
    }
    *a->count = n;
    // With 5 resources and cap 3, three are written, count is 5 and the result is QIX_ESIZE. A
    // null arr with cap 0 asks for the count alone.
    return n > a->cap ? QIX_ESIZE : 0;
}

} // namespace

int qix_resource_put(qix_engine *e, const qix_resource *res, char *err, size_t size)
{
    if (err && size)
        err[0] = 0;
    if (!res || res->size < RESOURCE_MIN)
        return refuse(err, size, "not initialised (qix_resource_init)");
    // Defaults come first, so a caller's 76-byte record leaves the final 4 bytes at their
    // defaults, and a longer one is cut to the size known here.
    qix_resource in;
    qix_resource_init_size(&in, sizeof in);
    memcpy(&in, res, res->size < sizeof in ? (size_t)res->size : sizeof in);
    put_args a = {};
    int r = to_res(in, &a.res, err, size);
    if (r < 0)
        return r;
    a.err = err;
    a.size = size;
    return qix_api_op(e, put_body, &a);
}

int qix_resource_remove(qix_engine *e, const char *name)
{
    if (!name || !*name)
        return QIX_EARG;
    return qix_api_op(e, remove_body, const_cast<char *>(name));
}

int qix_resource_list_size(qix_engine *e, uint32_t peer, qix_resource_info *arr, size_t elem,
                           size_t cap, size_t *count)
{
    if (!count || (!arr && cap) || elem < RESOURCE_INFO_MIN)
        return QIX_EARG;
    list_args a = {peer, arr, elem, cap, count};
    return qix_api_op(e, list_body, &a);
}
