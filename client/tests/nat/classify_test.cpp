// The NAT prober's decisions as pure functions: mapping from the servers' answers, allocation
// from the ports fresh sockets got, filtering from the bounces, and merging two port blocks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

#include "node/nat/nat.h"

namespace classify_test {

namespace {

// Drives the four NAT decision functions and the name lookups with hand-written observations,
// without opening a socket or using the network. Most tests are tables: a loop feeds one row to
// one function and compares the outcome, so a new case is a new row. Results start fresh for each
// row and nothing is shared between tests, so their order does not matter. Addresses are built
// with the port in network byte order, while the port lists for allocation and merging are plain
// host-order numbers.
sockaddr_in v4(const char *ip, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

TEST(Classify, Mapping)
{
    // Answer 0 is the reference. A difference at server 1 gives APDM even with server 2 silent; a
    // difference at server 2 alone gives ADM. Equal answers prove EIM only when all three servers
    // replied, otherwise the mapping stays UNKNOWN.
    struct {
        const char *name;
        int n;
        int answered[3];
        sockaddr_in m[3];
        int mapping, ip_varies;
    } cases[] = {
        {"all equal", 3, {1, 1, 1}, {v4("1.2.3.4", 5), v4("1.2.3.4", 5), v4("1.2.3.4", 5)}, QIX_MAP_EIM, 0},
        {"server 2 sees another port", 3, {1, 1, 1}, {v4("1.2.3.4", 5), v4("1.2.3.4", 5), v4("1.2.3.4", 6)}, QIX_MAP_ADM, 0},
        {"server 2 sees another address", 3, {1, 1, 1}, {v4("1.2.3.4", 5), v4("1.2.3.4", 5), v4("1.2.3.9", 5)}, QIX_MAP_ADM, 1},
        {"server 1 sees another port", 3, {1, 1, 1}, {v4("1.2.3.4", 5), v4("1.2.3.4", 7), v4("1.2.3.4", 5)}, QIX_MAP_APDM, 0},
        {"server 1 sees another address", 3, {1, 1, 0}, {v4("1.2.3.4", 5), v4("1.2.3.8", 5), {}}, QIX_MAP_APDM, 0},
        {"server 2 silent", 3, {1, 1, 0}, {v4("1.2.3.4", 5), v4("1.2.3.4", 5), {}}, QIX_MAP_UNKNOWN, 0},
        {"server 1 silent", 3, {1, 0, 1}, {v4("1.2.3.4", 5), {}, v4("1.2.3.4", 5)}, QIX_MAP_UNKNOWN, 0},
        {"one server", 1, {1, 0, 0}, {v4("1.2.3.4", 5), {}, {}}, QIX_MAP_UNKNOWN, 0},
        {"two servers", 2, {1, 1, 0}, {v4("1.2.3.4", 5), v4("1.2.3.4", 5), {}}, QIX_MAP_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        qix_nat_result r = {};
        // Starts at the wrong value on purpose: rows expecting 0 pass only if the function writes
        // the field itself.
        r.ip_varies = 1;
        for (int s = 0; s < 3; s++) {
            r.answered[s] = (uint32_t)c.answered[s];
            r.mapped_addr[s] = c.m[s];
        }
        qix_nat_decide_mapping(&r, c.n);
        EXPECT_EQ(r.mapping, c.mapping) << c.name;
        EXPECT_EQ(r.ip_varies, c.ip_varies) << c.name;
    }
}

TEST(Classify, Allocation)
{
    struct {
        const char *name;
        // mapped[i] is the outside port of the socket bound to local[i]. Only the length of mapped
        // is passed on, so both lists need the same length.
        std::vector<uint16_t> mapped, local;
        // first and last follow the port circle, not numeric order. For 1200, 60000, 33000, 9000
        // the widest gap is 33000 to 60000, so the range starts at 60000 and wraps round to 33000.
        int alloc, delta, first, last;
    } cases[] = {
        {"preserved", {4000, 4100, 4200}, {4000, 4100, 4200}, QIX_ALLOC_PRESERVE, 0, 0, 0},
        {"step 2", {40000, 40002, 40004, 40006}, {1, 2, 3, 4}, QIX_ALLOC_SEQUENTIAL, 2, 0, 0},
        {"step 1 with one jump of another flow", {1000, 1001, 1003, 1004, 1005}, {1, 2, 3, 4, 5},
         QIX_ALLOC_SEQUENTIAL, 1, 0, 0},
        {"step 1 wrapping past 65535", {65534, 65535, 0, 1}, {1, 2, 3, 4}, QIX_ALLOC_SEQUENTIAL, 1, 0, 0},
        {"too few steps alike", {1000, 1001, 1005, 1012, 1020}, {1, 2, 3, 4, 5}, QIX_ALLOC_BLOCK, 0, 1000, 1020},
        {"a step of 17", {1000, 1017, 1034}, {1, 2, 3}, QIX_ALLOC_BLOCK, 0, 1000, 1034},
        {"a step down", {1000, 1001, 999, 1000}, {1, 2, 3, 4}, QIX_ALLOC_BLOCK, 0, 999, 1001},
        {"scattered in a block", {50000, 50100, 50020, 50900}, {1, 2, 3, 4}, QIX_ALLOC_BLOCK, 0, 50000, 50900},
        {"block across 65535", {65500, 30, 65530, 10}, {1, 2, 3, 4}, QIX_ALLOC_BLOCK, 0, 65500, 30},
        {"span 4095", {10000, 14095, 12000}, {1, 2, 3}, QIX_ALLOC_BLOCK, 0, 10000, 14095},
        {"span 4096", {10000, 14096, 12000}, {1, 2, 3}, QIX_ALLOC_RANDOM, 0, 10000, 14096},
        {"spread", {1200, 60000, 33000, 9000}, {1, 2, 3, 4}, QIX_ALLOC_RANDOM, 0, 60000, 33000},
        {"two answers only", {4000, 4002}, {1, 2}, QIX_ALLOC_UNKNOWN, 0, 0, 0},
    };
    for (const auto &c : cases) {
        qix_nat_result r = {};
        qix_nat_decide_alloc(&r, c.mapped.data(), c.local.data(), (int)c.mapped.size());
        EXPECT_EQ(r.alloc, c.alloc) << c.name;
        EXPECT_EQ(r.delta, c.delta) << c.name;
        // Rows of the other kinds carry zeros for first and last only as filler; they are not
        // compared.
        if (c.alloc == QIX_ALLOC_BLOCK || c.alloc == QIX_ALLOC_RANDOM) {
            EXPECT_EQ(r.block[0], c.first) << c.name;
            EXPECT_EQ(r.block[1], c.last) << c.name;
        }
    }
}

TEST(Classify, Filtering)
{
    // s1 request answered, s1 bounced answer, s2 bounced answer -> class
    int cases[][4] = {
        {1, 1, 1, QIX_FILTER_EIF}, {0, 0, 1, QIX_FILTER_EIF}, {1, 1, 0, QIX_FILTER_ADF},
        {1, 0, 0, QIX_FILTER_APDF}, {0, 0, 0, QIX_FILTER_UNKNOWN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_nat_decide_filter(c[0], c[1], c[2]), c[3]) << c[0] << c[1] << c[2];
}

TEST(Classify, BlockMerge)
{
    struct {
        // Each pair is first and last on the port circle, so {65000, 100} wraps past 65535. Merged
        // with {200, 900} it spans 536 + 900 = 1436 ports, which is under 4096.
        uint16_t a[2], b[2];
        int ok;
        uint16_t out[2];
    } cases[] = {
        {{1000, 2000}, {1500, 3000}, 0, {1000, 3000}},   // overlapping
        {{1000, 2000}, {2500, 3000}, 0, {1000, 3000}},   // beside each other
        {{65000, 100}, {200, 900}, 0, {65000, 900}},     // across 65535
        {{1000, 2000}, {40000, 41000}, -1, {0, 0}},      // far apart: no block under 4096
        {{1000, 1000}, {1000, 1000}, 0, {1000, 1000}},   // one port
        {{1000, 500}, {400, 1100}, -1, {0, 0}},          // together they cover the circle
    };
    for (const auto &c : cases) {
        uint16_t out[2] = {};
        ASSERT_EQ(qix_nat_block_merge(c.a, c.b, out), c.ok) << c.a[0] << "-" << c.b[0];
        // On -1 the output is not checked; the zeros in those rows are filler.
        if (c.ok == 0) {
            EXPECT_EQ(out[0], c.out[0]);
            EXPECT_EQ(out[1], c.out[1]);
        }
    }
}

TEST(Classify, Names)
{
    // Values without a name must still give a printable string, as 9 and 4 do here.
    EXPECT_STREQ(qix_nat_mapping_str(QIX_MAP_APDM), "APDM");
    EXPECT_STREQ(qix_nat_mapping_str(9), "UNKNOWN");
    EXPECT_STREQ(qix_nat_alloc_str(QIX_ALLOC_SEQUENTIAL), "SEQUENTIAL");
    EXPECT_STREQ(qix_nat_alloc_str(0), "UNKNOWN");
    EXPECT_STREQ(qix_nat_filter_str(QIX_FILTER_ADF), "ADF");
    EXPECT_STREQ(qix_nat_filter_str(4), "UNKNOWN");
}

} // namespace

} // namespace classify_test
