// One platform mapping as the executor keeps it, and the reader of one element of a pushed
// mapping list ("mapping_list" reply, "data"."mappings"), shared by the executor (pmap.cpp) and
// the fuzz target of that list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pmap.h"

struct qix_json_doc;
struct qix_peer;

constexpr size_t QIX_PMAP_LHOST_MAX = 63, QIX_PMAP_THOST_MAX = 255;
// "[LHOST]:PORT:THOST:PORT", each host whole.
constexpr size_t QIX_PMAP_SPEC_MAX = 2 + QIX_PMAP_LHOST_MAX + 1 + 5 + 1 + QIX_PMAP_THOST_MAX + 1 + 5;
constexpr size_t QIX_PMAP_STATE_MAX = 15;
constexpr size_t QIX_PMAP_ID_TEXT_MAX = 23; // characters of a decimal id in the list

struct qix_pmap_rec {
    uint64_t id, rev, device;
    char spec[QIX_PMAP_SPEC_MAX + 1];   // LISTEN:PORT:HOST:PORT, the IPv6 listen host in brackets
    char lhost[QIX_PMAP_LHOST_MAX + 1];
    char thost[QIX_PMAP_THOST_MAX + 1];
    int32_t lport, tport; // 1 to 65535
    int32_t enabled;
    int64_t expiry; // Unix seconds, 0 none
    char allow[QIX_PMAP_ALLOW_MAX][QIX_PMAP_ALLOW_LEN + 1]; // each one qix_pmap_allow_ok takes
    int32_t allow_count;
    int32_t bad_allow; // "allow_from" is not a list this executor can carry out whole
    uint32_t rate;  // bytes per second, 0 none
    qix_peer *peer;
    int32_t fwd;    // forward index on peer, -1 none
    char state[QIX_PMAP_STATE_MAX + 1];
    char error[QIX_PMAP_ERROR_MAX + 1];
    int32_t reported, kept;
    int32_t lost;   // its peer was removed under it: opened again at the next apply
};

// Reads the element obj of "mappings" into m (zeroed first, no peer). hosted: this executor
// takes mappings of kind "public", else "local"; now_s: Unix seconds (a mapping expired by then
// reads as disabled). 1 when it is a whole mapping for this executor, else 0 (m is then not to
// be used). An allow list that cannot be carried out whole sets bad_allow and keeps no entry
// past the first bad one.
int qix_pmap_read_one(const qix_json_doc *doc, int obj, int hosted, int64_t now_s, qix_pmap_rec *m);
