// The one writer of the engine's JSON texts (status documents, session objects, events): an
// object's members with a comma before every one but the first. Every text goes through
// qix_out_json_str, which escapes it and replaces bytes that are not UTF-8, so a document stays
// valid whatever a peer, the platform or the host put into a name.
#pragma once
#include <cinttypes>
#include <cstring>

#include "platform/text.h"

struct qix_jmembers {
    qix_out *out;
    bool first = true;

    void open() { qix_out_write(out, "{", 1); }
    void close() { qix_out_write(out, "}", 1); }
    void key(const char *k)
    {
        qix_out_printf(out, "%s\"%s\":", first ? "" : ",", k);
        first = false;
    }
    void str(const char *k, const char *v)
    {
        key(k);
        text(v);
    }
    void strn(const char *k, const char *v, size_t n)
    {
        key(k);
        qix_out_json_str(out, v, n);
    }
    void num(const char *k, long long v)
    {
        key(k);
        qix_out_printf(out, "%lld", v);
    }
    void unum(const char *k, uint64_t v)
    {
        key(k);
        qix_out_printf(out, "%" PRIu64, v);
    }
    // A 64-bit number as a decimal string, or null when zero (ids a JSON reader may not hold).
    void dec_or_null(const char *k, uint64_t v)
    {
        key(k);
        if (v)
            qix_out_printf(out, "\"%" PRIu64 "\"", v);
        else
            qix_out_printf(out, "null");
    }
    void boolean(const char *k, bool v)
    {
        key(k);
        qix_out_printf(out, v ? "true" : "false");
    }
    // JSON text that is already valid (a parsed token, a document written by this writer).
    void raw(const char *k, const char *json, size_t n)
    {
        key(k);
        qix_out_write(out, json, n);
    }
    void text(const char *v)
    {
        if (v)
            qix_out_json_str(out, v, strlen(v));
        else
            qix_out_printf(out, "null");
    }
};
