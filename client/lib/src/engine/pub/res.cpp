// Resources: the resource line of qix.conf and the "resource add" command, the resources
// message (JSON) that devices send and local.json keeps, their checks, and the access-policy
// rules a list makes.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/engine.h"
#include "platform/json.h"
#include "platform/text.h"
#include "tunnel/policy.h"

namespace {

// Converts resources between their forms, with qix_res in the middle: a text line or a JSON list
// is read into it, and JSON or access-policy rules are written from it. Both readers end in check,
// which is stricter for a new resource than for a stored one. split_service serves both check and
// qix_res_rules, so a tcp or udp target that passed the check also splits when its rule is made.
// qix_res_normalize chains the JSON reader and writer. Nothing is kept between calls.
constexpr int NORMALIZE_TOKENS = 516;
constexpr const char *USAGE = "resource = TYPE[/SERVICE] TARGET NAME [| DESCRIPTION]";
constexpr const char *USAGE2 = "resource = TYPE TARGET NAME [| DESCRIPTION]";

// Cut to cap - 1 bytes, never inside a UTF-8 sequence: a cut name or description stays text that
// the resources message carries as it is.
void copy_cut(char *dst, size_t cap, const std::string &s)
{
    // s[n] is the first byte dropped; if it is a continuation byte, the cut is inside a character
    // and moves back to its start. With cap 4 and "ab" plus a two-byte character, n goes from 3 to
    // 2 and "ab" stays. cap must be at least 1.
    size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    while (n < s.size() && n > 0 && ((unsigned char)s[n] & 0xc0) == 0x80)
        n--;
    snprintf(dst, cap, "%.*s", (int)n, s.c_str());
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s)
{
    // Text of blanks alone gives an empty string, which the callers test for.
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a]))
        a++;
    while (b > a && is_blank(s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

bool has_control(const char *s)
{
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control
    // characters, where char is signed.
    for (; *s; s++)
        if ((unsigned char)*s < 32 || *s == 127)
            return true;
    return false;
}

// Text that the resources message would not carry byte for byte (written as JSON, an ill-formed
// piece becomes U+FFFD, and the list would no longer read back as the same list).
bool not_utf8(const char *s)
{
    size_t len = strlen(s);
    uint32_t cp;
    // A length of 0 returns before the step is added, so each further turn moves forward.
    for (size_t at = 0, n; at < len; at += n)
        if ((n = qix_utf8_next(s + at, len - at, &cp)) == 0 || cp == QIX_UTF8_BAD)
            return true;
    return false;
}

// HOST:PORT of a tcp or udp target: the host ("localhost", IPv4, or IPv6 without brackets),
// whether it was bracketed, and the port. A target whose host reads but whose port does not
// leaves the port's text in bad_port (when given).
bool split_service(const char *target, std::string *host, bool *v6, int *port,
                   std::string *bad_port = nullptr)
{
    std::string t = target, port_text;
    // "[::1]:8080" has "]:" at 4, which gives host "::1" and port text "8080".
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find("]:");
        if (close == std::string::npos)
            return false;
        *host = t.substr(1, close - 1);
        port_text = t.substr(close + 2);
        *v6 = true;
        in6_addr a6;
        if (host->size() > 63 || inet_pton(AF_INET6, host->c_str(), &a6) != 1)
            return false;
    } else {
        // The last colon splits, so an IPv6 address without brackets leaves a host with colons,
        // which the IPv4 parser refuses.
        size_t colon = t.rfind(':');
        if (colon == std::string::npos)
            return false;
        *host = t.substr(0, colon);
        port_text = t.substr(colon + 1);
        *v6 = false;
        in_addr a4;
        if (host->empty() || host->size() > 63 ||
            (*host != "localhost" && inet_pton(AF_INET, host->c_str(), &a4) != 1))
            return false;
    }
    char *end = nullptr;
    // A leading 0 makes p 0, which refuses both "0" and "080". In that case end stays null, so p <
    // 1 has to be tested before *end.
    long p = port_text.empty() || port_text[0] == '0' ? 0 : strtol(port_text.c_str(), &end, 10);
    if (p < 1 || *end || p > 65535) {
        // Reached only when the host was good, so the caller can blame the port. An empty port
        // text leaves bad_port empty, and the caller gives its general message.
        if (bad_port)
            *bad_port = port_text;
        return false;
    }
    *port = (int)p;
    return true;
}

bool web_service(const char *type, const char *svc)
{
    return strcmp(type, "tcp") == 0 && (strcmp(svc, "http") == 0 || strcmp(svc, "https") == 0);
}

bool service_chars_ok(const char *s)
{
    // Capital letters are refused, not converted.
    size_t n = strlen(s);
    if (n < 1 || n > QIX_RES_SVC_MAX)
        return false;
    for (; *s; s++)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '-'))
            return false;
    return true;
}

} // namespace

