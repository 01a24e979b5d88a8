// The signalling envelope: every message either way is one JSON object
//   {"v":1, "type", ["id"], ["reply_to"], ["status"], ["error"], "data":{...}}
// Sending writes it whole into one buffer; receiving checks it, hands replies to the request
// table, answers the node's own types and passes everything else to the call layer.
#include "node/core/node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

// Members shown in trace lines; longer values are shown empty.
constexpr size_t TRACE_MEMBER_BYTES = 64;

struct env_fields {
    const char *id, *reply_to, *status, *error;
};

static const char *orempty(const char *s) { return s ? s : ""; }

static void trace_line(char dir, const char *type, const env_fields *f, size_t len)
{
    qix_log_at(QIX_LOG_TRACE, __FILE__, __LINE__, "sig %c %s%s%s%s%s%s%s%s%s, %zu bytes", dir,
               type, f->id ? " id=" : "", orempty(f->id), f->reply_to ? " reply_to=" : "",
               orempty(f->reply_to), f->status ? " " : "", orempty(f->status),
               f->error ? " " : "", orempty(f->error), len);
}

static int send_env(qix_node *node, const char *type, const env_fields *f, const char *data)
{
    if (!node->sig || !node->chan.send)
        return -1;
    // A whole message of QIX_SIG_MSG_MAX bytes goes out: the writer needs one more for its NUL.
    constexpr size_t cap = QIX_SIG_MSG_MAX + 1;
    auto *buf = static_cast<char *>(malloc(cap));
    if (!buf)
        return -1;
    const char *body = data ? data : "{}";
    qix_jw w;
    qix_jw_init(&w, buf, cap);
    qix_jw_obj(&w);
    qix_jw_kint(&w, "v", 1);
    qix_jw_kstr(&w, "type", type);
    if (f->id)
        qix_jw_kstr(&w, "id", f->id);
    if (f->reply_to)
        qix_jw_kstr(&w, "reply_to", f->reply_to);
    if (f->status)
        qix_jw_kstr(&w, "status", f->status);
    if (f->error)
        qix_jw_kstr(&w, "error", f->error);
    qix_jw_key(&w, "data");
    qix_jw_raw(&w, body, strlen(body));
    qix_jw_end(&w);
    int len = qix_jw_finish(&w);
    int r = -1;
    if (len >= 0) {
        if (qix_log_on(QIX_LOG_TRACE))
            trace_line('>', type, f, (size_t)len);
        r = node->chan.send(node->sig, buf, (size_t)len);
    }
    qix_wipe(buf, cap);
    free(buf);
    return r < 0 ? -1 : 0;
}

static int32_t next_req(qix_node *node)
{
    node->last_req = node->last_req >= INT32_MAX ? 1 : node->last_req + 1;
    return node->last_req;
}

int qix_node_send(qix_node *node, const char *type, int want_id, const char *data)
{
    env_fields f = {};
    if (!want_id)
        return send_env(node, type, &f, data);
    int32_t num = next_req(node);
    char id[16];
    snprintf(id, sizeof id, "r%d", num);
    f.id = id;
    return send_env(node, type, &f, data) < 0 ? -1 : num;
}

int qix_node_reply(qix_node *node, const char *type, const char *reply_to, const char *status,
                   const char *error, const char *data)
{
    env_fields f = {nullptr, reply_to, status, error};
    return send_env(node, type, &f, data);
}

// ---- receiving ----------------------------------------------------------------------------

typedef void (*own_fn)(qix_node *node, const qix_json_doc *doc, int data);

// Platform messages the node answers itself; the rest belongs to the call layer.
static const struct {
    const char *type;
    own_fn fn;
} k_own[] = {
    {"login", node_msg_login},       {"server_list", node_msg_server_list},
    {"probe", node_msg_probe},       {"replaced", node_msg_replaced},
    {"keys", node_msg_keys},         {"redirect", node_msg_redirect},
};

static void trace_received(const qix_json_doc *doc, const char *type)
{
    char id[TRACE_MEMBER_BYTES], rt[TRACE_MEMBER_BYTES], st[TRACE_MEMBER_BYTES],
        er[TRACE_MEMBER_BYTES];
    env_fields f = {};
    if (qix_json_get_str(doc, 0, "id", id, sizeof id) >= 0)
        f.id = id;
    if (qix_json_get_str(doc, 0, "reply_to", rt, sizeof rt) >= 0)
        f.reply_to = rt;
    if (qix_json_get_str(doc, 0, "status", st, sizeof st) >= 0)
        f.status = st;
    if (qix_json_get_str(doc, 0, "error", er, sizeof er) >= 0)
        f.error = er;
    trace_line('<', type, &f, doc->len);
}

// "r" and a request number, nothing else; -1 for anything else.
static int64_t reply_number(const qix_json_doc *doc)
{
    char rt[16];
    if (qix_json_get_str(doc, 0, "reply_to", rt, sizeof rt) < 0 || rt[0] != 'r' || !rt[1])
        return -1;
    int64_t n = 0;
    for (const char *p = rt + 1; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX)
            return -1;
    }
    return n;
}

// A reply to an occupied slot goes to its callback and nowhere else; 1 when taken.
static int take_reply(qix_node *node, const qix_json_doc *doc)
{
    int64_t n = reply_number(doc);
    if (n < 0)
        return 0;
    for (auto &slot : node->reqs) {
        if (!slot.cb || slot.num != n)
            continue;
        qix_node_reply_fn cb = slot.cb;
        void *arg = slot.arg;
        slot = qix_node_req{};
        int ok = qix_json_eq(doc, qix_json_get(doc, 0, "status"), "ok");
        cb(node, doc, ok, arg);
        return 1;
    }
    return 0;
}

void node_sig_msg(qix_sig *ch, const qix_json_doc *doc, void *arg)
{
    (void)ch;
    auto *node = static_cast<qix_node *>(arg);
    if (!doc || doc->ntok < 1 || doc->toks[0].type != QIX_JSON_OBJ)
        return;
    char type[QIX_SIG_TYPE_MAX + 1];
    if (qix_json_get_str(doc, 0, "type", type, sizeof type) < 0)
        return;
    int data = qix_json_get(doc, 0, "data");
    if (data < 0 || doc->toks[data].type != QIX_JSON_OBJ)
        return;
    if (qix_log_on(QIX_LOG_TRACE))
        trace_received(doc, type);
    if (take_reply(node, doc))
        return;
    for (const auto &own : k_own) {
        if (strcmp(own.type, type) != 0)
            continue;
        own.fn(node, doc, data);
        return;
    }
    if (node->call_ops.dispatch)
        node->call_ops.dispatch(node, type, doc, data);
}
