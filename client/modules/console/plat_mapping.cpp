// "mapping": the account's port mappings kept on the platform: list, add, change, delete, and
// read the connection log of public mappings. Each sub-command sends its request and answers
// later through the completion callback.
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cli_words.h"
#include "console.h"
#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "fwd_text.h"
#include "mappings.h"
#include "pmap.h"
#include "node/core/node.h"
#include "plat.h"
#include "platform/json.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {

constexpr char USAGE[] =
    "qix mapping ls | add NUMBER [BIND:]PORT:HOST:HOSTPORT [--on node:N|client:ID] [--disabled] | "
    "add NUMBER HOST:HOSTPORT --public [--port PORT] [--allow CIDR,...] [--scheme http|https] "
    "[--for 8h|3d|1w|... | --until 'YYYY-MM-DD HH:MM' | --forever] [--disabled] | expire ID "
    "8h|3d|1w|'YYYY-MM-DD HH:MM'|never | allow ID CIDR,...|any | del ID | enable ID | disable ID | "
    "log [ID] [-n N]\n";
// Request bodies are built in a stack buffer of this size. Nothing is checked while members are
// being added. The result of qix_jw_finish is tested once, just before sending, and a negative one
// means the request is not sent.
constexpr size_t BODY_MAX = 700;
// The most entries one "log" request asks for. With -n 120 and full pages, the requests ask for
// 50, 50 and 20.
constexpr int LOG_PAGE = 50;

// The state of one command from its first request to its answer. It lives on the heap because
// qix_plat_mapping returns before the reply comes. One request is out at a time, and its callback
// owns the ctx: reply_cb either hands it on to the next page or ends it through finish.
struct ctx {
    qix_engine *e;
    qix_cmd_done done;
    void *user;
    char word[16];
    // Kept as a bare pointer, so it must outlive the request. The values given to send are string
    // literals. reply_cb needs it to look up the error text for the request that failed.
    const char *type; // the request out now
    qix_out out;
    int printed;
    int remaining; // "log": entries still to print
    // Room for the 19 digits that id_ok allows and the closing zero. Raising the limit there means
    // enlarging this too.
    char filter[20];
};

// Gives the collected text to the caller and frees everything. The text is released right after
// the callback returns, so the callback must copy what it wants to keep. The ctx is gone
// afterwards, which is why each call in reply_cb is followed by a return.
void finish(ctx *c, int code)
{
    c->done(c->user, code, c->out.data ? c->out.data : "");
    qix_out_free(&c->out);
    delete c;
}

