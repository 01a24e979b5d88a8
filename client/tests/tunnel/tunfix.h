// Fixture shared by the tunnel tests: one loop, a caller and a callee tunnel joined by the
// in-memory pipe, the callee's policy, and helpers for local sockets.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loop.h"
#include "tcpends.h"
#include "tunnel/policy.h"
#include "tunnel/tunnel_internal.h"
#include "tunpipe.h"

namespace qixtest {

struct TunnelFixture : ::testing::Test {
    qix_loop *loop = nullptr;
    std::unique_ptr<qix_policy> policy;
    std::unique_ptr<TunPipe> pipe;
    int local_listener = -1;
    uint16_t local_port = 0;

    void SetUp() override
    {
        loop = qix_loop_new();
        ASSERT_NE(loop, nullptr);
        policy = std::make_unique<qix_policy>();
        memset(policy.get(), 0, sizeof *policy);
        ASSERT_EQ(qix_policy_add(policy.get(), "127.0.0.1"), 0);
        pipe = std::make_unique<TunPipe>(loop, policy.get());
        pipe->start();
        ASSERT_TRUE(qix_tunnel_is_ready(pipe->caller.tun));
        ASSERT_TRUE(qix_tunnel_is_ready(pipe->callee.tun));
        local_listener = tcp_listen_loopback(&local_port);
        ASSERT_GE(local_listener, 0);
    }

    void TearDown() override
    {
        pipe.reset();
        close(local_listener);
        qix_loop_free(loop);
    }

    // A connected pair through the local listener: *client is the application's end, the
    // result the end handed to the tunnel (as a forward's listener would accept it). A nonzero
    // small_buf makes both buffers between the tunnel and the client that small.
    int local_pair(int *client, int small_buf = 0)
    {
        int rcvbuf = small_buf;
        *client = tcp_connect_loopback(local_port, rcvbuf);
        if (*client < 0)
            return -1;
        for (int i = 0; i < 1000; i++) {
            int a = accept(local_listener, nullptr, nullptr);
            if (a >= 0 && small_buf)
                setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small_buf, sizeof small_buf);
            if (a >= 0)
                return a;
        }
        return -1;
    }

    // Runs loop passes until done() holds; false when the bound ran out first.
    template <class F> bool run_until(F done, long max_passes = 200000)
    {
        for (long i = 0; i < max_passes; i++) {
            if (done())
                return true;
            qix_loop_once(loop, 0);
        }
        return done();
    }

    void run_passes(int n)
    {
        for (int i = 0; i < n; i++)
            qix_loop_once(loop, 0);
    }

    qix_sub *caller_sub(uint32_t id) { return sub_find(pipe->caller.tun, id); }
    qix_sub *callee_sub(uint32_t id) { return sub_find(pipe->callee.tun, id); }
};

} // namespace qixtest
