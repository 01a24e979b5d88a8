// The stand-in server-list sources on one HTTPS listener: GET /serverlist answers the signed
// list (as bytes, or as base64url text), and GET /dns-query?dns=... answers a DNS-over-HTTPS TXT
// query for one of its names with the list's base64url text cut into 255-byte strings.
#include "tb_sources.h"

#include <cstring>

#include "crypto/crypto.h"
#include "platform/bytes.h"
#include "tb_net.h"
#include "tb_tls.h"

// Serves one HTTP request per connection. on_data waits for the blank line that ends the headers,
// answer picks a reply by path, and the connection is closed after the write. A DNS query is
// decoded, its question parsed, and its own bytes reused as the start of the response. The list,
// names and text flag are read afresh for every request, so a setter takes effect from the next
// one.
constexpr size_t DNS_HEADER = 12;
// Each string in a TXT record has a one-byte length in front, which sets this limit.
constexpr size_t TXT_STRING_MAX = 255;
constexpr uint16_t DNS_FLAGS_ANSWER = 0x8180; // a response, recursion desired and available
constexpr uint16_t DNS_RCODE_NXDOMAIN = 3;

struct tb_sources {
    tb_tls_cert *cert;
    tb_listener *listener;
    std::string blob;
    std::vector<std::string> names;
    int text; // /serverlist answers base64url text
    // Counts every request whose headers arrived in full, including those answered with 400 or
    // 404.
    int requests;
};

static std::string b64(const std::string &bytes)
{
    std::string t(qix_b64url_len(bytes.size()) + 1, '\0');
    // Trims the buffer to the characters written, dropping the spare byte.
    t.resize(qix_b64url_encode(bytes.data(), bytes.size(), t.data()));
    return t;
}

static std::string reply(const char *status, const char *type, const std::string &body)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The question's name as dotted text; 0 with the offset past the question, or -1.
static int question(const std::string &q, std::string *name, size_t *end)
{
    // For a.test the labels start at 12 and 14 and the zero byte is at 19, so the end offset is 19
    // + 5 = 24.
    size_t at = DNS_HEADER;
    while (at < q.size() && q[at] != 0) {
        size_t n = (uint8_t)q[at];
        // A DNS label holds at most 63 bytes; a larger value, such as a compression pointer, is
        // refused. The second test keeps the label inside the query.
        if (n > 63 || at + 1 + n > q.size())
            return -1;
        if (!name->empty())
            *name += ".";
        *name += q.substr(at + 1, n);
        at += 1 + n;
    }
    // Five bytes are the closing zero, the type and the class. This also rejects a name that ran
    // to the end of the query without its zero byte.
    if (at + 5 > q.size())
        return -1;
    *end = at + 5;
    return 0;
}

static std::string dns_answer(const tb_sources *s, const std::string &q)
{
    std::string name;
    size_t end;
    // An empty result means a malformed query, which answer turns into a 400.
    if (q.size() < DNS_HEADER || question(q, &name, &end) < 0)
        return "";
    int known = 0;
    for (const auto &n : s->names)
        known |= strcasecmp(n.c_str(), name.c_str()) == 0;
    // Keeps the header, with the id the client matches replies by, and the question. Records after
    // it are cut off, which is why the last two counts are set to zero below.
    std::string r = q.substr(0, end);
    uint8_t *h = (uint8_t *)r.data();
    // An unknown name gives 0x8180 | 3 = 0x8183, with no answer record.
    store16_be(h + 2, (uint16_t)(DNS_FLAGS_ANSWER | (known ? 0 : DNS_RCODE_NXDOMAIN)));
    store16_be(h + 4, 1);
    store16_be(h + 6, known ? 1 : 0);
    store16_be(h + 8, 0);
    store16_be(h + 10, 0);
    if (!known)
        return r;
    std::string text = b64(s->blob), rdata;
    // A text of 600 characters becomes strings of 255, 255 and 90, so rdata is 603 bytes with the
    // three length bytes.
    for (size_t at = 0; at < text.size(); at += TXT_STRING_MAX) {
        std::string piece = text.substr(at, TXT_STRING_MAX);
        rdata.push_back((char)piece.size());
        rdata += piece;
    }
    uint8_t rr[12];
    // A compression pointer: the top two bits mark it and the rest is offset 12, right after the
    // header.
    store16_be(rr, 0xC00C); // the question's name
    // Type 16 is TXT, class 1 is IN, and the record may be cached for 60 seconds.
    store16_be(rr + 2, 16);
    store16_be(rr + 4, 1);
    store32_be(rr + 6, 60);
    store16_be(rr + 10, (uint16_t)rdata.size());
    return r + std::string((const char *)rr, sizeof rr) + rdata;
}

static std::string answer(tb_sources *s, const std::string &path)
{
    if (path == "/serverlist")
        return s->text ? reply("200 OK", "text/plain", b64(s->blob) + "\r\n")
                       : reply("200 OK", "application/octet-stream", s->blob);
    const std::string prefix = "/dns-query?dns=";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return reply("404 Not Found", "text/plain", "");
    std::string arg = path.substr(prefix.size());
    // Decoding base64url never lengthens the text, so the argument's own size is enough room.
    std::string q(arg.size(), '\0');
    int n = qix_b64url_decode(arg.data(), arg.size(), (uint8_t *)q.data(), q.size());
    std::string a = n > 0 ? dns_answer(s, q.substr(0, (size_t)n)) : "";
    if (a.empty())
        return reply("400 Bad Request", "text/plain", "");
    return reply("200 OK", "application/dns-message", a);
}

static void on_data(tb_conn *c, void *arg)
{
    auto *s = static_cast<tb_sources *>(arg);
    std::string in(c->in.begin(), c->in.end());
    size_t end = in.find("\r\n\r\n");
    // The bytes stay in the connection's buffer, and the search starts over when more arrive.
    if (end == std::string::npos)
        return;
    tb_conn_consume(c, c->in.size());
    s->requests++;
    // In "GET /serverlist HTTP/1.1" the spaces are at 3 and 15, so the path is the 11 characters
    // from 4. A line without two spaces gives an empty path and so a 404.
    size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                           ? ""
                           : in.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string out = answer(s, path);
    tb_conn_write(c, out.data(), out.size());
    tb_conn_close(c, 1);
}

tb_sources *tb_sources_new(qix_loop *loop, const struct sockaddr *at)
{
    auto *s = new tb_sources{};
    s->cert = tb_tls_cert_new("sources.test");
    static const tb_conn_ops ops = {nullptr, on_data, nullptr};
    if (s->cert)
        s->listener = tb_listen_at(loop, at, s->cert, &ops, s);
    // Covers both a failed certificate and a failed listen, as the listener is null in either
    // case.
    if (!s->listener) {
        tb_sources_free(s);
        return nullptr;
    }
    return s;
}

void tb_sources_free(tb_sources *s)
{
    if (!s)
        return;
    // The listener was given the certificate, so it goes first.
    tb_listener_free(s->listener);
    tb_tls_cert_free(s->cert);
    delete s;
}

uint16_t tb_sources_port(const tb_sources *s) { return tb_listener_port(s->listener); }
void tb_sources_set(tb_sources *s, const std::string &blob) { s->blob = blob; }
void tb_sources_names(tb_sources *s, const std::vector<std::string> &names) { s->names = names; }
void tb_sources_as_text(tb_sources *s, int text) { s->text = text; }
int tb_sources_requests(const tb_sources *s) { return s->requests; }
