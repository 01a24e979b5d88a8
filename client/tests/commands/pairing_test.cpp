// The device's pairing password, paired callers and owner binding through the public interface,
// on an engine made from a device credential; and a device that gets its number at enrolment.
#include "../engine/engine_fixture.h"

#include <cstdlib>

#include "platform/file_io.h"
#include "platform/json.h"

using namespace enginetest;

namespace pairing_test {

namespace {

// Builds a device with a number and then reaches into its callee, so that paired entries and
// failing writes can be set up without a real caller or a full disk.
class Pairing : public EngineFixture {
  public:
    void make_device()
    {
        uint8_t seed[32];
        qix_random(seed, sizeof seed);
        write("qix.conf", platform_conf() + "cred = " + make_cred(123456789, seed) +
                              "\npassword = default-pw\n");
        ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
        // An engine has a callee once it has a number, here from the credential; the pairing calls
        // answer QIX_ESTATE without it.
        ASSERT_NE(engine->callee, nullptr);
    }
    // Appends an entry directly and saves it at once, so that memory and state file agree. The key
    // is one byte repeated 32 times, which lets a test know an entry by any byte of it.
    void pair(uint8_t first_byte, int64_t when)
    {
        qix_callee *c = engine->callee;
        qix_paired &p = c->paired[c->paired_count++];
        memset(p.key, first_byte, 32);
        p.added = when;
        ASSERT_EQ(qix_callee_save(c), 0);
    }
    // Points the state file into a directory that does not exist: every write fails.
    void break_state_file()
    {
        snprintf(engine->callee->path, sizeof engine->callee->path, "%s",
                 dir.file("gone/state.json").c_str());
    }
};

} // namespace

TEST_F(Pairing, PasswordGetAndSet)
{
    make_device();
    char buf[64];
    EXPECT_EQ(qix_pairing_password_get(engine, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "default-pw");
    // The size must have room for the ending zero: "default-pw" is 10 bytes and needs 11, so 10 is
    // too small. The buffer is then emptied, not filled with a cut password. A size of 0 is a
    // wrong argument, as not even an empty text fits.
    EXPECT_EQ(qix_pairing_password_get(engine, buf, strlen("default-pw")), QIX_ESIZE);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qix_pairing_password_get(engine, buf, 0), QIX_EARG);
    EXPECT_EQ(qix_pairing_password_get(engine, nullptr, 8), QIX_EARG);

    char m[128];
    // The lengths try both sides of the upper limit, 127 taken and 128 refused. The space after
    // \xff ends the hex escape and leaves a byte that is not valid UTF-8. The last row leaves "new
    // password" for the check below.
    struct {
        std::string pw;
        int want;
        const char *msg;
    } cases[] = {
        {"short", QIX_EARG, "the password needs 8 to 127 bytes"},
        {std::string(128, 'p'), QIX_EARG, "the password needs 8 to 127 bytes"},
        {"bad\xff utf-8", QIX_EARG, "the password must be UTF-8 text"},
        {std::string(127, 'p'), 0, ""},
        {"new password", 0, ""},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so that the empty message of a success is seen to have been written
        // and not just left over.
        strcpy(m, "x");
        EXPECT_EQ(qix_pairing_password_set(engine, c.pw.c_str(), m, sizeof m), c.want) << c.pw;
        EXPECT_STREQ(m, c.msg) << c.pw;
    }
    EXPECT_EQ(qix_pairing_password_set(engine, nullptr, m, sizeof m), QIX_EARG);
    // The null password just refused must not have touched the last one taken.
    ASSERT_EQ(qix_pairing_password_get(engine, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "new password");

    // A state file that cannot be written: the password holds all the same.
    break_state_file();
    EXPECT_EQ(qix_pairing_password_set(engine, "third password", m, sizeof m), QIX_EUNSAVED);
    EXPECT_STREQ(m, "in effect, but the device's state could not be written");
    ASSERT_EQ(qix_pairing_password_get(engine, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "third password");
}

TEST_F(Pairing, ListRemoveAndOwnerReset)
{
    make_device();
    pair(0xaa, 1700000000);
    pair(0xbb, 1700000100);
    qix_pairing_info list[3];
    size_t n = 99;
    // There is room for one entry and there are two: the call fails, but n still tells how many
    // are needed. Its start value of 99 shows that it was written.
    EXPECT_EQ(qix_pairing_list_size(engine, list, sizeof list[0], 1, &n), QIX_ESIZE);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(qix_pairing_list_size(engine, list, sizeof list[0], 3, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0].size, sizeof list[0]);
    EXPECT_EQ(list[0].key[0], 0xaa);
    EXPECT_EQ(list[1].key[31], 0xbb);
    EXPECT_EQ(list[1].paired_at, 1700000100u);
    // An entry size of 47 is refused. With 48, a null list is a wrong argument if it claims room
    // for an entry, but with room for none it is a way to ask for the count.
    EXPECT_EQ(qix_pairing_list_size(engine, list, 47, 3, &n), QIX_EARG);
    EXPECT_EQ(qix_pairing_list_size(engine, nullptr, 48, 1, &n), QIX_EARG);
    EXPECT_EQ(qix_pairing_list_size(engine, nullptr, 48, 0, &n), QIX_ESIZE);

    uint8_t key[32];
    memset(key, 0xcc, 32);
    // A key that is not paired is reported as not found, and the count of 1 after the next removal
    // shows that it took nothing away.
    EXPECT_EQ(qix_pairing_remove(engine, key), QIX_ENOTFOUND);
    memset(key, 0xaa, 32);
    EXPECT_EQ(qix_pairing_remove(engine, key), 0);
    ASSERT_EQ(qix_pairing_list_size(engine, list, sizeof list[0], 3, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0].key[0], 0xbb);
    // The change is on disk: a fresh read of the state file agrees.
    qix_callee again;
    uint8_t seed[32] = {};
    ASSERT_EQ(qix_callee_init(&again, engine->callee->path, 123456789, seed, "default-pw"), 0);
    EXPECT_EQ(again.paired_count, 1);

    engine->callee->owner = 42;
    EXPECT_EQ(qix_owner_reset(engine), 0);
    EXPECT_EQ(engine->callee->owner, 0u);
    break_state_file();
    // A null key removes every entry. The list is empty in memory even though the write fails, and
    // QIX_EUNSAVED tells this apart from a refusal.
    EXPECT_EQ(qix_pairing_remove(engine, nullptr), QIX_EUNSAVED);
    EXPECT_EQ(engine->callee->paired_count, 0);
    EXPECT_EQ(qix_owner_reset(engine), QIX_EUNSAVED);
}

// The arguments are all valid ones, so QIX_ESTATE can come just from the missing number.
TEST_F(Pairing, EngineWithoutNumberRefusesEveryOperation)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    char buf[64], m[64];
    size_t n;
    qix_pairing_info list[1];
    EXPECT_EQ(qix_pairing_password_get(engine, buf, sizeof buf), QIX_ESTATE);
    EXPECT_EQ(qix_pairing_password_set(engine, "long enough", m, sizeof m), QIX_ESTATE);
    EXPECT_EQ(qix_pairing_list_size(engine, list, sizeof list[0], 1, &n), QIX_ESTATE);
    EXPECT_EQ(qix_pairing_remove(engine, nullptr), QIX_ESTATE);
    EXPECT_EQ(qix_owner_reset(engine), QIX_ESTATE);
}

TEST(Enrolment, RandomPasswordsAreNineCharactersWithoutLookalikes)
{
    // The digits 0 and 1 and the letters I, L and O are left out, which leaves 31 characters that
    // are hard to mix up when read aloud or copied.
    const std::string allowed = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    // The result is random, so many draws are needed for a rare bad character to show.
    for (int i = 0; i < 500; i++) {
        char pw[10];
        // Nine characters and the ending zero fill the array; a position left unwritten keeps its
        // '#', which is not in the alphabet.
        memset(pw, '#', sizeof pw);
        qix_random_password(pw);
        ASSERT_EQ(strlen(pw), 9u);
        ASSERT_EQ(pw[4], '-') << pw;
        for (int k : {0, 1, 2, 3, 5, 6, 7, 8})
            ASSERT_NE(allowed.find(pw[k]), std::string::npos) << pw;
    }
}

// The platform gave a device its number: node.json holds it with a new password, the engine is
// a device with a callee from then on, and the application hears of it.
TEST_F(Pairing, BecomingANodeAfterEnrolment)
{
    std::vector<std::pair<std::string, std::string>> heard;
    qix_callbacks cb;
    qix_callbacks_init(&cb);
    cb.user = &heard;
    // The name and the JSON are copied into strings, so the test does not rely on the pointers
    // after the callback returns.
    cb.event = [](void *u, const char *name, const char *json) {
        static_cast<decltype(heard) *>(u)->emplace_back(name, json);
    };
    opt.callbacks = &cb;
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    ASSERT_EQ(engine->callee, nullptr);
    char pw[10], e[200];
    ASSERT_EQ(qix_become_node(engine, 987654321, pw, e, sizeof e), 0) << e;
    EXPECT_EQ(engine->number, 987654321u);
    ASSERT_NE(engine->callee, nullptr);
    char buf[16];
    ASSERT_EQ(qix_pairing_password_get(engine, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, pw);

    char *text = nullptr;
    long n = qix_file_read(dir.file("node.json").c_str(), &text);
    ASSERT_GT(n, 0);
    // The file is compared whole: the number is a JSON string, and the password is the one handed
    // back in pw. As it holds that password, the mode checked below lets just its owner read it.
    EXPECT_EQ(std::string(text), std::string("{\"number\":\"987654321\",\"password\":\"") + pw + "\"}\n");
    free(text);
    struct stat st;
    ASSERT_EQ(stat(dir.file("node.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, "enrolled");
    EXPECT_EQ(heard[0].second, "{\"number\":\"987654321\"}");

    // Without a place for node.json the number would be lost at the next start: refused.
    free(engine->node_json_path);
    // The engine's path is a heap string, so the old one is freed and the new one comes from
    // strdup.
    engine->node_json_path = strdup(dir.file("gone/node.json").c_str());
    EXPECT_EQ(qix_become_node(engine, 111111111, nullptr, e, sizeof e), -1);
    EXPECT_NE(strstr(e, "the number is lost at the next start"), nullptr) << e;
    // A refusal must leave the device with the number it had.
    EXPECT_EQ(engine->number, 987654321u);
}

// A device that enrols by model hands its node the enrolment material; one with a number does
// not enrol.
TEST_F(Pairing, ModelCredentialBecomesEnrolmentMaterial)
{
    uint8_t seed[32] = {3};
    // hw_info is split at '|', and its parts are named v1 and v2 in their order.
    write("qix.conf", platform_conf() + "model_cred = " + make_model_cred(seed) +
                          "\nserial = SN-7\nhw_info = a|b\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    const qix_enroll_material *m = engine->node.cfg.enroll;
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->serial, "SN-7");
    EXPECT_EQ(m->hw_count, 2);
    EXPECT_STREQ(m->hw[0].name, "v1");
    EXPECT_STREQ(m->hw[1].name, "v2");
    // The chain and the signing key must be those that the engine read from the model credential.
    EXPECT_EQ(m->chain_len, engine->model->chain_len);
    EXPECT_EQ(memcmp(m->chain, engine->model->chain, m->chain_len), 0);
    EXPECT_EQ(memcmp(m->sign_sk, engine->model->sign_sk, 64), 0);
    qix_node_info ni;
    qix_node_info_init_size(&ni, sizeof ni);
    ASSERT_EQ(qix_node_get(engine, &ni), 0);
    EXPECT_EQ(ni.enrolling, 1u);
}

} // namespace pairing_test