int qix_res_is_web(const qix_res *r) { return web_service(r->type, r->service); }

int qix_res_is_service(const qix_res *r) { return !strcmp(r->type, "tcp") || !strcmp(r->type, "udp"); }

namespace {

// stored: a resource of local.json or of a peer's list, which an older qix may have taken under
// looser rules: its net or socks target loads if the policy's table reads it.
int check(const qix_res *r, bool stored, char *err, size_t len)
{
    // The name is checked first because the later messages quote it.
    if (!r->name[0] || has_control(r->name))
        return qix_engine_fail(err, len, "a name of 1 to %d bytes without control characters", (int)QIX_RES_NAME_MAX);
    const char *n = r->name;
    if (not_utf8(r->name))
        return qix_engine_fail(err, len, "the name is not UTF-8 text");
    if (qix_res_is_service(r)) {
        std::string host, bad_port;
        bool v6;
        int port = 0;
        if (!split_service(r->target, &host, &v6, &port, &bad_port) && !bad_port.empty())
            return qix_engine_fail(err, len, "%s: a %s target is HOST:PORT: \"%s\" is not a port number "
                                   "(1 to 65535, no leading 0)", n, r->type, bad_port.c_str());
        // port is still 0 unless the split succeeded, so this catches a bad host, a missing colon
        // and an empty port.
        if (bad_port.empty() && port == 0)
            return qix_engine_fail(err, len, "%s: a %s target is HOST:PORT, HOST an IP address ([v6]) or localhost", n, r->type);
    } else if (!strcmp(r->type, "net") || !strcmp(r->type, "socks")) {
        // The scratch policy is thrown away: adding to it shows whether the target can be read by
        // the same function that qix_res_rules uses later.
        qix_policy scratch = {};
        if (qix_policy_add(&scratch, r->target) < 0)
            return qix_engine_fail(err, len, "%s: a %s target is lan, *, or ADDR[/PREFIX][:PORT[-PORT]]", n, r->type);
        // A new address that reads but would match nobody says so.
        const char *why = stored || scratch.lan || scratch.allow_all ? nullptr : qix_policy_rule_why(r->target, nullptr);
        if (why)
            return qix_engine_fail(err, len, "%s: a %s target is lan, *, or ADDR[/PREFIX][:PORT[-PORT]]: %s", n,
                                   r->type, why);
    } else if (!strcmp(r->type, "reverse")) {
        qix_policy scratch = {};
        if (qix_policy_add_reverse(&scratch, r->target) < 0)
            return qix_engine_fail(err, len, "%s: a reverse target is [lan:]* or [lan:]PORT[-PORT] (1024 to 65535)", n);
    } else {
        return qix_engine_fail(err, len, "%s: the type is tcp, udp, net, socks or reverse (a web page: tcp/http)", n);
    }
    if (has_control(r->desc))
        return qix_engine_fail(err, len, "%s: a description of up to %d bytes without control characters", n, (int)QIX_RES_DESC_MAX);
    if (not_utf8(r->desc) || not_utf8(r->path))
        return qix_engine_fail(err, len, "%s: the description or path is not UTF-8 text", n);
    // The path is optional. The characters refused here include blanks, quotes, angle brackets and
    // the backslash.
    if (r->path[0]) {
        if (r->path[0] != '/' || strpbrk(r->path, " \"<>\\") || has_control(r->path))
            return qix_engine_fail(err, len, "%s: the path starts with / (no spaces)", n);
        if (!qix_res_is_web(r))
            return qix_engine_fail(err, len, "%s: a path is for web pages (tcp/http, tcp/https)", n);
    }
    if (r->service[0]) {
        if (!service_chars_ok(r->service))
            return qix_engine_fail(err, len, "%s: a service is 1 to %d of a-z, 0-9 and -", n, (int)QIX_RES_SVC_MAX);
        // For net, socks and reverse a service would have no meaning, so it is refused rather than
        // ignored.
        if (!qix_res_is_service(r))
            return qix_engine_fail(err, len, "%s: a service (TYPE/SERVICE) is for tcp and udp", n);
    }
    return 0;
}

} // namespace

// The strict form, for a resource that is being newly defined.
int qix_res_check(const qix_res *r, char *err, size_t len) { return check(r, false, err, len); }