// 1 to 19 decimal digits.
bool id_ok(const char *s)
{
    // The checks are on characters, not on a parsed number, so a sign, a blank or a leading "#" is
    // refused, and so is an empty word. The id is then sent as a string exactly as it was typed.
    size_t n = strlen(s);
    if (n < 1 || n > 19)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Reads a text member of up to max bytes as it stands, and gives an empty string when there is
// none to read. Page cursors are read with this and not with shown, because they go back to the
// platform and must not be altered.
std::string str(const qix_json_doc *doc, int obj, const char *key, size_t max)
{
    std::string v(max + 1, '\0');
    int n = qix_json_get_str(doc, obj, key, v.data(), v.size());
    return n > 0 ? v.substr(0, (size_t)n) : "";
}

// A text member as the terminal may show it (qix_text_shown): every text a printer takes from
// the platform's reply comes through here.
std::string shown(const qix_json_doc *doc, int obj, const char *key, size_t max)
{
    // One byte may turn into as many as four visible characters, so 20 bytes of text get a buffer
    // of 81 with the closing zero. Returning c_str() cuts the result at its end. Returning s
    // itself would carry the unused zeros of the buffer along.
    std::string v = str(doc, obj, key, max), s(4 * v.size() + 1, '\0');
    qix_text_shown(v.c_str(), s.data(), s.size());
    return s.c_str();
}

// The result starts as def, so a member that qix_json_get_int does not set reads as the default.
// Callers pick a def that can be told apart where that matters, such as -1 for a time that was not
// measured.
int64_t num(const qix_json_doc *doc, int obj, const char *key, int64_t min, int64_t max, int64_t def)
{
    int64_t v = def;
    qix_json_get_int(doc, obj, key, min, max, &v);
    return v;
}

// A missing member gives def, so the default has a meaning at each call: a mapping without
// "enabled" prints as enabled, and a list reply without "complete" counts as the last page.
bool flag(const qix_json_doc *doc, int obj, const char *key, bool def)
{
    int v = def, tok = qix_json_get(doc, obj, key);
    if (tok >= 0)
        qix_json_bool(doc, tok, &v);
    return v;
}

// Converts Unix seconds to the user's time zone. Values in milliseconds must be divided by 1000
// first, as log_entry does. The buffer holds 39 characters, and the longest format used here gives
// 19 for a four-digit year. A time that cannot be converted prints as "-".
std::string local_time(int64_t secs, const char *fmt)
{
    time_t t = (time_t)secs;
    struct tm tm;
    char buf[40];
    if (!localtime_r(&t, &tm) || !strftime(buf, sizeof buf, fmt, &tm))
        return "-";
    return buf;
}

// Appends one mapping to out, both for the rows of "ls" and for the single mapping that a create
// or update reply carries. Public mappings and those run by an executor have separate layouts, and
// the public branch returns early.
void print_mapping(const qix_json_doc *doc, int m, qix_out *out)
{
    std::string id = shown(doc, m, "mapping_id", 23), dev = shown(doc, m, "device_id", 23);
    std::string lhost = shown(doc, m, "listen_host", 63), thost = shown(doc, m, "target_host", 255);
    long long lport = num(doc, m, "listen_port", 0, 65535, 0), tport = num(doc, m, "target_port", 0, 65535, 0);
    const char *en = flag(doc, m, "enabled", true) ? "enabled" : "disabled";
    // The status object may be absent. Its token must be tested before members are read from it,
    // and a mapping without a state prints "not reported" instead of a blank column.
    int st = qix_json_get(doc, m, "status");
    std::string state = st >= 0 ? shown(doc, st, "state", 15) : "", error = st >= 0 ? shown(doc, st, "error", 79) : "";
    if (state.empty())
        state = "not reported";
    const char *sep = error.empty() ? "" : ": ";
    if (qix_json_eq(doc, qix_json_get(doc, m, "kind"), "public")) {
        std::string allow;
        int arr = qix_json_get(doc, m, "allow_from");
        // The length is tested before an entry is added, so the list can pass 330 characters by
        // one entry and then stops. Entries that are not strings are skipped without ending the
        // loop.
        for (int i = 0, it; arr >= 0 && allow.size() < 330 && (it = qix_json_item(doc, arr, i)) >= 0; i++) {
            char a[64], as[4 * sizeof a];
            if (qix_json_str(doc, it, a, sizeof a) < 0)
                continue;
            allow += (allow.empty() ? "" : ",") + std::string(qix_text_shown(a, as, sizeof as));
        }
        if (allow.empty())
            allow = "any";
        // The executor refused the list the platform holds and serves the one before: that one
        // is shown, and the refused one named.
        static const size_t refused_len = strlen(QIX_PMAP_ALLOW_REFUSED);
        if (error.compare(0, refused_len, QIX_PMAP_ALLOW_REFUSED) == 0) {
            // The pushed list has to be saved before allow is overwritten. If the platform holds
            // list A and the error is the prefix followed by B, the line shows "allow B" and the
            // error "the allow list A was refused". The separator chosen above still fits, since
            // the error stays non-empty.
            std::string pushed = allow;
            allow = error.substr(refused_len);
            error = "the allow list " + pushed + " was refused";
        }
        std::string scheme = shown(doc, m, "scheme", 7), addr = shown(doc, m, "public_addr", 299);
        // The "://" and the closing "/" are printed only with a scheme, so a mapping without one
        // shows its bare public address.
        qix_out_printf(out, "#%-4s %-10s public %s%s%s%s -> %s:%lld  allow %s  %s  %s%s%s\n", id.c_str(),
                       dev.c_str(), scheme.c_str(), scheme.empty() ? "" : "://", addr.c_str(),
                       scheme.empty() ? "" : "/", thost.c_str(), tport, allow.c_str(), en, state.c_str(),
                       sep, error.c_str());
        long long rate = num(doc, m, "rate_kbps", 0, 2147483647, 0);
        if (rate)
            qix_out_printf(out, "      rate limit %lld KB/s each way\n", rate);
        // An expiry of 0 means none, and no line is printed. Whether the time has passed is taken
        // from the reply's "expired" member, not from this machine's clock, which may differ from
        // the platform's.
        int64_t exp = num(doc, m, "expires_at", 0, INT64_MAX, 0);
        if (exp)
            qix_out_printf(out, "      %s %s\n", flag(doc, m, "expired", false) ? "expired at" : "open until",
                           local_time(exp, "%Y-%m-%d %H:%M").c_str());
        return;
    }
    // Without an executor object both its kind and its id stay empty, and the line is still
    // printed.
    int ex = qix_json_get(doc, m, "executor");
    std::string kind = ex >= 0 ? shown(doc, ex, "kind", 15) : "", eid = ex >= 0 ? shown(doc, ex, "id", 23) : "";
    qix_out_printf(out, "#%-4s %-10s %s:%lld -> %s:%lld  on %s %s  %s  %s%s%s\n", id.c_str(), dev.c_str(),
                   lhost.c_str(), lport, thost.c_str(), tport, kind.c_str(), eid.c_str(), en, state.c_str(),
                   sep, error.c_str());
}

// ---- requests -----------------------------------------------------------------------------

void reply_cb(qix_node *, const qix_json_doc *doc, int ok, void *arg);

// Records the type before the request goes out, because reply_cb reads it when the request fails.
// After a return of 0 the ctx belongs to the callback and the caller must not free it.
int send(ctx *c, const char *type, const char *body)
{
    c->type = type;
    return qix_node_request(&c->e->node, type, body, reply_cb, c);
}

// Sends the next page of "ls" or "log"; false when it could not be sent.
bool next_page(ctx *c, const char *cursor)
{
    // The sub-command in c->word selects both the request type and the members. A null cursor asks
    // for the first page. The cursor goes into the body before this returns, so the caller may
    // pass a local string.
    char body[160];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    if (strcmp(c->word, "ls") == 0) {
        qix_jw_kint(&w, "limit", 20);
        if (cursor)
            qix_jw_kstr(&w, "cursor", cursor);
    } else {
        // Asks for no more than is still to be printed: with 20 entries remaining the limit is 20,
        // not 50.
        qix_jw_kint(&w, "limit", c->remaining < LOG_PAGE ? c->remaining : LOG_PAGE);
        if (c->filter[0])
            qix_jw_kstr(&w, "mapping_id", c->filter);
        if (cursor)
            qix_jw_kstr(&w, "before", cursor);
    }
    qix_jw_end(&w);
    return qix_jw_finish(&w) >= 0 &&
           send(c, strcmp(c->word, "ls") == 0 ? "mapping_list" : "pubconn_list", body) == 0;
}

// Prints one visit, which may stand for several connections. A visit with no finished connection
// has only refusals to tell, so it gets a shorter line without times and traffic.
void log_entry(ctx *c, const qix_json_doc *doc, int m)
{
    std::string id = shown(doc, m, "mapping_id", 23), from = shown(doc, m, "from", 71);
    std::string path = shown(doc, m, "path", 19), result = shown(doc, m, "result", 51);
    long long start = num(doc, m, "start", INT64_MIN, INT64_MAX, 0), end = num(doc, m, "end", INT64_MIN, INT64_MAX, 0);
    long long in = num(doc, m, "in", 0, INT64_MAX, 0), out = num(doc, m, "out", 0, INT64_MAX, 0);
    long long cm = num(doc, m, "connect_ms", -1, INT32_MAX, -1), fb = num(doc, m, "first_byte_ms", -1, INT32_MAX, -1);
    long long ca = num(doc, m, "connect_avg", -1, INT32_MAX, -1), fa = num(doc, m, "first_byte_avg", -1, INT32_MAX, -1);
    long long conns = num(doc, m, "conns", 0, INT32_MAX, 0), refused = num(doc, m, "refused", 0, INT32_MAX, 0);
    std::string when = local_time(start / 1000, "%Y-%m-%d %H:%M:%S");
    if (!conns) {
        // Drops the eight characters of "refused:" and keeps the reason, so "refused:busy" prints
        // as "busy". A result without that prefix is printed whole.
        std::string why = result.compare(0, 8, "refused:") == 0 ? result.substr(8) : result;
        qix_out_printf(&c->out, "%s  #%-4s %-39s refused %lld time(s) (%s)\n", when.c_str(), id.c_str(),
                       from.c_str(), refused, why.c_str());
        return;
    }
    // The times read as "lowest/average", as in "12/30 ms". A lowest value of -1 means nothing was
    // measured and leaves the "-" in place.
    char ct[48] = "-", ft[48] = "-", rt[48] = "";
    if (cm >= 0)
        snprintf(ct, sizeof ct, "%lld/%lld ms", cm, ca);
    if (fb >= 0)
        snprintf(ft, sizeof ft, "%lld/%lld ms", fb, fa);
    if (refused)
        snprintf(rt, sizeof rt, ", %lld refused", refused);
    // Both times are in milliseconds, so a start of 1000 and an end of 3500 print as 2.5 s.
    qix_out_printf(&c->out,
                   "%s  #%-4s %-39s %7.1f s  %lld conn(s)%s  up %lld B  down %lld B  connect %s  first byte %s  %s  %s\n",
                   when.c_str(), id.c_str(), from.c_str(), (double)(end - start) / 1000.0, conns, rt, in, out, ct,
                   ft, path.empty() ? "-" : path.c_str(), result.empty() ? "-" : result.c_str());
}

// The completion of every request this command sends. It adds the reply to c->out, then either
// asks for the next page, keeping the ctx alive, or finishes with 0 for success and 1 for failure.
void reply_cb(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    ctx *c = static_cast<ctx *>(arg);
    // A reply that is marked ok but has no "data" is treated as a failure as well, so the code
    // below can rely on a valid token.
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0) {
        char err[1024];
        plat_err(c->type, doc, err, sizeof err);
        qix_out_printf(&c->out, "mapping %s failed: %s\n", c->word, err);
        finish(c, 1);
        return;
    }
    if (strcmp(c->word, "ls") == 0) {
        int arr = qix_json_get(doc, data, "mappings");
        for (int i = 0, it; arr >= 0 && (it = qix_json_item(doc, arr, i)) >= 0; i++, c->printed++)
            print_mapping(doc, it, &c->out);
        std::string cursor = str(doc, data, "next_cursor", 31);
        // Another page is fetched only if the reply says the list is incomplete and also names a
        // cursor. Once next_page succeeds, c belongs to the new request and must not be touched.
        // The printed count runs on across pages, so "no mappings" appears only if none of them
        // had a row.
        if (!flag(doc, data, "complete", true) && !cursor.empty()) {
            if (next_page(c, cursor.c_str()))
                return;
            qix_out_printf(&c->out, "mapping ls: not connected to the platform\n");
            finish(c, 1);
            return;
        }
        if (!c->printed)
            qix_out_printf(&c->out, "no mappings\n");
        finish(c, 0);
        return;
    }
    if (strcmp(c->word, "log") == 0) {
        int arr = qix_json_get(doc, data, "conns");
        // The test on remaining holds the output to the -n count even if a page brings more
        // entries than were asked for.
        for (int i = 0, it; arr >= 0 && c->remaining > 0 && (it = qix_json_item(doc, arr, i)) >= 0; i++) {
            log_entry(c, doc, it);
            c->printed++;
            c->remaining--;
        }
        std::string next = str(doc, data, "next", 23);
        if (c->remaining > 0 && !next.empty()) {
            if (next_page(c, next.c_str()))
                return;
            qix_out_printf(&c->out, "mapping log: not connected to the platform\n");
            finish(c, 1);
            return;
        }
        if (!c->printed)
            qix_out_printf(&c->out, "no connections recorded\n");
        finish(c, 0);
        return;
    }
    // A reply whose data names a mapping is that mapping in its new form and is printed. Other
    // successful replies just say "done".
    if (qix_json_get(doc, data, "mapping_id") >= 0)
        print_mapping(doc, data, &c->out);
    else
        qix_out_printf(&c->out, "done\n");
    finish(c, 0);
}

