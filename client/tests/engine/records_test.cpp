// The size rule of the public records: initialisers, defaults, short and long caller layouts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "qix/qix.h"

namespace records_test {

namespace {

struct Rec {
    const char *name;
    size_t full;
    void (*init)(void *, size_t);
    // The 32-bit fields whose default is not zero: offset and value.
    std::vector<std::pair<size_t, int32_t>> defs;
};

template <typename T, void (*F)(T *, size_t)> void call(void *p, size_t n) { F(static_cast<T *>(p), n); }

const Rec k_recs[] = {
    {"options", 104, call<qix_options, qix_options_init_size>, {{offsetof(qix_options, log_level), -1}}},
    {"callbacks", 80, call<qix_callbacks, qix_callbacks_init_size>, {}},
    {"setup", 192, call<qix_setup, qix_setup_init_size>, {{offsetof(qix_setup, punch_lead_ms), -1}}},
    {"peer_opt", 96, call<qix_peer_opt, qix_peer_opt_init_size>, {{offsetof(qix_peer_opt, target), 1}}},
    {"peer_info", 552, call<qix_peer_info, qix_peer_info_init_size>, {}},
    {"forward_opt", 64, call<qix_forward_opt, qix_forward_opt_init_size>, {{offsetof(qix_forward_opt, kind), 1}}},
    {"forward_info", 504, call<qix_forward_info, qix_forward_info_init_size>, {}},
    {"resource", 80, call<qix_resource, qix_resource_init_size>, {{offsetof(qix_resource, type), 1}}},
    {"node_info", 144, call<qix_node_info, qix_node_info_init_size>, {}},
    {"session_info", 72, call<qix_session_info, qix_session_info_init_size>, {}},
    {"media_opt", 48, call<qix_media_opt, qix_media_opt_default_size>, {{offsetof(qix_media_opt, priority), 1}, {offsetof(qix_media_opt, max_age_ms), 500}, {offsetof(qix_media_opt, repair_count), -1}}},
};

int32_t read32(const std::vector<uint8_t> &b, size_t at)
{
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t size_of(const std::vector<uint8_t> &b)
{
    uint64_t v;
    memcpy(&v, b.data(), 8);
    return v;
}

} // namespace

// Every initialiser: the caller's size in the first word, the defaults where the caller's
// layout reaches them, zeros everywhere else, and nothing written past the caller's size.
TEST(Records, SizeRuleForEveryRecord)
{
    for (const Rec &r : k_recs) {
        SCOPED_TRACE(r.name);
        for (size_t size : {size_t(8), r.full - 4, r.full, r.full + 24}) {
            std::vector<uint8_t> buf(r.full + 64, 0xaa);
            r.init(buf.data(), size);
            EXPECT_EQ(size_of(buf), size);
            for (size_t i = size; i < buf.size(); i++) {
                ASSERT_EQ(buf[i], 0xaa) << "written past the caller's size at " << i;
            }
            std::vector<uint8_t> is_def(size, 0);
            for (const auto &d : r.defs)
                if (d.first + 4 <= size) {
                    EXPECT_EQ(read32(buf, d.first), d.second) << "default at " << d.first;
                    memset(is_def.data() + d.first, 1, 4);
                }
            for (size_t i = 8; i < size; i++) {
                if (!is_def[i]) {
                    ASSERT_EQ(buf[i], 0) << "byte " << i << " of size " << size;
                }
            }
        }
        std::vector<uint8_t> buf(r.full, 0xaa);
        r.init(buf.data(), 7); // below the size word: untouched
        EXPECT_EQ(buf[0], 0xaa);
        r.init(nullptr, r.full); // ignored
    }
}

// The two input records whose fields alone would not fill their sizes: the field list holds
// and the size holds, with the padding explicit.
TEST(Records, ForwardAndMediaOptionsLayout)
{
    EXPECT_EQ(sizeof(qix_forward_opt), 64u);
    EXPECT_EQ(offsetof(qix_forward_opt, bind_port), 24u);
    EXPECT_EQ(offsetof(qix_forward_opt, target_host), 32u);
    EXPECT_EQ(offsetof(qix_forward_opt, target_port), 40u);
    EXPECT_EQ(offsetof(qix_forward_opt, flags), 44u);
    EXPECT_EQ(offsetof(qix_forward_opt, context), 48u);
    EXPECT_EQ(sizeof(qix_media_opt), 48u);
    EXPECT_EQ(offsetof(qix_media_opt, group), 32u);
    EXPECT_EQ(offsetof(qix_media_opt, flag), 40u);
    EXPECT_EQ(offsetof(qix_media_opt, flag) + 4, 44u); // the smallest input a caller may pass
    EXPECT_EQ(offsetof(qix_resource, flags) + 4, 76u);
    EXPECT_EQ(offsetof(qix_callbacks, event_typed), 72u);
    EXPECT_EQ(offsetof(qix_options, flags), 96u);
    EXPECT_EQ(sizeof(qix_event), 88u);
}

TEST(Records, VersionAndNames)
{
    EXPECT_STREQ(qix_version(), "0.1.3");
    EXPECT_EQ(qix_api_version(), 1);
    struct {
        const char *text;
        int name, ver;
    } cases[] = {
        {"a.b_c-1", 1, 1},
        {"", 0, 0},
        {"Upper", 0, 1},
        {"a/b", 0, 1},
        {"with space", 0, 0},
        {"12345678901234567890123456789012", 1, 1},
        {"123456789012345678901234567890123", 0, 0},
        {"v1.2~rc!", 0, 1},
        {"caf\xc3\xa9", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qix_app_name_valid(c.text), c.name) << c.text;
        EXPECT_EQ(qix_app_ver_valid(c.text), c.ver) << c.text;
    }
    EXPECT_EQ(qix_app_name_valid(nullptr), 0);
}

} // namespace records_test
