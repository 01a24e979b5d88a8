// What the NAT prober's measurements mean: mapping from the answers of the three servers,
// allocation from the ports that fresh sockets got, filtering from which bounced answers came
// through, and the merge of two measured port blocks. Pure functions; the prober and the node
// call them.
//
// Servers 0 and 1 share an address and differ in port; server 2 has another address. So:
//   server 1 sees another mapping than server 0  -> the mapping depends on the port (APDM);
//   server 2 sees another mapping than server 0  -> it depends on the address (ADM);
//   a bounce from server 2 gets through          -> nothing filters (EIF);
//   only one from server 1 does                  -> the address filters (ADF).
#include <algorithm>
#include <cstring>

#include "node/nat/nat.h"

constexpr int SEQ_DIFF_MAX = 64;   // every step of a sequential allocator lies in 1..64
constexpr int SEQ_DELTA_MAX = 16;  // and the usual one in 1..16
constexpr uint32_t BLOCK_SPAN_MAX = 4095;
constexpr uint32_t PORT_CIRCLE = 65536;

const char *qix_nat_mapping_str(int v)
{
    switch (v) {
    case QIX_MAP_EIM: return "EIM";
    case QIX_MAP_ADM: return "ADM";
    case QIX_MAP_APDM: return "APDM";
    default: return "UNKNOWN";
    }
}

const char *qix_nat_alloc_str(int v)
{
    switch (v) {
    case QIX_ALLOC_PRESERVE: return "PRESERVE";
    case QIX_ALLOC_SEQUENTIAL: return "SEQUENTIAL";
    case QIX_ALLOC_BLOCK: return "BLOCK";
    case QIX_ALLOC_RANDOM: return "RANDOM";
    default: return "UNKNOWN";
    }
}

const char *qix_nat_filter_str(int v)
{
    switch (v) {
    case QIX_FILTER_EIF: return "EIF";
    case QIX_FILTER_ADF: return "ADF";
    case QIX_FILTER_APDF: return "APDF";
    default: return "UNKNOWN";
    }
}

static int same_addr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void qix_nat_decide_mapping(qix_nat_result *r, int nservers)
{
    r->mapping = QIX_MAP_UNKNOWN;
    r->ip_varies = 0;
    if (nservers < 2 || !r->answered[0] || !r->answered[1])
        return;
    const sockaddr_in &m0 = r->mapped_addr[0], &m1 = r->mapped_addr[1], &m2 = r->mapped_addr[2];
    if (!same_addr(m0, m1) || m0.sin_port != m1.sin_port) {
        r->mapping = QIX_MAP_APDM;
        return;
    }
    if (nservers < 3 || !r->answered[2])
        return;
    if (same_addr(m0, m2)) {
        r->mapping = m0.sin_port == m2.sin_port ? QIX_MAP_EIM : QIX_MAP_ADM;
        return;
    }
    r->mapping = QIX_MAP_ADM;
    r->ip_varies = 1;
}

// The block that the ports cover: the circle less its largest gap between neighbours (the
// first largest on ties). Sorts ports.
static void circle_block(uint16_t *ports, int k, uint16_t out[2])
{
    std::sort(ports, ports + k);
    uint32_t best_gap = 0;
    int best = k - 1; // the gap after ports[best]
    for (int i = 0; i < k; i++) {
        uint32_t next = i + 1 < k ? ports[i + 1] : ports[0] + PORT_CIRCLE;
        uint32_t gap = next - ports[i];
        if (gap > best_gap) {
            best_gap = gap;
            best = i;
        }
    }
    out[0] = ports[(best + 1) % k];
    out[1] = ports[best];
}

void qix_nat_decide_alloc(qix_nat_result *r, const uint16_t *mapped, const uint16_t *local, int k)
{
    r->alloc = QIX_ALLOC_UNKNOWN;
    r->delta = 0;
    r->block[0] = r->block[1] = 0;
    if (k < 3)
        return;
    int preserved = 1;
    for (int i = 0; i < k; i++)
        preserved &= mapped[i] == local[i];
    if (preserved) {
        r->alloc = QIX_ALLOC_PRESERVE;
        return;
    }
    int16_t diff[QIX_NATPROBE_ALLOC_MAX];
    int nd = k - 1, all_small = 1;
    for (int i = 0; i < nd; i++) {
        diff[i] = (int16_t)(uint16_t)(mapped[i + 1] - mapped[i]);
        all_small &= diff[i] >= 1 && diff[i] <= SEQ_DIFF_MAX;
    }
    int win = 0, win_count = 0;
    for (int i = 0; i < nd; i++) {
        int c = (int)std::count(diff, diff + nd, diff[i]);
        if (c > win_count) {
            win_count = c;
            win = diff[i];
        }
    }
    if (all_small && win >= 1 && win <= SEQ_DELTA_MAX && 2 * win_count >= nd) {
        r->alloc = QIX_ALLOC_SEQUENTIAL;
        r->delta = (uint16_t)win;
        return;
    }
    uint16_t ports[QIX_NATPROBE_ALLOC_MAX];
    memcpy(ports, mapped, (size_t)k * sizeof *ports);
    circle_block(ports, k, r->block);
    uint32_t span = (uint32_t)(uint16_t)(r->block[1] - r->block[0]);
    r->alloc = span > BLOCK_SPAN_MAX ? QIX_ALLOC_RANDOM : QIX_ALLOC_BLOCK;
}

int qix_nat_decide_filter(int s1_req, int s1_bounced, int s2_bounced)
{
    if (s2_bounced)
        return QIX_FILTER_EIF;
    if (s1_bounced)
        return QIX_FILTER_ADF;
    if (s1_req)
        return QIX_FILTER_APDF;
    return QIX_FILTER_UNKNOWN;
}

// A port p lies in the block [first, last] going round the circle.
static int in_block(uint16_t p, const uint16_t b[2])
{
    return (uint16_t)(p - b[0]) <= (uint16_t)(b[1] - b[0]);
}

int qix_nat_block_merge(const uint16_t a[2], const uint16_t b[2], uint16_t out[2])
{
    uint16_t ends[4] = {a[0], a[1], b[0], b[1]};
    std::sort(ends, ends + 4);
    uint32_t best_gap = 0;
    int best = -1;
    for (int i = 0; i < 4; i++) {
        uint32_t next = i < 3 ? ends[i + 1] : ends[0] + PORT_CIRCLE;
        uint32_t gap = next - ends[i];
        if (gap < 2)
            continue; // no port strictly between
        uint16_t mid = (uint16_t)(ends[i] + gap / 2);
        if (in_block(mid, a) || in_block(mid, b) || gap <= best_gap)
            continue;
        best_gap = gap;
        best = i;
    }
    if (best < 0)
        return -1;
    uint16_t first = ends[(best + 1) % 4], last = ends[best];
    if ((uint32_t)(uint16_t)(last - first) > BLOCK_SPAN_MAX)
        return -1;
    out[0] = first;
    out[1] = last;
    return 0;
}