// ---- sub-commands -------------------------------------------------------------------------

int usage(qix_out *out)
{
    qix_out_printf(out, "%s", USAGE);
    return 2;
}

void operation_key(qix_jw *w)
{
    // The key is drawn anew for each body that add_body builds, so two "add" commands with the
    // same words still carry different keys.
    uint8_t key[16];
    qix_random(key, sizeof key);
    qix_jw_kb64(w, "operation_key", key, sizeof key);
}

constexpr size_t ALLOW_TEXT_MAX = QIX_PMAP_ALLOW_TEXT_MAX;

// Checks an allow list ("any", or addresses and networks separated by ','): 0, or -1 with a line
// naming what is wrong in out. Nothing is sent for a list the executor would refuse: a bad list
// takes no working port down, and an empty one does not stand for "any".
int allow_check(const char *opt, const char *text, qix_out *out)
{
    return qix_pmap_allow_list_check(opt, text, out);
}

// The member "allow_from" of a list that passed allow_check.
void allow_list(qix_jw *w, const char *text)
{
    // Works on a copy because strtok_r writes into its text and argv is const. "A,B" becomes
    // ["A","B"], while "any" becomes an empty array, which print_mapping shows as "any" again. The
    // text must have passed allow_check, since a longer one would be cut here without a word.
    char list[ALLOW_TEXT_MAX + 1];
    snprintf(list, sizeof list, "%s", text);
    qix_jw_key(w, "allow_from");
    qix_jw_arr(w);
    if (strcmp(list, "any") != 0)
        for (char *save = nullptr, *p = strtok_r(list, ",", &save); p; p = strtok_r(nullptr, ",", &save))
            qix_jw_str(w, p);
    qix_jw_end(w);
}

