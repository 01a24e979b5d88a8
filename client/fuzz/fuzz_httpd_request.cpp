// Fuzzes the control interface's HTTP server as any local process reaches it: the bytes of a
// connection go through the server's request parse as the server's reads would hand them over,
// once in as few reads as its buffer allows and once split into small reads. The first byte
// picks the body limit (the control server's, the file server's none, small ones) and the
// splitting; the rest is what the client sends.
//
// Beyond memory errors it checks that the outcome does not depend on how the bytes were split,
// that a whole request lies inside what arrived with the texts the handler is promised, and
// that the buffer bound the server keeps is never what refuses a request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpd.h"

namespace {

struct Outcome {
    int status = QIX_HTTP_MORE;
    std::string message, method, target, headers, body;
    std::vector<std::string> values;
};

const char *const NAMES[] = {"Host", "Content-Length", "Authorization", "Origin", "Range", "X"};

// What the handler would read of a whole request, checked against the bytes that arrived.
void take(const qix_http_request &req, const char *in, size_t len, uint64_t max_body, Outcome *o)
{
    size_t mlen = strnlen(req.method, sizeof req.method);
    if (mlen == 0 || mlen > 7 || req.target[0] != '/' || req.body_len > max_body)
        abort();
    if (req.target < in || req.target >= in + len || req.body < in || req.body + req.body_len > in + len ||
        req.body[req.body_len] != 0 || req.headers < in || req.headers > in + len)
        abort();
    for (const char *t = req.target; *t; t++)
        if ((unsigned char)*t < 0x20 || *t == 0x7f)
            abort();
    o->method = req.method;
    o->target = req.target;
    o->headers = req.headers;
    o->body.assign(req.body, req.body_len);
    for (const char *name : NAMES)
        for (size_t size : {(size_t)1, (size_t)4, (size_t)300}) {
            char v[300];
            const char *got = qix_http_header(&req, name, v, size);
            if (got && strlen(got) >= size)
                abort();
            o->values.push_back(got ? got : "(none)");
        }
}

// Feeds the bytes in reads of at most piece bytes (0: as many as the buffer takes), as the
// server's reading state does.
Outcome run(const uint8_t *data, size_t size, uint64_t max_body, size_t piece)
{
    Outcome o;
    size_t cap = (size_t)max_body + QIX_HTTP_IN_SLACK;
    std::vector<char> in(cap);
    size_t len = 0, at = 0;
    qix_http_parser p{};
    while (at < size) {
        if (len + 2 > cap)
            abort(); // the server would answer "request too large": no request may get here
        size_t n = cap - len - 1;
        if (piece && n > piece)
            n = piece;
        if (n > size - at)
            n = size - at;
        memcpy(in.data() + len, data + at, n);
        at += n;
        size_t before = len;
        len += n;
        in[len] = 0;
        qix_http_request req;
        const char *message = nullptr;
        int got = qix_http_parse(&p, in.data(), len, before, max_body, &req, &message);
        if (got == QIX_HTTP_MORE)
            continue;
        o.status = got;
        if (got == QIX_HTTP_DONE)
            take(req, in.data(), len, max_body, &o);
        else if (got != 400 && got != 413)
            abort();
        else
            o.message = message ? message : "(null)";
        break;
    }
    return o;
}

bool same(const Outcome &a, const Outcome &b)
{
    return a.status == b.status && a.message == b.message && a.method == b.method &&
           a.target == b.target && a.headers == b.headers && a.body == b.body && a.values == b.values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint64_t limits[] = {65536, 0, 16, 1024};
    uint64_t max_body = limits[data[0] & 3];
    size_t piece = (size_t)(data[0] >> 2) + 1; // 1..64 bytes a read
    Outcome whole = run(data + 1, size - 1, max_body, 0);
    Outcome split = run(data + 1, size - 1, max_body, piece);
    if (!same(whole, split))
        abort();
    return 0;
}
