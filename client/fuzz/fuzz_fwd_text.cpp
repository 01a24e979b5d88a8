// The forward text on arbitrary input: the first byte is the kind letter, the rest is the text.
// Whatever reads in is printed back and must read in again as the same forward, printing the
// same text (that is how a saved forward comes back and how "forward NODE del" finds one).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fwd_text.h"
#include "qix/qix.h"

namespace {

constexpr size_t TEXT_MAX = 600;
constexpr size_t SCRATCH = 300;

const char *bind_or_loopback(const qix_forward_opt &o)
{
    return o.bind_host ? o.bind_host : "127.0.0.1";
}

bool same(const qix_forward_opt &a, const qix_forward_opt &b)
{
    auto eq = [](const char *x, const char *y) { return (!x && !y) || (x && y && !strcmp(x, y)); };
    return a.kind == b.kind && a.protocol == b.protocol && a.bind_port == b.bind_port &&
           !strcmp(bind_or_loopback(a), bind_or_loopback(b)) && eq(a.target_host, b.target_host) &&
           a.target_port == b.target_port;
}

size_t print(char kind, const qix_forward_opt &o, char *out, size_t size)
{
    return qix_fwd_spec(kind, (int)o.protocol, bind_or_loopback(o), o.bind_port, o.target_host,
                        o.target_port, out, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > TEXT_MAX)
        return 0;
    char kind = (char)data[0];
    char text[TEXT_MAX];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;

    char scratch[SCRATCH];
    qix_forward_opt o;
    int rc = qix_fwd_parse(kind, text, &o, scratch, sizeof scratch);
    if (rc != 0) {
        if (kind == 'D' && o.bind_port != 0xffff)
            abort(); // a refused D text leaves the listening port all ones
        return 0;
    }
    if (!strchr("LDR", kind) || !kind || strlen(text) >= sizeof scratch)
        abort(); // accepted what it must refuse
    if (kind != 'D' && (!o.target_host || !*o.target_host || o.target_port == 0))
        abort();

    char printed[2 * SCRATCH];
    size_t n = print(kind, o, printed, sizeof printed);
    if (n != strlen(printed) || n >= sizeof printed)
        abort();
    char scratch2[sizeof printed];
    qix_forward_opt back;
    if (qix_fwd_parse(kind, printed, &back, scratch2, sizeof scratch2) != 0 || !same(o, back))
        abort(); // printed a text that does not read in as the same forward
    char again[sizeof printed];
    print(kind, back, again, sizeof again);
    if (strcmp(printed, again) != 0)
        abort();

    // A short output is cut, terminated and a prefix of the whole text.
    char cut[8];
    size_t m = print(kind, o, cut, sizeof cut);
    if (m >= sizeof cut || strlen(cut) != m || strncmp(cut, printed, m) != 0)
        abort();

    // The splitter on the same text: the parts are at most four, each within the copy.
    char copy[SCRATCH];
    memcpy(copy, text, strlen(text) + 1);
    char *parts[4];
    int k = qix_fwd_split(copy, parts, 4);
    for (int i = 0; i < k; i++)
        if (parts[i] < copy || parts[i] > copy + strlen(text))
            abort();
    return 0;
}
