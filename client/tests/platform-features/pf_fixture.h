// Engines driven from the test's thread, alone or logged in to the stand-in platform: an engine
// is begun but never started, so public calls run their bodies at once, and the test pumps the
// platform's loop and the engines' loops in turn until what it waits for has happened.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "platform/file_io.h"
#include "platform/loop.h"
#include "qix/qix.h"
#include "tb_platform.h"
#include "testutil.h"

namespace pftest {

using qixtest::read_file;

struct Seen {
    std::vector<std::string> logs;                      // engine log lines
    std::vector<std::pair<std::string, std::string>> events; // JSON events: name, text
    bool has_log(const std::string &part) const
    {
        for (const auto &l : logs)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Engines of this test, each with a data directory of its own, begun on the test's thread.
class Engines : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qix_sys_init();
        qix_mods_registry_clear();
    }
    void TearDown() override
    {
        for (qix_engine *e : engines)
            qix_destroy(e);
        engines.clear();
        qix_mods_registry_clear();
    }

    // An engine of this role made from the qix.conf text (and local.json, when given) in dir;
    // begun. Null when creation failed (err holds why).
    qix_engine *make_in(const qixtest::TempDir &at, int role, const std::string &conf,
                        const std::string &local = "", uint32_t flags = 0)
    {
        std::ofstream(at.file("qix.conf")) << conf;
        if (!local.empty())
            std::ofstream(at.file("local.json")) << local;
        qix_callbacks_init(&cbs);
        cbs.user = &seen;
        cbs.log = [](void *u, int, const char *line) { static_cast<Seen *>(u)->logs.push_back(line); };
        cbs.event = [](void *u, const char *name, const char *json) {
            static_cast<Seen *>(u)->events.emplace_back(name, json);
        };
        qix_options opt;
        qix_options_init(&opt);
        opt.conf_dir = at.path().c_str();
        opt.role = role;
        opt.callbacks = &cbs;
        opt.flags = flags;
        qix_engine *e = nullptr;
        err[0] = 0;
        if (qix_create(&opt, &e, err, sizeof err) != 0 || !e)
            return nullptr;
        engines.push_back(e);
        qix_engine_begin(e);
        return e;
    }

    // Pumps every loop until done() holds or bound_ms of the monotonic clock have passed, however
    // many passes that takes on a loaded machine; done()'s last answer.
    bool pump(const std::function<bool()> &done, int bound_ms = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (int i = 0; !done() && std::chrono::steady_clock::now() < deadline; i++) {
            if (ploop)
                qix_loop_once(ploop, 0);
            for (size_t k = 0; k < engines.size(); k++) {
                qix_engine *e = engines[k];
                // As on the engine's own thread, its lines go to its log.
                qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
                // After the first passes, the first loop waits a little for something to happen.
                qix_loop_once(qix_engine_loop(e), i > 50 && k == 0 && !ploop ? 1 : 0);
                qix_log_ctx_swap(prev);
            }
            if (i > 50 && ploop)
                qix_loop_once(ploop, 1);
        }
        return done();
    }

    qixtest::TempDir dir;
    qix_loop *ploop = nullptr; // another loop to pump, when set
    std::vector<qix_engine *> engines;
    qix_callbacks cbs;
    Seen seen;
    char err[256];
};

// An engine logged in to the stand-in platform.
class PlatformEngine : public Engines {
  protected:
    void SetUp() override
    {
        Engines::SetUp();
        ploop = qix_loop_new();
        ASSERT_NE(ploop, nullptr);
        popts.dir = pdir.path();
        platform = tb_platform_new(ploop, &popts);
        ASSERT_NE(platform, nullptr);
    }
    void TearDown() override
    {
        Engines::TearDown();
        tb_platform_free(platform);
        qix_loop_free(ploop);
    }

    // An engine of this role whose qix.conf points at the stand-in, with extra lines; begun.
    qix_engine *make(int role = QIX_ROLE_LOCAL, const std::string &extra = "")
    {
        qix_engine *e = make_in(dir, role, tb_platform_conf(platform) + "portmap = 0\n" + extra);
        EXPECT_NE(e, nullptr) << err;
        return e;
    }
    bool login(qix_engine *e)
    {
        return pump([e] { return e->node.logged_in != 0; });
    }

    qixtest::TempDir pdir;
    tb_platform_opts popts; // a subclass may set some before SetUp
    tb_platform *platform = nullptr;
};

// One request's outcome as done reports it.
struct Reply {
    int calls = 0;
    int status = -1;
    std::string text;
    bool null_reply = false;
    static void done(void *arg, int status, const char *reply)
    {
        auto *r = static_cast<Reply *>(arg);
        r->calls++;
        r->status = status;
        r->null_reply = reply == nullptr;
        r->text = reply ? reply : "";
    }
};

} // namespace pftest
