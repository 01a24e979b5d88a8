// Test support for engines: a data directory with a configuration file, options and callbacks
// records, credential fixtures, commands, two engines joined by a bare direct call, and a fake
// module whose answers a test scripts.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/core/engine.h"
#include "engine_pair.h"
#include "mint.h"
#include "node/call/call.h"
#include "platform/bytes.h"
#include "qix/qix.h"
#include "testutil.h"

namespace enginetest {

inline std::string b64(const uint8_t *p, size_t n)
{
    std::string out(qix_b64url_len(n) + 1, '\0');
    out.resize(qix_b64url_encode(p, n, out.data()));
    return out;
}

inline std::string random_key_b64()
{
    uint8_t k[32];
    qix_random(k, sizeof k);
    return b64(k, sizeof k);
}

// Platform keys that let a daemon's node start without a platform answering.
inline std::string platform_conf()
{
    return "root = " + random_key_b64() + "\nserver = wss://127.0.0.1:9/ws\nserver_pub = " +
           random_key_b64() + "\n";
}

// "QIXD1." and 52 bytes: 8 free, the number, the seed, the check.
inline std::string make_cred(uint64_t number, const uint8_t seed[32], int flip_bit = -1, int len = 52)
{
    std::vector<uint8_t> raw(52, 0x11);
    store64_le(raw.data() + 8, number);
    memcpy(raw.data() + 16, seed, 32);
    uint8_t h[32];
    qix_kdf(h, nullptr, 0, raw.data(), 48);
    memcpy(raw.data() + 48, h, 4);
    if (flip_bit >= 0)
        raw[(size_t)flip_bit / 8] ^= (uint8_t)(1 << (flip_bit % 8));
    raw.resize((size_t)len, 0);
    return "QIXD1." + b64(raw.data(), raw.size());
}

// "QIXV2." and a role-6 certificate, a role-2 certificate, the model seed and the check.
inline std::string make_model_cred(const uint8_t seed[32], uint8_t role1 = 6, uint8_t role2 = 2)
{
    uint8_t pk[32], sk[64], kseed[32] = {7};
    qix_mint_keypair(pk, sk, kseed);
    std::vector<uint8_t> raw(1200);
    qix_mint_cert_opts c = {};
    c.role = role1;
    c.not_after = 0xffffffffu;
    int n1 = qix_mint_cert(raw.data(), raw.size(), &c, sk);
    c.role = role2;
    c.subject_a = 42;
    int n2 = qix_mint_cert(raw.data() + n1, raw.size() - (size_t)n1, &c, sk);
    size_t n = (size_t)(n1 + n2);
    memcpy(raw.data() + n, seed, 32);
    uint8_t h[32];
    qix_kdf(h, nullptr, 0, raw.data(), n + 32);
    memcpy(raw.data() + n + 32, h, 4);
    raw.resize(n + 36);
    return "QIXV2." + b64(raw.data(), raw.size());
}

// What a command answered through its completion callback (cmd_done, for qix_command).
struct CmdResult {
    int code = -100;
    std::string out;
};

inline void cmd_done(void *user, int code, const char *text)
{
    auto *r = static_cast<CmdResult *>(user);
    r->code = code;
    r->out = text ? text : "";
}

// An engine's answer to one command line; the engine is not running, so it answers before the
// return.
inline CmdResult run_command(qix_engine *e, const std::vector<std::string> &words)
{
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    CmdResult r;
    EXPECT_EQ(qix_command(e, (int)argv.size(), argv.data(), cmd_done, &r), 0);
    return r;
}

// Two engines of role 2 that the test makes with callbacks of its own, joined by a bare direct
// call (no peer): the listener has a direct listener with a random pre-shared key on a port of
// the system's choice, the caller dials it from its engine thread once both run. Both are
// destroyed at the end.
class DirectCall : public ::testing::Test {
  public:
    void SetUp() override
    {
        qix_sys_init();
        qix_mods_registry_clear();
        qix_random(key, sizeof key);
    }
    void TearDown() override
    {
        for (qix_engine *e : {listener, caller})
            qix_destroy(e);
    }
    // An engine in dir with the callbacks and "key = value" overrides; null (and a failure)
    // when none is made.
    static qix_engine *make(qixtest::TempDir &dir, const qix_callbacks &cb, const std::string &overrides)
    {
        std::string err;
        qix_engine *e = qixtest::direct_engine(dir.path(), &cb, overrides, &err);
        EXPECT_NE(e, nullptr) << err;
        return e;
    }
    // Makes both engines, starts them and dials; a fatal failure when a step fails.
    void dial(const qix_callbacks &listener_cb, const qix_callbacks &caller_cb)
    {
        listener = make(dir_listener, listener_cb, "direct = 127.0.0.1:0\ndirect_psk = " + b64(key, 32) + "\n");
        caller = make(dir_caller, caller_cb, "");
        ASSERT_TRUE(listener && caller && listener->direct);
        Dial d = {};
        socklen_t len = sizeof d.to;
        ASSERT_EQ(getsockname(listener->direct->fd, reinterpret_cast<sockaddr *>(&d.to), &len), 0);
        memcpy(d.key, key, 32);
        ASSERT_EQ(qix_start(listener), 0);
        ASSERT_EQ(qix_start(caller), 0);
        ASSERT_EQ(qix_api_op(caller, dial_body, &d), 0);
    }
    qixtest::TempDir dir_listener, dir_caller;
    qix_engine *listener = nullptr, *caller = nullptr;
    uint8_t key[32];

  private:
    struct Dial {
        sockaddr_in to;
        uint8_t key[32];
    };
    static int dial_body(qix_engine *e, void *arg)
    {
        Dial *d = static_cast<Dial *>(arg);
        return qix_direct_connect(&e->node, reinterpret_cast<const sockaddr *>(&d->to), d->key) ? 0 : -1;
    }
};

// A data directory holding qix.conf, and what qix_create said.
class EngineFixture : public ::testing::Test {
  public:
    void SetUp() override
    {
        qix_sys_init();
        qix_mods_registry_clear();
        qix_options_init(&opt);
        opt.conf_dir = dir.path().c_str();
    }

    void write(const char *name, const std::string &text)
    {
        std::ofstream f(dir.file(name), std::ios::binary);
        f << text;
    }

    // A file of the directory, or "" when there is none.
    std::string read(const char *name)
    {
        std::ifstream f(dir.file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // qix_create with the options as they stand; the engine, when made, is destroyed at the end.
    int create(int role = QIX_ROLE_DIRECT)
    {
        opt.role = role;
        err[0] = 'x';
        int r = qix_create(&opt, &engine, err, sizeof err);
        if (engine)
            owned.push_back(engine);
        return r;
    }

    CmdResult run(const std::vector<std::string> &words) { return run_command(engine, words); }

    void TearDown() override
    {
        for (qix_engine *e : owned)
            qix_destroy(e);
        qix_mods_registry_clear();
    }

    qixtest::TempDir dir;
    qix_options opt;
    qix_engine *engine = nullptr;
    std::vector<qix_engine *> owned;
    char err[256];
};

// A module whose answers the test scripts; it records what the engine asked of it.
struct FakeModule {
    qix_module mod = {};
    int end_answer[3] = {0, 0, 0};
    int create_answer = 0;
    int removing_answer = 0;
    std::mutex lock;
    std::vector<std::string> calls; // "create", "begin", "end0", ...

    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(what);
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

} // namespace enginetest
