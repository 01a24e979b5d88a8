// One engine with the console program's modules, in this process, against the stand-in platform:
// the fake clock drives every timer, and the test answers the platform's requests it needs to
// script ("mapping_list" pages, say) through the stand-in.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform-features/pf_fixture.h"
#include "cli.h"
#include "console.h"
#include "engine/peers/fwd.h"
#include "engine/peers/peers.h"
#include "mappings.h"
#include "pmap.h"

namespace maptest {

class MapEngine : public pftest::PlatformEngine {
  protected:
    // An engine of the daemon's role with the three modules, logged in to the stand-in and to an
    // account (its id in account); extra configuration lines as given.
    void start(const std::string &extra = "")
    {
        qix_register_module(&qix_mod_cli);
        qix_register_module(&qix_mod_mappings);
        qix_register_module(&qix_mod_console);
        e = make(QIX_ROLE_DAEMON, extra);
        ASSERT_NE(e, nullptr) << err;
        ASSERT_TRUE(login(e));
        pftest::Reply r;
        ASSERT_EQ(qix_request(e, "account_login", "{\"email\":\"m@example.org\"}", 1, pftest::Reply::done, &r), 0);
        ASSERT_TRUE(pump([&] { return r.calls > 0; }));
        ASSERT_EQ(r.status, 1) << r.text;
        account = e->node.account_id;
        ASSERT_NE(account, 0u);
        settle();
    }
    // Runs what is due without moving the clock.
    void settle(int rounds = 200) { pump([] { return false; }, rounds); }
    // Moves the clock in steps of step ms, running what falls due after each.
    void advance(int64_t ms, int64_t step = 1000)
    {
        for (int64_t t = 0; t < ms; t += step) {
            clock.advance(ms - t < step ? ms - t : step);
            settle(20);
        }
    }
    // A command of the engine; its exit code, its text in out.
    int cmd(std::vector<const char *> words)
    {
        pftest::Reply r;
        EXPECT_EQ(qix_command(e, (int)words.size(), words.data(), pftest::Reply::done, &r), 0);
        pump([&] { return r.calls > 0; });
        out = r.text;
        return r.calls ? r.status : -100;
    }
    // Every "mapping_list" is answered with these mappings (one page), and the executor is told
    // to ask again.
    void list(const std::vector<std::string> &mappings)
    {
        std::string data = "{\"mappings\":[";
        for (size_t i = 0; i < mappings.size(); i++)
            data += (i ? "," : "") + mappings[i];
        tb_platform_answer_request(platform, "mapping_list", data + "]}");
        ASSERT_EQ(cmd({"mapping", "sync"}), 0) << out;
        settle();
    }
    // The ids of the carried mappings, in order.
    std::vector<uint64_t> carried()
    {
        std::vector<uint64_t> v;
        qix_pmap *x = qix_mappings_pmap(e);
        for (int i = 0; i < qix_pmap_count(x); i++) {
            uint64_t id = 0;
            qix_pmap_info(x, i, &id, nullptr, nullptr);
            v.push_back(id);
        }
        return v;
    }
    // The forward of the platform mapping on the device's peer, or null.
    qix_forward *forward_of(uint64_t device, uint64_t mapping)
    {
        qix_peer *p = qix_peers_find(e->peers, std::to_string(device).c_str());
        for (int i = 0; p && i < qix_peer_nfwd(p); i++) {
            qix_forward *f = qix_peer_forward_at(p, i);
            if (f && f->in_use && f->mapping_id == mapping)
                return f;
        }
        return nullptr;
    }
    // The engine's log so far, for failure messages.
    std::string log_text() const
    {
        std::string t;
        for (const auto &l : seen.logs)
            t += l + "\n";
        return t;
    }
    int count_logs(const std::string &part) const
    {
        int n = 0;
        for (const auto &l : seen.logs)
            n += l.find(part) != std::string::npos;
        return n;
    }

    qixtest::FakeClock clock;
    qix_engine *e = nullptr;
    uint64_t account = 0;
    std::string out;
};

using qixtest::device_number;

} // namespace maptest
