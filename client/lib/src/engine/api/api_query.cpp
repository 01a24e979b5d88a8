// Queries and settings through the public interface: each body runs on the engine thread (or on
// the caller's while the engine is not running) and fills a record on the caller's stack.
#include <cstdlib>
#include <cstring>

#include "engine/cmd/cmd.h"
#include "engine/core/engine.h"
#include "engine/pub/pubport.h"
#include "platform/text.h"

namespace {

// Carries queries and settings to the engine in records that come back with the outcome. A query
// gathers JSON in an output buffer whose memory passes to the caller, while a conf_op takes one
// key and returns a code. The exported functions fill the record, hand it with its body to
// qix_api_op and then read it; a nonzero return of qix_api_op outranks the result stored there.
constexpr int32_t LOG_JSON_DEFAULT_BYTES = 16384;
// The log ring holds no more than this: a larger request is cut to it rather than allocated.
constexpr int32_t LOG_JSON_MAX_BYTES = 16384;

enum { Q_STATUS = 0, Q_CONFIG = 1, Q_LOG = 2, Q_SESSIONS = 3, Q_PUBLIC = 4, Q_PUBLIC_CLOSING = 5 };

struct query {
    int32_t kind;
    int32_t log_bytes;
    qix_out out;
};

// Returns 0 for every kind, even when the allocation fails: trouble travels in out.failed, which
// run_query turns into a null result. A kind not named in the chain is handled as Q_LOG.
int q_body(qix_engine *e, void *arg)
{
    query *q = static_cast<query *>(arg);
    if (q->kind == Q_STATUS) {
        qix_cmd_status_json(e, &q->out);
    } else if (q->kind == Q_CONFIG) {
        qix_cmd_config_json(e, &q->out);
    } else if (q->kind == Q_SESSIONS) {
        qix_cmd_sessions_json(e, &q->out);
    } else if (q->kind == Q_PUBLIC || q->kind == Q_PUBLIC_CLOSING) {
        if (e->peers)
            qix_peers_public_json(e->peers, q->kind == Q_PUBLIC_CLOSING, &q->out);
        else
            qix_out_printf(&q->out, "{\"open\":0,\"closing\":false,\"mappings\":[]}");
    } else {
        char *buf = static_cast<char *>(malloc((size_t)q->log_bytes + 1));
        if (!buf) {
            q->out.failed = 1;
            return 0;
        }
        size_t n = qix_log_recent(buf, (size_t)q->log_bytes + 1);
        qix_out_printf(&q->out, "{\"lines\":");
        qix_out_json_str(&q->out, buf, n);
        qix_out_printf(&q->out, "}\n");
        free(buf);
    }
    return 0;
}

// On success the output buffer is not freed, because it becomes the caller's. A refused operation,
// a failed output and an output without data all free it and give null.
char *run_query(qix_engine *e, int kind, int32_t log_bytes)
{
    query q = {kind, log_bytes, {}};
    if (qix_api_op(e, q_body, &q) != 0 || q.out.failed || !q.out.data) {
        qix_out_free(&q.out);
        return nullptr;
    }
    return q.out.data;
}

struct conf_op {
    const char *key, *value;
    int save;
    char *buf;
    size_t size;
    int result;
    qix_out msg;
};

int get_body(qix_engine *e, void *arg)
{
    conf_op *c = static_cast<conf_op *>(arg);
    if (!qix_conf_known(c->key) && !qix_mod_key_known(e, c->key))
        return c->result = -2;
    char val[600];
    // A secret key does not have its value read here; the caller gets the fixed text instead.
    const char *v = qix_conf_secret(c->key) ? "(hidden)" : qix_cmd_get(e, c->key, val, sizeof val);
    size_t n = strlen(v);
    // Needs a size of at least 1, which qix_config_get ensures, or size - 1 would wrap. "(hidden)"
    // has 8 bytes: size 9 holds it and gives 0, size 8 cuts it to 7 and gives -5.
    size_t take = n < c->size ? n : c->size - 1;
    memcpy(c->buf, v, take);
    c->buf[take] = 0;
    return c->result = take < n ? -5 : 0;
}

int set_body(qix_engine *e, void *arg)
{
    conf_op *c = static_cast<conf_op *>(arg);
    // Refused before qix_cmd_set is reached, so the value does not change for the running engine
    // either.
    if (c->save && (e->flags & QIX_OPT_NO_SAVED_SETTINGS))
        return c->result = -4;
    int code = qix_cmd_set(e, c->key, c->value, c->save, &c->msg);
    // The code goes back in the record and the body returns 0 even for a failure, since
    // qix_config_set copies the message only when qix_api_op gave 0.
    c->result = code == 0 ? (qix_cmd_is_settable(c->key) ? 0 : 1)
              : code == 2 ? -1
              : code == 3 ? -9
                          : -7;
    return 0;
}

} // namespace

char *qix_status_json(qix_engine *e) { return run_query(e, Q_STATUS, 0); }

char *qix_config_json(qix_engine *e) { return run_query(e, Q_CONFIG, 0); }

char *qix_sessions_json(qix_engine *e) { return run_query(e, Q_SESSIONS, 0); }

char *qix_public_json(qix_engine *e, int closing)
{
    return run_query(e, closing ? Q_PUBLIC_CLOSING : Q_PUBLIC, 0);
}

char *qix_log_json(qix_engine *e, int bytes)
{
    int32_t n = bytes < 1 ? LOG_JSON_DEFAULT_BYTES : bytes > LOG_JSON_MAX_BYTES ? LOG_JSON_MAX_BYTES : bytes;
    return run_query(e, Q_LOG, n);
}

int qix_config_get(qix_engine *e, const char *key, char *buf, size_t size)
{
    if (!e || !key || !buf || !size)
        return QIX_EARG;
    conf_op c = {key, nullptr, 0, buf, size, 0, {}};
    int r = qix_api_op(e, get_body, &c);
    return r != 0 ? r : c.result;
}

int qix_config_set(qix_engine *e, const char *key, const char *value, int save, char *err,
                   size_t err_size)
{
    if (err && err_size)
        err[0] = 0;
    if (!e || !key || !value)
        return QIX_EARG;
    conf_op c = {key, value, save, nullptr, 0, 0, {}};
    int r = qix_api_op(e, set_body, &c);
    if (r == 0 && c.msg.failed)
        r = QIX_ENOMEM;
    if (r == 0 && c.result < 0 && c.result != -4 && err && err_size) {
        // An empty message becomes "failed". One trailing newline is dropped before the cut: "bad
        // key\n" with err_size 4 ends as "bad".
        const char *m = c.msg.len ? c.msg.data : "failed";
        size_t n = strlen(m);
        if (n && m[n - 1] == '\n')
            n--;
        if (n >= err_size)
            n = err_size - 1;
        memcpy(err, m, n);
        err[n] = 0;
    }
    qix_out_free(&c.msg);
    return r != 0 ? r : c.result;
}