// The words of a time option or of "expire" that say no time (a count of 0, a mistyped unit or
// date): what the times are.
constexpr char TIMES[] = "a count above 0 of h, d or w as in 8h, 3d, 1w; or 'YYYY-MM-DD HH:MM'";

// A time option's value as an expiry later than now (Unix seconds), or -1 with a line naming it.
int64_t expiry_of(const char *opt, const char *text, int64_t now, qix_out *out)
{
    // The test for 0 and below has to come first. A result of 0 is also not later than now, and
    // would otherwise get the message about a past time.
    int64_t t = qix_text_expiry(text, now);
    if (t <= 0) // "never" too: --forever says that
        qix_out_printf(out, "%s %s: not a time (%s)\n", opt, text, TIMES);
    else if (t <= now)
        qix_out_printf(out, "%s %s: not later than now\n", opt, text);
    else
        return t;
    return -1;
}

// Where a mapping runs: "node:" and a device number, or "client:" and a client id (a number
// above 0).
bool on_ok(const char *on)
{
    // A node is checked with the same device number parser that "add" uses for its first word. A
    // client id is checked as a plain number below.
    if (!strncmp(on, "node:", 5))
        return qix_number_parse(on + 5) != 0;
    if (strncmp(on, "client:", 7) != 0)
        return false;
    const char *id = on + 7;
    char *end = nullptr;
    // strtoull reports overflow only through errno, so errno is cleared first. It would also
    // accept a sign or leading blanks, which is why the first character must be a digit.
    // "client:12" passes; "client:0", "client:-1" and "client:12x" do not.
    errno = 0;
    unsigned long long v = *id >= '0' && *id <= '9' ? strtoull(id, &end, 10) : 0;
    return v > 0 && errno == 0 && end && *end == 0;
}

