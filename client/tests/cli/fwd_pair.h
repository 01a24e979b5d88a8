// A caller and a listening device on this machine, both the real qix program, and the waits
// that the forward tests through them share.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../console/qix_proc.h"
#include "platform/sys.h"

namespace contest {

// Asks qix forward until the line holding needle passes ok; that line, or "".
inline std::string forward_line_until(Site &s, const std::string &needle,
                                      const std::function<bool(const std::string &)> &ok)
{
    int64_t end = qix_mono_ms() + 20000;
    for (;;) {
        std::string line = line_with(s.qix({"forward"}).out, needle);
        if (ok(line) || qix_mono_ms() >= end)
            return ok(line) ? line : "";
        qix_sleep_ms(100);
    }
}

// Asks qix forward until a line holding needle also holds want; that line, or "".
inline std::string forward_line_until(Site &s, const std::string &needle, const std::string &want)
{
    return forward_line_until(
        s, needle, [&](const std::string &line) { return line.find(want) != std::string::npos; });
}

// The site's log as qix log shows it, once it holds want (or the bound passed).
inline std::string log_until(Site &s, const std::string &want)
{
    int64_t end = qix_mono_ms() + 20000;
    for (;;) {
        std::string log = s.qix({"log", "-n", "200"}).out;
        if (log.find(want) != std::string::npos || qix_mono_ms() >= end)
            return log;
        qix_sleep_ms(100);
    }
}

// A device listening with --allow lan and a caller connected to it by the name "dev".
struct Pair {
    Site device, caller;
    std::string port = std::to_string(free_port());
    bool ok = false;
    Pair()
    {
        Run d = device.qix({"listen", "127.0.0.1:" + port, "--psk-file", device.key, "--allow",
                            "lan", "-d"});
        EXPECT_EQ(d.status, 0) << d.err;
        Run c = caller.qix({"run", "-d"});
        EXPECT_EQ(c.status, 0) << c.err;
        Run add = caller.qix({"node", "add", "127.0.0.1:" + port, "--psk-file", device.key,
                              "--name", "dev", "--temp"});
        EXPECT_EQ(add.status, 0) << add.out << add.err;
        ok = d.status == 0 && c.status == 0 && add.status == 0;
    }
    ~Pair()
    {
        caller.qix({"stop"});
        device.qix({"stop"});
    }
};

} // namespace contest
