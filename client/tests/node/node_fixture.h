// Test fixtures of the node: a fake signalling channel that captures what the node sends and
// injects what the platform would, a log capture, and a node on its own loop.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logcapture.h"
#include "node/core/node.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "testutil.h"

namespace nodetest {

// Stands in for a qix_sig; the node only ever passes the pointer back to these operations.
struct FakeChan {
    std::vector<std::string> sent;
    bool fail_send = false;
    int pings = 0;
    int closed = 0;
    int64_t last_rx = 0;

    qix_sig *ch() { return reinterpret_cast<qix_sig *>(this); }
    static FakeChan *of(qix_sig *ch) { return reinterpret_cast<FakeChan *>(ch); }
    static int send(qix_sig *ch, const char *json, size_t len)
    {
        FakeChan *f = of(ch);
        if (f->fail_send)
            return -1;
        f->sent.emplace_back(json, len);
        return 0;
    }
    static int ping(qix_sig *ch)
    {
        of(ch)->pings++;
        return 0;
    }
    static int64_t rx(const qix_sig *ch) { return reinterpret_cast<const FakeChan *>(ch)->last_rx; }
    static void close(qix_sig *ch) { of(ch)->closed++; }
    static constexpr qix_node_chan_ops ops = {send, ping, rx, close};
};

using qixtest::LogCapture;

// A parsed message kept alive for as long as the test needs it.
struct Msg {
    explicit Msg(const std::string &t) : text(t)
    {
        ok = qix_json_parse(&doc, text.data(), text.size(), toks, 256) == 0;
    }
    std::string text;
    qix_json_tok toks[256];
    qix_json_doc doc = {};
    bool ok = false;
};

// A platform node with a fixed server on a loopback port nobody serves; UDP on demand unless
// asked, so no socket opens.
inline qix_node_cfg platform_cfg(bool udp)
{
    qix_node_cfg cfg = {};
    cfg.server = "ws://127.0.0.1:9/ws";
    cfg.root_count = 1;
    cfg.udp_on_demand = udp ? 0 : 1;
    cfg.punch_lead_ms = 0;
    return cfg;
}

} // namespace nodetest