// Builds the body of "add" into w (own: this node's number, the executor of a local mapping when
// no --on names one; 0 for none); 0, or 2 with a line naming what is wrong in out.
int add_body(uint64_t own, int argc, const char *const *argv, qix_jw *w, qix_out *out)
{
    uint64_t number = qix_number_parse(argv[1]);
    char target[300];
    if (!number) {
        qix_out_printf(out, "mapping add %s: not a device number (9 digits with a check digit)\n", argv[1]);
        return 2;
    }
    if (strlen(argv[2]) >= sizeof target) {
        qix_out_printf(out, "mapping add: %.40s...: too long\n", argv[2]);
        return 2;
    }
    // The split works on a writable copy, which must stay in scope as long as parts is used. The
    // number of parts tells the forms apart: two for HOST:HOSTPORT, three for PORT:HOST:HOSTPORT
    // and four with a BIND in front.
    snprintf(target, sizeof target, "%s", argv[2]);
    char *parts[4];
    int n = qix_fwd_split(target, parts, 4);
    const char *on = nullptr, *allow = nullptr, *scheme = nullptr, *when = nullptr;
    bool disabled = false, pub = false, has_port = false, has_exp = false;
    long port = 0;
    int64_t expiry = 0;
    int64_t now = qix_unix_ms() / 1000;
    for (int i = 3; i < argc; i++) {
        const char *a = argv[i];
        // Options that take a value are tested for one here, so each argv[++i] below stays within
        // argc.
        bool needs = !strcmp(a, "--on") || !strcmp(a, "--port") || !strcmp(a, "--allow") ||
                     !strcmp(a, "--scheme") || !strcmp(a, "--for") || !strcmp(a, "--until");
        if (needs && i + 1 >= argc) {
            qix_out_printf(out, "mapping add: %s needs a value\n", a);
            return 2;
        }
        bool time = !strcmp(a, "--for") || !strcmp(a, "--until") || !strcmp(a, "--forever");
        // The three time options exclude each other, and repeating one is refused too. The
        // variable when holds the first one given and is set together with has_exp, so it is never
        // null here.
        if (time && has_exp) {
            qix_out_printf(out, "mapping add: %s and %s: give one of --for, --until and --forever\n", when, a);
            return 2;
        }
        if (!strcmp(a, "--on"))
            on = argv[++i];
        else if (!strcmp(a, "--disabled"))
            disabled = true;
        else if (!strcmp(a, "--public"))
            pub = true;
        else if (!strcmp(a, "--port")) {
            const char *v = argv[++i];
            char *end;
            port = strtol(v, &end, 10);
            // The digit test refuses an empty value, a sign and a leading blank, which strtol
            // would let through. A number too large for a long comes back as LONG_MAX and fails
            // the upper limit. 0 is accepted and later leaves "listen_port" out of the body.
            if (*v < '0' || *v > '9' || *end || port > 65535) {
                qix_out_printf(out, "--port %s: not a port (0..65535)\n", v);
                return 2;
            }
            has_port = true;
        } else if (!strcmp(a, "--allow")) {
            allow = argv[++i];
            if (allow_check("--allow", allow, out) < 0)
                return 2;
        } else if (!strcmp(a, "--scheme"))
            scheme = argv[++i];
        else if (!strcmp(a, "--for") || !strcmp(a, "--until")) {
            expiry = expiry_of(a, argv[++i], now, out);
            if (expiry < 0)
                return 2;
            has_exp = true;
            when = a;
        } else if (!strcmp(a, "--forever")) {
            // Sets has_exp although the expiry is 0, so "expires_at" is sent as 0. Without a time
            // option the member is left out altogether.
            expiry = 0;
            has_exp = true;
            when = a;
        } else {
            qix_out_printf(out, "mapping add: %s: %s\n", qix_words_shown(a).text,
                           a[0] == '-' ? "unknown option" : "one word too many (quote a time with a blank)");
            return 2;
        }
    }
    if (scheme && strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0) {
        qix_out_printf(out, "--scheme %s: http or https\n", scheme);
        return 2;
    }
    char dev[24];
    snprintf(dev, sizeof dev, "%" PRIu64, number);
    // Writing starts before the target has been checked, so a return of 2 below can leave an
    // unfinished body in w. Callers must drop w whenever the result is not 0.
    qix_jw_obj(w);
    operation_key(w);
    qix_jw_kstr(w, "device_id", dev);
    if (scheme)
        qix_jw_kstr(w, "scheme", scheme);
    if (pub) {
        char *end = nullptr;
        // With a wrong number of parts the end pointer stays null, and the test of n comes first
        // so that it is not followed. An empty port, as in "db:", parses as 0 and fails the range
        // check.
        long tport = n == 2 ? strtol(parts[1], &end, 10) : 0;
        if (n != 2 || !*parts[0] || *end || tport < 1 || tport > 65535) {
            qix_out_printf(out, "mapping add %s --public: the target is HOST:HOSTPORT (HOSTPORT 1 to 65535)\n", argv[2]);
            return 2;
        }
        if (on) {
            qix_out_printf(out, "mapping add --public: --on is for a mapping on a node (the platform carries a public one)\n");
            return 2;
        }
        qix_jw_kstr(w, "kind", "public");
        qix_jw_kstr(w, "target_host", parts[0]);
        qix_jw_kint(w, "target_port", tport);
        if (port)
            qix_jw_kint(w, "listen_port", port);
        if (allow)
            allow_list(w, allow);
        if (has_exp)
            qix_jw_kint(w, "expires_at", expiry);
        qix_jw_kbool(w, "enabled", !disabled);
        qix_jw_end(w);
        return 0;
    }
    // Refuses these options on a mapping that is not public and names the first it finds, in the
    // order port, allow, time.
    const char *only_public = has_port ? "--port" : allow ? "--allow" : has_exp ? when : nullptr;
    if (only_public) {
        qix_out_printf(out, "mapping add: %s is for a public mapping (--public)\n", only_public);
        return 2;
    }
    if (on && !on_ok(on)) {
        qix_out_printf(out, "--on %s: node:NUMBER or client:ID\n", on);
        return 2;
    }
    // The index of the listening port. "8080:db:5432" has it at 0, "lo:8080:db:5432" at 1, and the
    // target host and port follow it in both.
    int first = n == 4 ? 1 : 0;
    char *end1 = nullptr, *end2 = nullptr;
    long lport = 0, tport = 0;
    if (n == 3 || n == 4) {
        lport = strtol(parts[first], &end1, 10);
        tport = strtol(parts[first + 2], &end2, 10);
    }
    // The count must be tested first: with another number of parts, end1 and end2 are null and
    // entries of parts may be unset.
    if ((n != 3 && n != 4) || !*parts[first] || *end1 || lport < 1 || lport > 65535 ||
        !*parts[first + 1] || !*parts[first + 2] || *end2 || tport < 1 || tport > 65535) {
        qix_out_printf(out, "mapping add %s: [BIND:]PORT:HOST:HOSTPORT, ports 1 to 65535\n", argv[2]);
        return 2;
    }
    if (n == 4)
        qix_jw_kstr(w, "listen_host", qix_fwd_bind(parts[0]));
    qix_jw_kint(w, "listen_port", lport);
    qix_jw_kstr(w, "target_host", parts[first + 1]);
    qix_jw_kint(w, "target_port", tport);
    qix_jw_kbool(w, "enabled", !disabled);
    char kind[16], id[24];
    if (on) {
        const char *colon = strchr(on, ':');
        snprintf(kind, sizeof kind, "%.*s", (int)(colon - on), on);
        snprintf(id, sizeof id, "%s", colon + 1);
    } else if (own) {
        snprintf(kind, sizeof kind, "node");
        snprintf(id, sizeof id, "%" PRIu64, own);
    }
    // With neither --on nor an own number, the body has no executor. on_ok has made sure of the
    // colon, so "client:12" splits into kind "client" and id "12".
    if (on || own) {
        qix_jw_key(w, "executor");
        qix_jw_obj(w);
        qix_jw_kstr(w, "kind", kind);
        qix_jw_kstr(w, "id", id);
        qix_jw_end(w);
    }
    qix_jw_end(w);
    return 0;
}

