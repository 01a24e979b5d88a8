// The account as the commands print it, and byte counts in KB, MB and GB.
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "plat.h"
#include "platform/text.h"

namespace {

constexpr double KB = 1024.0, MB = 1048576.0, GB = 1073741824.0;
constexpr size_t TEXT_MAX = 160;

// Prints nothing, not even the label, when qix_json_get_str gives a negative result for the key.
// fmt is used as the format itself, so it must hold exactly one %s.
void line(FILE *f, const qix_json_doc *doc, int obj, const char *key, const char *fmt)
{
    char text[TEXT_MAX], shown[4 * TEXT_MAX];
    if (qix_json_get_str(doc, obj, key, text, sizeof text) >= 0)
        fprintf(f, fmt, qix_text_shown(text, shown, sizeof shown));
}

// A member of the plan, else of the account.
int member(const qix_json_doc *doc, int plan, int data, const char *key)
{
    // The choice is made key by key: with a plan that has quota but no used, the first comes from
    // the plan and the second from the account.
    int t = plan >= 0 ? qix_json_get(doc, plan, key) : -1;
    return t >= 0 ? t : qix_json_get(doc, data, key);
}

// A missing token, or one that qix_json_int refuses, gives 0, so a caller cannot tell it from a
// real 0.
int64_t number(const qix_json_doc *doc, int tok)
{
    int64_t v = 0;
    if (tok < 0 || qix_json_int(doc, tok, INT64_MIN, INT64_MAX, &v) != 0)
        return 0;
    return v;
}

// A time in local time ("%Y-%m-%d %H:%M") from unix seconds, or the text the platform gave.
void when(const qix_json_doc *doc, int tok, char *out, size_t size)
{
    // Set first, so that a text qix_json_str cannot read leaves an empty string.
    out[0] = 0;
    if (tok >= 0 && doc->toks[tok].type == QIX_JSON_STR) {
        char text[TEXT_MAX];
        if (qix_json_str(doc, tok, text, sizeof text) >= 0)
            qix_text_shown(text, out, size);
        return;
    }
    time_t t = (time_t)number(doc, tok);
    struct tm tm;
    // When strftime returns 0 the content of out is undefined, so it is emptied again.
    if (!localtime_r(&t, &tm) || strftime(out, size, "%Y-%m-%d %H:%M", &tm) == 0)
        out[0] = 0;
}

} // namespace

// The unit is chosen before rounding: 1572864 gives "1.5 MB", but 1048575 is still below MB and
// gives "1024 KB".
void plat_size_text(char *out, size_t size, int64_t bytes)
{
    double b = (double)bytes;
    if (b >= GB)
        snprintf(out, size, "%.1f GB", b / GB);
    else if (b >= MB)
        snprintf(out, size, "%.1f MB", b / MB);
    else
        snprintf(out, size, "%.0f KB", b / KB);
}

void print_account(FILE *f, const qix_json_doc *doc, int data)
{
    line(f, doc, data, "account_id", "account: %s\n");
    line(f, doc, data, "name", "name:    %s\n");
    line(f, doc, data, "email", "email:   %s\n");
    line(f, doc, data, "phone", "phone:   %s\n");
    int plan = qix_json_get(doc, data, "plan");
    // A plan that is no object counts as none; member() then reads from the account alone.
    if (plan >= 0 && doc->toks[plan].type != QIX_JSON_OBJ)
        plan = -1;
    char when_text[4 * TEXT_MAX];
    if (plan >= 0) {
        // This format has no newline: the expiry and the relay rate may follow, and the print
        // after them ends the line.
        line(f, doc, plan, "name", "plan:    %s");
        int t = qix_json_get(doc, plan, "expires");
        if (t >= 0) {
            when(doc, t, when_text, sizeof when_text);
            fprintf(f, ", until %s", when_text);
        }
        int64_t kbps = number(doc, qix_json_get(doc, plan, "relay_kbps"));
        char relay[48] = "";
        if (kbps > 0)
            snprintf(relay, sizeof relay, "%" PRId64 " kbps", kbps);
        fprintf(f, "%s%s\n", kbps > 0 ? ", relayed at " : "", relay);
    }
    int quota = member(doc, plan, data, "quota");
    if (quota >= 0) {
        char used[32], total[32];
        plat_size_text(used, sizeof used, number(doc, member(doc, plan, data, "used")));
        plat_size_text(total, sizeof total, number(doc, quota));
        when(doc, member(doc, plan, data, "period_end"), when_text, sizeof when_text);
        int exhausted = 0;
        int t = member(doc, plan, data, "exhausted");
        if (t < 0 || qix_json_bool(doc, t, &exhausted) != 0)
            exhausted = 0;
        fprintf(f, "traffic: %s of %s used this month (until %s)%s\n", used, total, when_text,
                exhausted ? ": used up, relayed sessions are slow" : "");
    }
    int pub = member(doc, plan, data, "public_max");
    if (pub >= 0) {
        int64_t n = number(doc, pub);
        char text[48];
        // A public_max of 0, or one that is no number, lands in the else branch; without the
        // member the line is left out.
        if (n > 0)
            snprintf(text, sizeof text, "up to %" PRId64, n);
        else
            snprintf(text, sizeof text, "not in this plan");
        fprintf(f, "public mappings: %s\n", text);
    }
}