int qix_res_from_line(qix_res *r, const char *line, char *err, size_t len)
{
    // Clearing first leaves the optional fields as empty strings, which the checks and the JSON
    // writer take as absent.
    memset(r, 0, sizeof *r);
    if (strlen(line) > QIX_RES_LINE_MAX)
        return qix_engine_fail(err, len, "resource: too long");
    std::string text = line;
    size_t bar = text.find('|');
    // The description goes first, so that bars and blanks in it cannot reach the word splitting
    // below. One that is too long is cut, while qix_res_parse refuses a field it cannot read.
    if (bar != std::string::npos) {
        copy_cut(r->desc, sizeof r->desc, trim(text.substr(bar + 1)));
        text = text.substr(0, bar);
    }
    size_t at = 0;
    // Each call goes on from where the last one stopped, since at is shared. After two calls the
    // rest of the text is the name, which may therefore contain blanks.
    auto word = [&]() {
        while (at < text.size() && is_blank(text[at]))
            at++;
        size_t start = at;
        while (at < text.size() && !is_blank(text[at]))
            at++;
        return text.substr(start, at - start);
    };
    std::string type = word();
    size_t slash = type.find('/');
    if (slash != std::string::npos) {
        std::string svc = type.substr(slash + 1);
        type = type.substr(0, slash);
        // Tested before copying, so that a long service is refused and not cut to another one;
        // "tcp/" with nothing after the slash is refused too.
        if (svc.empty() || svc.size() > QIX_RES_SVC_MAX)
            return qix_engine_fail(err, len, "resource: TYPE/SERVICE, the service 1 to %d characters", (int)QIX_RES_SVC_MAX);
        copy_cut(r->service, sizeof r->service, svc);
    }
    if (type.empty() || type.size() > QIX_RES_TYPE_MAX)
        return qix_engine_fail(err, len, "%s", USAGE);
    copy_cut(r->type, sizeof r->type, type);
    std::string target = word();
    if (target.empty())
        return qix_engine_fail(err, len, "%s", USAGE2);
    if (web_service(r->type, r->service)) {
        size_t p = target.find('/');
        if (p != std::string::npos) {
            copy_cut(r->path, sizeof r->path, target.substr(p));
            target = target.substr(0, p);
        }
    }
    copy_cut(r->target, sizeof r->target, target);
    std::string name = trim(text.substr(at));
    if (name.empty())
        return qix_engine_fail(err, len, "%s: the name", USAGE2);
    copy_cut(r->name, sizeof r->name, name);
    // A line counts as configuration; the "resource add" command clears this mark afterwards.
    r->fixed = 1;
    return qix_res_check(r, err, len);
}

int qix_res_parse(const qix_json_doc *doc, int arr, qix_res *list, int max, char *err, size_t len)
{
    if (arr < 0 || doc->toks[arr].type != QIX_JSON_ARR)
        return qix_engine_fail(err, len, "not a list of resources");
    int count = doc->toks[arr].count;
    // Refused before anything is written, so the caller's array of max entries is not overrun.
    if (count > max)
        return qix_engine_fail(err, len, "at most %d resources", max);
    // On a failure the entries before this one are already filled in, so the caller may use list
    // only when the result is not negative.
    for (int i = 0; i < count; i++) {
        qix_res *r = &list[i];
        memset(r, 0, sizeof *r);
        int it = qix_json_item(doc, arr, i);
        if (doc->toks[it].type != QIX_JSON_OBJ ||
            qix_json_get_str(doc, it, "name", r->name, sizeof r->name) < 1 ||
            qix_json_get_str(doc, it, "target", r->target, sizeof r->target) < 1)
            return qix_engine_fail(err, len, "resource %d: a name and a target", i + 1);
        int t = qix_json_get(doc, it, "type");
        // Only an absent type means tcp; one that is present but empty or unreadable is an error.
        if (t < 0) {
            strcpy(r->type, "tcp");
        } else if (qix_json_str(doc, t, r->type, sizeof r->type) < 1) {
            return qix_engine_fail(err, len, "%s: the type is tcp, udp, net, socks or reverse (a web page: tcp/http)", r->name);
        }
        // A type "http" or "https" is taken as tcp with that service. The service has to be copied
        // before the type is overwritten. A "svc" key, read below, replaces it.
        if (!strcmp(r->type, "http") || !strcmp(r->type, "https")) {
            strcpy(r->service, r->type);
            strcpy(r->type, "tcp");
        }
        struct {
            const char *key;
            char *out;
            size_t cap;
        } opt[] = {{"desc", r->desc, sizeof r->desc}, {"path", r->path, sizeof r->path}, {"svc", r->service, sizeof r->service}};
        for (const auto &o : opt) {
            int tok = qix_json_get(doc, it, o.key);
            // Unlike name and target, these may be absent or empty.
            if (tok >= 0 && qix_json_str(doc, tok, o.out, o.cap) < 0)
                return qix_engine_fail(err, len, "%s: a description of up to %d bytes, a path of up to %d, a service of up to %d",
                            r->name, (int)QIX_RES_DESC_MAX, (int)QIX_RES_PATH_MAX, (int)QIX_RES_SVC_MAX);
        }
        // The looser check applies, so a net or socks target needs only to be readable by the
        // policy.
        if (check(r, true, err, len) < 0)
            return -1;
        // Names identify resources, so each is compared, byte for byte, with those before it.
        for (int k = 0; k < i; k++)
            if (strcmp(list[k].name, r->name) == 0)
                return qix_engine_fail(err, len, "%s: two resources of that name", r->name);
    }
    return count;
}

