// An engine logged in to the stand-in platform, both driven from the test's thread: the engine
// is begun but never started, so public calls run their bodies at once, and the test pumps the
// platform's loop and the engine's loop in turn until what it waits for has happened.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/loop.h"
#include "qix/qix.h"
#include "tb_platform.h"
#include "testutil.h"

namespace pftest {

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

class PlatformEngine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qix_sys_init();
        qix_mods_registry_clear();
        ploop = qix_loop_new();
        ASSERT_NE(ploop, nullptr);
        tb_platform_opts o;
        o.dir = pdir.path();
        platform = tb_platform_new(ploop, &o);
        ASSERT_NE(platform, nullptr);
    }
    void TearDown() override
    {
        for (qix_engine *e : engines)
            qix_destroy(e);
        tb_platform_free(platform);
        qix_loop_free(ploop);
        qix_mods_registry_clear();
    }

    // An engine of this role whose qix.conf points at the stand-in, with extra lines; begun.
    qix_engine *make(int role = QIX_ROLE_LOCAL, const std::string &extra = "")
    {
        std::ofstream(dir.file("qix.conf")) << tb_platform_conf(platform) << "portmap = 0\n" << extra;
        cbs = {};
        qix_callbacks_init(&cbs);
        cbs.user = &seen;
        cbs.log = [](void *u, int, const char *line) { static_cast<Seen *>(u)->logs.push_back(line); };
        cbs.event = [](void *u, const char *name, const char *json) {
            static_cast<Seen *>(u)->events.emplace_back(name, json);
        };
        qix_options opt;
        qix_options_init(&opt);
        opt.conf_dir = dir.path().c_str();
        opt.role = role;
        opt.callbacks = &cbs;
        qix_engine *e = nullptr;
        char err[256] = "";
        EXPECT_EQ(qix_create(&opt, &e, err, sizeof err), 0) << err;
        if (!e)
            return nullptr;
        engines.push_back(e);
        qix_engine_begin(e);
        return e;
    }

    // Pumps both loops until done() holds; bounded.
    bool pump(const std::function<bool()> &done, int rounds = 4000)
    {
        for (int i = 0; i < rounds && !done(); i++) {
            qix_loop_once(ploop, 0);
            for (qix_engine *e : engines) {
                // As on the engine's own thread, its lines go to its log.
                qix_log_ctx *prev = qix_log_ctx_swap(&e->log);
                qix_loop_once(qix_engine_loop(e), 0);
                qix_log_ctx_swap(prev);
            }
            if (i > 50)
                qix_loop_once(ploop, 1);
        }
        return done();
    }
    bool login(qix_engine *e)
    {
        return pump([e] { return e->node.logged_in != 0; });
    }

    qixtest::TempDir pdir, dir;
    qix_loop *ploop = nullptr;
    tb_platform *platform = nullptr;
    std::vector<qix_engine *> engines;
    qix_callbacks cbs;
    Seen seen;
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