// The words of "log" ([ID] [-n N]): 0 with the count and the id (or null), or 2 with the line.
int log_words(int argc, const char *const *argv, int *limit, const char **filter, qix_out *out)
{
    *limit = 50;
    *filter = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-n")) {
            char *end = nullptr;
            long n = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
            // The missing value is tested first, because argv[i + 1] and end may not be used
            // without it. A value without digits leaves end at its start, and one that overflows
            // fails the upper limit of 1000.
            if (i + 1 >= argc || end == argv[i + 1] || *end || n < 1 || n > 1000) {
                qix_out_printf(out, "mapping log -n %s: N is a number from 1 to 1000\n", i + 1 < argc ? argv[i + 1] : "");
                return 2;
            }
            *limit = (int)n;
            i++;
        } else if (!*filter && id_ok(argv[i])) {
            *filter = argv[i];
        } else {
            qix_out_printf(out, "mapping log: %s: %s\n", argv[i],
                           *filter ? "one word too many" : "not a mapping id (its number in mapping ls) nor -n N");
            return 2;
        }
    }
    return 0;
}

// The words of "del", "enable", "disable", "allow" and "expire" (ID and its value), with the
// update's body in w: 0, or 2 with the line.
int change_body(int argc, const char *const *argv, qix_jw *w, qix_out *out)
{
    // The body holds the mapping id and just the members to change. "del" adds nothing to the id.
    const char *word = argv[0];
    bool valued = !strcmp(word, "allow") || !strcmp(word, "expire");
    int want = valued ? 3 : 2;
    if (argc < want) {
        qix_out_printf(out, "mapping %s: %s\n", word, argc < 2 ? "which mapping? Its id (mapping ls)" :
                       !strcmp(word, "allow") ? "give CIDR,... or any" : "give 8h|3d|1w|'YYYY-MM-DD HH:MM'|never");
        return 2;
    }
    if (!id_ok(argv[1])) {
        qix_out_printf(out, "mapping %s %s: not a mapping id (its number in mapping ls)\n", word, argv[1]);
        return 2;
    }
    // An unquoted date and time arrives as two words, so "expire" adds the hint about quoting.
    if (argc > want) {
        qix_out_printf(out, "mapping %s: %s: one word too many%s\n", word, argv[want],
                       !strcmp(word, "expire") ? " (quote a time with a blank)" : "");
        return 2;
    }
    qix_jw_obj(w);
    qix_jw_kstr(w, "mapping_id", argv[1]);
    if (!strcmp(word, "expire")) {
        int64_t now = qix_unix_ms() / 1000;
        int64_t t = qix_text_expiry(argv[2], now);
        if (t < 0) {
            qix_out_printf(out, "mapping expire %s: not a time (%s; or never)\n", argv[2], TIMES);
            return 2;
        }
        // Unlike expiry_of, 0 is let through here: it stands for "never" and is sent as such. Only
        // a real time that has already passed is refused.
        if (t > 0 && t <= now) {
            qix_out_printf(out, "mapping expire %s: not later than now\n", argv[2]);
            return 2;
        }
        qix_jw_kint(w, "expires_at", t);
        // Setting an expiry also enables the mapping, so "expire" on a disabled one turns it on
        // again.
        qix_jw_kbool(w, "enabled", 1);
    } else if (!strcmp(word, "allow")) {
        if (allow_check("", argv[2], out) < 0)
            return 2;
        allow_list(w, argv[2]);
    } else if (strcmp(word, "del") != 0) {
        qix_jw_kbool(w, "enabled", !strcmp(word, "enable"));
    }
    qix_jw_end(w);
    return 0;
}