// Keys come in a fixed order and empty optional fields are left out, so equal lists give equal
// text. A failed write shows only in out->failed, which the caller has to test.
void qix_res_json(qix_out *out, const qix_res *list, int count)
{
    qix_out_write(out, "[", 1);
    for (int i = 0; i < count; i++) {
        const qix_res *r = &list[i];
        qix_out_printf(out, "%s{\"name\":", i ? "," : "");
        qix_out_json_str(out, r->name, strlen(r->name));
        qix_out_printf(out, ",\"target\":");
        qix_out_json_str(out, r->target, strlen(r->target));
        qix_out_printf(out, ",\"type\":");
        qix_out_json_str(out, r->type, strlen(r->type));
        const struct {
            const char *key, *value;
        } opt[] = {{"svc", r->service}, {"desc", r->desc}, {"path", r->path}};
        for (const auto &o : opt)
            if (o.value[0]) {
                qix_out_printf(out, ",\"%s\":", o.key);
                qix_out_json_str(out, o.value, strlen(o.value));
            }
        // qix_res_parse does not read this key, so the mark is lost when the text is read back.
        if (r->fixed)
            qix_out_printf(out, ",\"fixed\":true");
        qix_out_write(out, "}", 1);
    }
    qix_out_write(out, "]", 1);
}

int qix_res_rules(qix_policy *policy, const qix_res *list, int count)
{
    // The old rules go first: on -1 the policy holds just the rules added before the failing
    // entry. An empty list leaves it without rules and returns 0.
    qix_policy_clear(policy);
    for (int i = 0; i < count; i++) {
        const qix_res *r = &list[i];
        if (!strcmp(r->type, "reverse")) {
            if (qix_policy_add_reverse(policy, r->target) < 0)
                return -1;
            continue;
        }
        if (!qix_res_is_service(r)) {
            if (qix_policy_add(policy, r->target) < 0)
                return -1;
            continue;
        }
        std::string host;
        bool v6;
        int port;
        if (!split_service(r->target, &host, &v6, &port))
            return -1;
        // strcmp gives 0 for a match, so "udp" takes the second function and tcp the first.
        int (*add)(qix_policy *, const char *) = strcmp(r->type, "udp") ? qix_policy_add : qix_policy_add_udp;
        // Enough room: a host of at most 63 bytes, two brackets, a colon, five digits and the end
        // byte make 72.
        char rule[96];
        if (host == "localhost") {
            snprintf(rule, sizeof rule, "127.0.0.1:%d", port);
            if (add(policy, rule) < 0)
                return -1;
            snprintf(rule, sizeof rule, "[::1]:%d", port);
        } else {
            // split_service took the brackets off an IPv6 host; the rule needs them back to tell
            // address from port.
            snprintf(rule, sizeof rule, v6 ? "[%s]:%d" : "%s:%d", host.c_str(), port);
        }
        if (add(policy, rule) < 0)
            return -1;
    }
    return 0;
}

// Returns the list in the writer's form, as text that the caller then owns, or null if it cannot
// be read. An entry with type "http" comes back with type "tcp" and svc "http"; unknown keys are
// dropped, and an empty list gives "[]".
char *qix_res_normalize(const char *text, size_t len)
{
    qix_json_tok toks[NORMALIZE_TOKENS];
    qix_json_doc doc;
    qix_res list[QIX_RES_LIST_MAX];
    if (qix_json_parse(&doc, text, len, toks, NORMALIZE_TOKENS) < 0)
        return nullptr;
    // Token 0 is the root, which must be the array itself. The reason of a refusal is not wanted
    // here, hence no buffer.
    int n = qix_res_parse(&doc, 0, list, QIX_RES_LIST_MAX, nullptr, 0);
    if (n < 0)
        return nullptr;
    qix_out out = {};
    qix_res_json(&out, list, n);
    // Running out of memory must not pass for a shorter list, so the partial text is freed.
    if (out.failed) {
        qix_out_free(&out);
        return nullptr;
    }
    return out.data;
}
