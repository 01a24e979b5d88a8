// A key (--psk) or a pairing password (-p) in a "--node" text, against every place where it
// could land: the daemon's command line as another local user reads it, /v1/status, the
// restart's words kept in the data folder, local.json's remembered start, a service's unit, the
// log. The secret still reaches the node; what would have to be replayed is refused with what to
// give instead, and "restart" refuses rather than start something else. The daemon keeps its
// memory to itself (no core file, no reading of it by its user's other processes) while its
// user's own commands still reach and stop it, and a control request's body does not stay in
// its memory once the request is answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "../console/qix_proc.h"
#include "platform/loop.h"
#include "service_util.h"
#include "tb_platform.h"
#include "thread_platform.h"
#include "testutil.h"

namespace secrets_test {

namespace {

using svctest::Site;

const char NUMBER[] = "123456786"; // a valid device number that no device of the platform has

using Platform = qixtest::ThreadPlatform;

// What user 65534 (nobody) reads of a file: another local user's view.
std::string as_nobody(const std::string &path)
{
    return contest::run("setpriv --reuid=65534 --regid=65534 --clear-groups cat " +
                        contest::quote(path) + " 2>/dev/null | tr '\\0' ' '")
        .out;
}

// Whether text is in the writable memory of process pid (its heap and anonymous mappings; the
// huge reserved regions of a sanitizer's shadow are passed over).
bool in_memory(pid_t pid, const std::string &text)
{
    std::string maps = svctest::proc_file("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    bool found = false;
    std::vector<char> buf(1 << 20);
    for (size_t at = 0; at < maps.size() && !found;) {
        size_t end = maps.find('\n', at);
        std::string line = maps.substr(at, end - at);
        at = end == std::string::npos ? maps.size() : end + 1;
        unsigned long long lo, hi;
        char perms[8];
        if (sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || hi - lo > (64ull << 20))
            continue;
        size_t keep = 0; // the end of the last piece, for a text across two pieces
        for (unsigned long long off = lo; off < hi && !found;) {
            size_t want = std::min<unsigned long long>(buf.size() - keep, hi - off);
            ssize_t n = pread(mem, buf.data() + keep, want, (off_t)off);
            if (n <= 0)
                break;
            size_t have = keep + (size_t)n;
            found = memmem(buf.data(), have, text.data(), text.size()) != nullptr;
            keep = std::min(have, text.size() - 1);
            memmove(buf.data(), buf.data() + have - keep, keep);
            off += (unsigned long long)n;
        }
    }
    close(mem);
    return found;
}

} // namespace

TEST(ServiceSecrets, ASecretInANodeTextLandsNowhere)
{
    if (access("/usr/bin/setpriv", X_OK) != 0 || geteuid() != 0)
        GTEST_SKIP() << "needs root and setpriv";
    Platform pf;
    ASSERT_NE(pf.p, nullptr);
    struct Case {
        const char *what;
        std::string text; // SECRET stands for the secret, PEER for a direct node's address
        const char *option;
        const char *name, *state; // the node's state once the secret did its work
    };
    const Case cases[] = {
        {"a key", "PEER --psk SECRET --name viapsk", "--psk", "viapsk", "viapsk: connected"},
        {"a key between tabs", "PEER\t--psk\tSECRET\t--name\tviatab", "--psk", "viatab",
         "viatab: connected"},
        // Told a password, the platform looks for the device (none has this number); without
        // one the node would end as not paired.
        {"a password", std::string(NUMBER) + " -p SECRET --name nas", "-p", "nas",
         "the platform has no device with this number"},
        {"a password among blanks", "  " + std::string(NUMBER) + "   -p  SECRET\t --name nas ", "-p",
         "nas", "the platform has no device with this number"},
        // After a flag, which node add takes out wherever it stands.
        {"a key after a flag", "PEER --temp --psk SECRET --name viaflag", "--psk", "viaflag",
         "viaflag: connected"},
        {"a password after a flag", std::string(NUMBER) + "\t--no-wait -p SECRET --name nas", "-p",
         "nas", "the platform has no device with this number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site s(tb_platform_conf(pf.p) + "udp_port = 0\nportmap = 0\n");
        s.env = {{"QIX_TEST_ONLINE_MS", "200"}};
        bool psk = std::string(c.option) == "--psk";
        std::string secret = psk ? s.qix({"genpsk"}).out : "pw-8472913";
        while (!secret.empty() && secret.back() == '\n')
            secret.pop_back();
        // The direct node that knows the key.
        Site device;
        std::string peer = "127.0.0.1:" + std::to_string(qixtest::free_port());
        if (psk) {
            contest::write_file(device.dir.file("key"), secret + "\n");
            chmod(device.dir.file("key").c_str(), 0600);
            contest::Run dl = device.qix({"listen", peer, "--psk-file", device.dir.file("key"), "-d"});
            ASSERT_EQ(dl.status, 0) << dl.err;
        }
        std::string text = c.text;
        for (auto [from, to] : {std::pair<std::string, std::string>{"SECRET", secret}, {"PEER", peer}})
            if (size_t at = text.find(from); at != std::string::npos)
                text.replace(at, from.size(), to);
        std::string log = s.dir.file("run.log");
        contest::Run r = s.qix({"run", "-d", "--log", log, "--node", text});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<pid_t> d = svctest::pids_with(s.conf + " run");
        ASSERT_EQ(d.size(), 1u);

        // The command line as another user reads it: the node is there, its secret is not.
        std::string line = as_nobody("/proc/" + std::to_string(d[0]) + "/cmdline");
        EXPECT_NE(line.find(c.option), std::string::npos) << line;
        EXPECT_NE(line.find(c.name), std::string::npos) << line;
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The secret did its work all the same.
        contest::Run state;
        EXPECT_TRUE(qixtest::wait_until([&] {
            state = s.qix({"node", "state", c.name});
            return state.out.find(c.state) != std::string::npos ||
                   state.err.find(c.state) != std::string::npos;
        }, 30000, 200)) << state.out << state.err;
        std::string status = s.status();
        EXPECT_EQ(status.find(secret), std::string::npos);
        EXPECT_NE(status.find("\"restart\":\""), std::string::npos) << "why it cannot come back";

        // A restart says why it cannot bring it back, and that qix goes on running.
        std::string why = std::string(c.option) == "--psk"
                              ? "its key was given on the command line (--psk), which qix keeps "
                                "nowhere; start it again with the key in a file (--psk-file FILE)"
                              : "a pairing password was given on its command line (-p in a "
                                "--node text), which qix keeps nowhere; pair that device with "
                                "qix node add NUMBER -p - instead (the node is kept and connects "
                                "at every start)";
        r = s.qix({"restart"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qix restart: the running qix cannot be started again as it runs: " +
                             why + " (it goes on running)\n");
        EXPECT_EQ(svctest::pids_with(s.conf + " run"), d);
        // Once it has stopped, or been killed, a restart still says so and starts nothing.
        for (bool killed : {false, true}) {
            if (killed) {
                ASSERT_EQ(s.qix({"run", "-d", "--log", log, "--node", text}).status, 0);
                d = svctest::pids_with(s.conf + " run");
                ASSERT_EQ(d.size(), 1u);
                kill(d[0], SIGKILL);
            } else {
                EXPECT_EQ(s.qix({"stop"}).status, 0);
            }
            ASSERT_TRUE(qixtest::wait_until([&] { return svctest::cmdline(d[0]).empty(); }, 10000));
            r = s.qix({"restart"});
            EXPECT_EQ(r.status, 1) << killed;
            EXPECT_EQ(r.err, "qix restart: qix is not running, and the qix that ran here last "
                             "cannot be started again as it ran: " + why + "\n");
            EXPECT_TRUE(svctest::pids_with(s.conf).empty()) << killed;
        }

        // The words that start, restart and service install would keep: refused, nothing kept.
        std::string instead = std::string(c.option) == "--psk"
                                  ? "a key given with --psk would be kept where other users read "
                                    "it; give it with --psk-file FILE\n"
                                  : "a pairing password given with -p would be kept where other "
                                    "users read it; pair the device while qix runs with qix node "
                                    "add NUMBER -p - (the node is kept and connects at every "
                                    "start), then leave -p out\n";
        for (std::string cmd : {"start", "restart"}) {
            r = s.qix({cmd, "--node", text});
            EXPECT_EQ(r.status, 1) << cmd;
            EXPECT_EQ(r.err, "qix " + cmd + " --node: " + instead) << cmd;
        }
        r = s.qix({"service", "install", "--name", "qixsecrets", "run", "--node", text});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qix service install --node: " + instead);
        struct stat st;
        EXPECT_NE(stat("/etc/systemd/system/qixsecrets.service", &st), 0) << "no unit written";
        EXPECT_TRUE(svctest::pids_with(s.conf).empty());

        for (const char *file : {"run.log", "local.json", "restart.json"}) {
            std::string kept = qixtest::read_file(s.dir.file(file));
            EXPECT_EQ(kept.find(secret), std::string::npos) << file << ": " << kept;
            EXPECT_EQ(kept.find("\"start\""), std::string::npos) << file << ": " << kept;
        }
        EXPECT_NE(qixtest::read_file(log).find("stopping"), std::string::npos) << "the log was read";
    }

    // listen's own --psk in a service's words: refused before any unit is written.
    Site s;
    contest::Run r = s.qix({"service", "install", "--name", "qixsecrets", "listen", "9850", "--psk",
                            "a-key-typed-in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qix service install: a key given with --psk would be kept where other users read "
                     "it; give it with --psk-file FILE\n");
    struct stat st;
    EXPECT_NE(stat("/etc/systemd/system/qixsecrets.service", &st), 0);
}

// The daemon of an ordinary user: no process of that user reads its memory or its descriptors
// (so no core file holds its secrets either), while that user's commands reach it and stop it.
TEST(ServiceSecrets, TheDaemonIsNotDumpable)
{
    if (access("/usr/bin/setpriv", X_OK) != 0 || geteuid() != 0)
        GTEST_SKIP() << "needs root and setpriv";
    qixtest::TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    std::string conf = dir.file("qix.conf"), ctl = "127.0.0.1:" + std::to_string(qixtest::free_port());
    auto nobody = [&](const std::string &cmd) {
        return contest::run("cd " + contest::quote(dir.path()) +
                            " && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                            contest::quote(cmd) + " </dev/null");
    };
    ASSERT_EQ(nobody("echo 'control = " + ctl + "' > qix.conf").status, 0);
    std::string q = contest::quote(QIX_BIN) + " -c " + contest::quote(conf);
    contest::Run r = nobody(q + " run -d");
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = (pid_t)atol(qixtest::read_file(dir.file("qix.lock")).c_str());
    ASSERT_GT(pid, 0);
    std::string proc = "/proc/" + std::to_string(pid);
    r = nobody("ls " + proc + "/fd >/dev/null && head -c 16 " + proc + "/environ >/dev/null");
    EXPECT_NE(r.status, 0) << "its user's other processes read the daemon";
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(nobody("tr '\\0' ' ' <" + proc + "/cmdline").out.find(" run -d"), std::string::npos);
    r = nobody(q + " status");
    EXPECT_EQ(r.status, 0) << r.err;
    r = nobody(q + " stop");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(svctest::cmdline(pid), "") << "stop returns once the daemon has ended";
}

} // namespace secrets_test

namespace secrets_test {

// A control request is answered, its connection closed: its body is gone from the daemon's
// memory, also where it outgrew the first buffer.
TEST(ServiceSecrets, ARequestBodyLeavesNothingBehind)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read the daemon's memory";
    Site s;
    ASSERT_EQ(s.qix({"run", "-d"}).status, 0);
    pid_t pid = (pid_t)atol(qixtest::read_file(s.dir.file("qix.lock")).c_str());
    ASSERT_GT(pid, 0);
    // The marker reaches the daemon in the request's body only (a member that the route
    // passes over), larger than the first buffer of a request.
    std::string marker = std::string("wipe-me-") + std::to_string(getpid()) + "-" + "pw0123";
    std::string pad(6000, 'p');
    contest::write_file(s.dir.file("body.json"),
                        "{\"argv\":[\"status\"],\"pad\":\"" + pad + "\",\"secret\":\"" + marker +
                            "\"}");
    std::string tok = s.token();
    while (!tok.empty() && tok.back() == '\n')
        tok.pop_back();
    contest::Run r = contest::run(
        "curl -s --max-time 5 -H " + contest::quote("Authorization: Bearer " + tok) +
        " --data-binary @" + contest::quote(s.dir.file("body.json")) + " http://" + s.control +
        "/v1/cmd");
    EXPECT_NE(r.out.find("\"code\":0"), std::string::npos) << r.out << r.err;
    unlink(s.dir.file("body.json").c_str());
    // The connection closes once the reply is out, which curl may see first.
    EXPECT_TRUE(qixtest::wait_until([&] { return !in_memory(pid, marker); }, 10000, 200));
    EXPECT_TRUE(in_memory(pid, s.conf)) << "the daemon's memory was read";
}

} // namespace secrets_test

namespace secrets_test {

// The account's password given with -p is taken out of the command line too, while the dialogue
// waits (here for a platform that is gone).
TEST(ServiceSecrets, AnAccountPasswordLeavesTheCommandLine)
{
    // The platform's keys and server list stay (else the command ends at once, before its
    // command line could be read); the platform itself is gone.
    qixtest::TempDir kept;
    std::string conf;
    {
        Platform pf;
        ASSERT_NE(pf.p, nullptr);
        conf = tb_platform_conf(pf.p);
        std::string from = pf.dir.path() + "/serverlist.bin";
        ASSERT_EQ(contest::run("cp " + contest::quote(from) + " " + contest::quote(kept.path())).status, 0);
        conf.replace(conf.find(from), from.size(), kept.file("serverlist.bin"));
    }
    Site s(conf);
    contest::Qix q(s.dir.path(), {"-c", s.conf, "account", "delete", "-p", "acct-pw-5521"});
    ASSERT_GT(q.pid, 0);
    std::string line;
    qixtest::wait_until([&] {
        line = svctest::cmdline(q.pid);
        return line.find("account delete -p ****") != std::string::npos;
    }, 10000, 20);
    EXPECT_NE(line.find("account delete -p"), std::string::npos) << line;
    EXPECT_EQ(line.find("acct-pw"), std::string::npos) << line;
    kill(q.pid, SIGKILL);
    q.wait_exit();
}

} // namespace secrets_test