// Reads every word of a mapping command (argv[0] the sub-command), and builds the request's body
// into w for those that send one (type set, or null for "ls", "sync" and "log"): 0, or 2 with
// what is wrong in out. Needs no engine: the command line runs it before anything starts.
int read_words(uint64_t own, int argc, const char *const *argv, qix_jw *w, const char **type,
               int *limit, const char **filter, qix_out *out)
{
    static const char *const words[] = {"ls", "sync", "log", "add", "del", "enable", "disable", "allow", "expire"};
    bool known = false;
    for (const char *wd : words)
        known = known || (argc > 0 && strcmp(argv[0], wd) == 0);
    *type = nullptr;
    *limit = 50;
    *filter = nullptr;
    if (!known) {
        if (argc > 0)
            qix_out_printf(out, "mapping %s: not a mapping command\n", argv[0]);
        return usage(out);
    }
    const char *word = argv[0];
    // These two build no body and leave type null. qix_plat_mapping tells them apart by the word.
    if ((!strcmp(word, "ls") || !strcmp(word, "sync")) && argc > 1) {
        qix_out_printf(out, "mapping %s: %s: it takes no more words\n", word, argv[1]);
        return 2;
    }
    if (!strcmp(word, "log"))
        return log_words(argc, argv, limit, filter, out);
    if (!strcmp(word, "add")) {
        if (argc < 3) {
            qix_out_printf(out, "mapping add: give the device's NUMBER and [BIND:]PORT:HOST:HOSTPORT (or HOST:HOSTPORT --public)\n");
            return 2;
        }
        *type = "mapping_create";
        return add_body(own, argc, argv, w, out);
    }
    if (!strcmp(word, "ls") || !strcmp(word, "sync"))
        return 0;
    *type = !strcmp(word, "del") ? "mapping_delete" : "mapping_update";
    return change_body(argc, argv, w, out);
}

} // namespace

