// The platform's mappings end to end as a user meets them: the stand-in platform program with its
// control port, real qix daemons (a device with its device credential, a client logged in to an
// account through its control interface), their commands, and curl.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../punch/matrix_procs.h"
#include "tb_platform.h"
#include "testutil.h"

namespace maptest {

constexpr int kReadyMs = 30000;
constexpr const char *kPassword = "mapping-pairing-1";

// A JSON string literal of text.
inline std::string jstr(const std::string &text)
{
    std::string out = "\"";
    for (char c : text)
        out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// A qix daemon with a directory, a configuration and a control port of its own.
struct Site {
    std::string dir, conf, control;
    std::unique_ptr<mx::Proc> daemon;

    bool start(const std::string &d, const std::string &conf_text, const std::vector<std::string> &env = {})
    {
        dir = d;
        mkdir(dir.c_str(), 0700);
        conf = dir + "/qix.conf";
        control = "127.0.0.1:" + std::to_string(qixtest::free_port());
        if (!contest::write_file(conf, conf_text + "portmap = 0\ncontrol = " + control + "\n"))
            return false;
        daemon = std::make_unique<mx::Proc>("", std::vector<std::string>{QIX_BIN, "-c", conf, "--dir", dir, "run"},
                                            env);
        return daemon->wait_for("login: online", kReadyMs) && daemon->wait_for("control: http://", kReadyMs);
    }
    // A command of the running daemon, as a user types it.
    contest::Run cmd(const std::string &args) const
    {
        return contest::run("timeout 60 " + std::string(QIX_BIN) + " -c " + contest::quote(conf) + " --dir " +
                            contest::quote(dir) + " " + args);
    }
    // A platform request through the control interface ("proof": signed).
    contest::Http request(const std::string &type, const std::string &data, bool proof = false) const
    {
        std::string token = qixtest::read_file(dir + "/control.token");
        while (!token.empty() && token.back() == '\n')
            token.pop_back();
        std::string body = "{\"type\":\"" + type + "\",\"data\":" + jstr(data) +
                           (proof ? ",\"proof\":true" : "") + "}";
        return contest::curl("-H 'Authorization: Bearer " + token + "' --data-binary " + contest::quote(body) +
                             " http://" + control + "/v1/request");
    }
    bool login_account() const
    {
        contest::Http h = request("account_login", "{\"email\":\"user@example.org\"}", true);
        return h.status == 200 && daemon->wait_for("session started", kReadyMs);
    }
    std::string log() const { return daemon ? daemon->text() : ""; }
};

// The stand-in platform program: devices made beforehand (a device credential each), its
// signalling server, probe servers and relay on loopback, and its control port.
struct StandIn {
    qixtest::TempDir dir;
    std::unique_ptr<mx::Proc> proc;
    std::string conf;
    uint16_t control = 0;
    std::vector<std::pair<uint64_t, std::string>> devices;

    bool start(int ndevices)
    {
        tb_platform *keys = tb_platform_open_keys(dir.path());
        if (!keys)
            return false;
        for (int i = 0; i < ndevices; i++) {
            uint64_t number = 0;
            std::string cred = tb_platform_device_cred(keys, &number);
            devices.emplace_back(number, cred);
        }
        tb_platform_free(keys);
        control = qixtest::free_port();
        std::vector<std::string> argv = {qixtest::build_path("testbed/platform/tb_platform"), "--dir", dir.path(),
                                         "--ws", "127.0.0.1:" + std::to_string(qixtest::free_port()),
                                         "--probe", "loopback", "--relay", "loopback",
                                         "--control", "127.0.0.1:" + std::to_string(control)};
        proc = std::make_unique<mx::Proc>("", argv, std::vector<std::string>{});
        if (!proc->wait_for("serverlist.bin\n", qixtest::kHelperStartMs))
            return false;
        return qixtest::standin_conf_lines(proc->text(), &conf);
    }
    // The client id of the node logged in without a number (the first one listed).
    std::string client_id() const
    {
        std::string l = command("list");
        size_t at = l.find("client ");
        return at == std::string::npos ? "" : l.substr(at + 7, l.find(' ', at + 7) - at - 7);
    }
    std::string device_conf(size_t i) const
    {
        return conf + "cred = " + devices[i].second + "\npassword = " + kPassword + "\n";
    }
    // One control command; its answer (through the "ok" line or an error line).
    std::string command(const std::string &line) const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(control);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(fd, (line + "\n").data(), line.size() + 1) == (ssize_t)line.size() + 1) {
            auto done = [&] {
                return out.size() >= 3 && out.back() == '\n' &&
                       (out.compare(out.size() - 3, 3, "ok\n") == 0 || out.find("refused") != std::string::npos ||
                        out.find("not online") != std::string::npos || out.find("error") != std::string::npos ||
                        out.find("unknown") != std::string::npos || out.find("no mapping") != std::string::npos);
            };
            for (int i = 0; i < 100 && !done(); i++) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 100) <= 0) {
                    if (!out.empty()) // an answer without an "ok" line ("list") has ended
                        break;
                    continue;
                }
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, (size_t)n);
            }
        }
        close(fd);
        return out;
    }
};

// Polls until check() holds; bounded.
inline bool eventually(const std::function<bool()> &check, int bound_ms = kReadyMs)
{
    return qixtest::wait_until(check, bound_ms, 100);
}

// Whether a socket listens for TCP connections that 127.0.0.1:port reaches (bound there, to every
// IPv4 address, or to every address), read from the kernel's tables: a probe connection would
// wait in a forward for its session and reach the target later, as a connection of the test.
inline bool listening(uint16_t port)
{
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    const char *const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char *table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state;
            if (!(words >> slot >> local >> remote >> state) || state != "0A")
                continue;
            size_t colon = local.find(':');
            if (colon == std::string::npos || local.compare(colon, std::string::npos, want) != 0)
                continue;
            std::string host = local.substr(0, colon);
            if (host == "0100007F" || host.find_first_not_of('0') == std::string::npos)
                return true;
        }
    }
    return false;
}

} // namespace maptest
