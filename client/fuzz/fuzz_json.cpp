// JSON reader on arbitrary bytes: whatever parses is read back through every accessor, written
// again through the writer and must parse again to the same shape.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/json.h"

namespace {

constexpr int TOKS = 4096;

// Re-writes the value at token i; returns the token after its subtree.
int rewrite(const qix_json_doc *d, int i, qix_jw *w)
{
    const qix_json_tok *t = &d->toks[i];
    static char s[QIX_JSON_MAX_FILE];
    switch (t->type) {
    case QIX_JSON_OBJ:
    case QIX_JSON_ARR: {
        t->type == QIX_JSON_OBJ ? qix_jw_obj(w) : qix_jw_arr(w);
        int k = i + 1;
        for (int m = 0; m < t->count; m++) {
            if (t->type == QIX_JSON_OBJ) {
                int n = qix_json_str(d, k, s, sizeof s);
                if (n < 0 || qix_json_get(d, i, s) < 0)
                    abort(); // the parser let through a key that cannot be looked up
                qix_jw_key(w, s);
                k++;
            }
            k = rewrite(d, k, w);
        }
        qix_jw_end(w);
        return (int)t->next;
    }
    case QIX_JSON_STR: {
        int n = qix_json_str(d, i, s, sizeof s);
        if (n < 0)
            qix_jw_null(w); // \u0000 has no unescaped form
        else
            qix_jw_strn(w, s, (size_t)n);
        uint8_t bin[64];
        qix_json_b64(d, i, bin, sizeof bin);
        qix_json_eq(d, i, "a");
        break;
    }
    case QIX_JSON_NUM: {
        int64_t v;
        qix_json_int(d, i, INT64_MIN, INT64_MAX, &v);
        qix_jw_raw(w, d->text + t->start, t->end - t->start);
        break;
    }
    default: {
        int b = 0;
        if (qix_json_bool(d, i, &b) == 0)
            qix_jw_bool(w, b);
        else
            qix_jw_null(w);
        break;
    }
    }
    return i + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qix_json_tok toks[TOKS], again[TOKS];
    const char *text = (const char *)data;
    qix_json_doc doc;
    int small = qix_json_parse(&doc, text, size, toks, TOKS);
    if (qix_json_parse_file(&doc, text, size, toks, TOKS) < 0) {
        if (small == 0)
            abort(); // the file limit only widens the size
        return 0;
    }
    std::vector<char> out(size * 6 + 64);
    qix_jw w;
    qix_jw_init(&w, out.data(), out.size());
    rewrite(&doc, 0, &w);
    int n = qix_jw_finish(&w);
    if (n < 0)
        abort();
    if ((size_t)n > QIX_JSON_MAX_FILE)
        return 0; // escapes grew it past what any reader takes
    qix_json_doc doc2;
    if (qix_json_parse_file(&doc2, out.data(), (size_t)n, again, TOKS) < 0 || doc2.ntok != doc.ntok)
        abort();
    return 0;
}