int qix_plat_mapping_check(int argc, const char *const *argv, qix_out *out)
{
    // Runs the same parser as the real command and throws the body away, so both accept the same
    // words. The own number is 0 here, which leaves out the default executor but changes no check.
    char body[BODY_MAX];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    const char *type, *filter;
    int limit;
    return read_words(0, argc, argv, &w, &type, &limit, &filter, out);
}

int qix_plat_mapping(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                     qix_out *out)
{
    char body[BODY_MAX];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    const char *type, *filter;
    int limit;
    // The words are read before the session is checked, so a typing mistake is reported as such
    // even when nobody is logged in.
    if (read_words(e->node.cfg.number, argc, argv, &w, &type, &limit, &filter, out) != 0)
        return 2;
    const char *word = argv[0];
    if (plat_check(e, "no account session (qix account login)", out))
        return 1;
    // Handled before a ctx is made, because it answers at once and done is not called.
    if (!strcmp(word, "sync")) {
        qix_mappings_sync(e);
        qix_out_printf(out, "done\n");
        return 0;
    }
    ctx *c = new (std::nothrow) ctx();
    if (!c)
        return 1;
    *c = ctx{e, done, user, "", nullptr, {}, 0, limit, ""};
    snprintf(c->word, sizeof c->word, "%s", word);
    if (filter)
        snprintf(c->filter, sizeof c->filter, "%s", filter);
    // Commands with a type send the body already built; "ls" and "log" build theirs page by page.
    // A body that qix_jw_finish rejects is reported in the same way as a request that could not go
    // out.
    bool sent = type ? qix_jw_finish(&w) >= 0 && send(c, type, body) == 0 : next_page(c, nullptr);
    if (!sent) {
        qix_out_printf(out, "mapping %s: cannot send the request\n", word);
        // Deleted directly and not through finish: this failure is reported by the return value,
        // and done must not be called as well. The -1 below tells the caller that the answer will
        // come through done.
        delete c;
        return 1;
    }
    return -1;
}
