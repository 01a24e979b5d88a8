// The stand-in platform on a loop thread of its own, with one device that enrolled and never
// comes online (its number in offline), for tests that run the real qix against it.
#pragma once
#include <cstdint>
#include <string>
#include <thread>

#include "platform/loop.h"
#include "tb_platform.h"
#include "testutil.h"

namespace qixtest {

struct ThreadPlatform {
    TempDir dir;
    qix_loop *loop = qix_loop_new();
    tb_platform *p = nullptr;
    std::string offline;
    std::thread thread;
    ThreadPlatform()
    {
        tb_platform_opts o;
        o.dir = dir.path();
        p = tb_platform_new(loop, &o);
        uint64_t number = 0;
        if (p && !tb_platform_device_cred(p, &number).empty())
            offline = std::to_string(number);
        if (p)
            thread = std::thread([this] { qix_loop_run(loop); });
    }
    ~ThreadPlatform()
    {
        if (thread.joinable()) {
            qix_loop_post(loop, [](qix_loop *l, void *) { qix_loop_stop(l); }, nullptr);
            thread.join();
        }
        tb_platform_free(p);
        qix_loop_free(loop);
    }
    ThreadPlatform(const ThreadPlatform &) = delete;
    ThreadPlatform &operator=(const ThreadPlatform &) = delete;
};

} // namespace qixtest
