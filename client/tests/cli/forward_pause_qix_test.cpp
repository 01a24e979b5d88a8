// Forwarded connections that pause, through the real qix program with real clients: a curl whose
// reader stops after the first 4 KiB of a download for longer than a minute, after the server
// has sent everything and closed, and an upload by nc that half-closes (-N) to a target that
// stops reading for longer than a minute before it answers, while idle connections (another
// local user's) hold every other place of the session. Over TCP both finish; through a forward
// too: a pause is not a departure, and a full session cuts nobody.
#include <gtest/gtest.h>

#include "../console/qix_proc.h"
#include "fwd_pair.h"

namespace forward_pause_qix_test {

using contest::Pair;
using contest::Site;
using Result = contest::Run;

constexpr int PAUSE_S = 75;
constexpr long DOWNLOAD_BYTES = 3300000;
constexpr long UPLOAD_BYTES = 8000000;
constexpr int HOLDERS = 126; // with the two transfers, the session's 128 places

// The target: a request line "GET ..." gets an HTTP answer of DOWNLOAD_BYTES and the close; a
// line "UP" is followed by the upload, which the target leaves unread for PAUSE_S seconds, then
// counts to its end and answers "got N".
const char *TARGET = R"(
import socket, sys, threading, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(16)
def serve(c):
    f = c.makefile("rb")
    line = f.readline()
    if line.startswith(b"GET"):
        while f.readline() not in (b"\r\n", b"\n", b""):
            pass
        body = bytes(range(256)) * (int(sys.argv[2]) // 256) + b"x" * (int(sys.argv[2]) % 256)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif line.startswith(b"UP"):
        time.sleep(int(sys.argv[3]))
        n = 0
        while True:
            d = f.read1(65536)
            if not d:
                break
            n += len(d)
        c.sendall(b"got %d\n" % n)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

TEST(CliForwardPauseQix, APausedReaderAndAHalfClosedUploadGetEverything)
{
    if (contest::run("command -v curl && command -v nc && command -v python3").status != 0)
        GTEST_SKIP() << "curl, nc or python3 is missing";
    Pair p;
    ASSERT_TRUE(p.ok);
    Site &c = p.caller;
    std::string script = c.dir.file("target.py");
    contest::write_file(script, TARGET);
    std::string tport = std::to_string(contest::free_port()), fport = std::to_string(contest::free_port());
    contest::run("python3 " + script + " " + tport + " " + std::to_string(DOWNLOAD_BYTES) + " " +
                 std::to_string(PAUSE_S) + " >/dev/null 2>&1 & echo $! >" + c.dir.file("target.pid"));
    std::string pid = contest::read_file(c.dir.file("target.pid"));
    struct Stop {
        std::string pid;
        ~Stop() { contest::run("kill " + pid + " 2>/dev/null"); }
    } stop{pid.substr(0, pid.find('\n'))};
    std::string spec = fport + ":127.0.0.1:" + tport;
    Result add = c.qix({"forward", "dev", "add", "-L", spec});
    ASSERT_EQ(add.status, 0) << add.err;
    // The forward listens and reaches the target.
    std::string probe = "curl -s --max-time 5 -o /dev/null http://127.0.0.1:" + fport + "/x";
    int64_t end = qix_mono_ms() + 30000;
    while (contest::run(probe).status != 0 && qix_mono_ms() < end)
        qix_sleep_ms(200);
    ASSERT_EQ(contest::run(probe).status, 0) << c.qix({"forward"}).out;

    // The other places of the session are held by idle connections.
    contest::write_file(c.dir.file("holders.py"),
                        "import socket,sys,time\n"
                        "held=[socket.create_connection(('127.0.0.1',int(sys.argv[1]))) for _ in range(" +
                            std::to_string(HOLDERS) + ")]\nprint('held',flush=True)\ntime.sleep(600)\n");
    contest::run("python3 " + c.dir.file("holders.py") + " " + fport + " >" + c.dir.file("holders.out") +
                 " 2>&1 & echo $! >" + c.dir.file("holders.pid"));
    struct Stop holders{contest::read_file(c.dir.file("holders.pid"))};
    holders.pid = holders.pid.substr(0, holders.pid.find('\n'));
    end = qix_mono_ms() + 30000;
    while (contest::read_file(c.dir.file("holders.out")) != "held\n" && qix_mono_ms() < end)
        qix_sleep_ms(200);
    ASSERT_EQ(contest::read_file(c.dir.file("holders.out")), "held\n");

    // Both at once: the reader takes 4 KiB, pauses, then takes the rest; the upload waits for
    // its answer.
    std::string pause = std::to_string(PAUSE_S);
    std::string down = "set -o pipefail; curl -sS --max-time 300 http://127.0.0.1:" + fport +
                       "/big | { dd bs=4096 count=1 status=none; sleep " + pause +
                       "; cat; } | wc -c";
    std::string up = "{ printf 'UP\\n'; head -c " + std::to_string(UPLOAD_BYTES) +
                     " /dev/zero; } | timeout 300 nc -N 127.0.0.1 " + fport;
    Result both = contest::run("bash -c '" + down + "' >" + c.dir.file("down.out") + " 2>&1 & " +
                               "bash -c \"" + up + "\" >" + c.dir.file("up.out") + " 2>&1 & wait");
    std::string got_down = contest::read_file(c.dir.file("down.out"));
    std::string got_up = contest::read_file(c.dir.file("up.out"));
    EXPECT_EQ(got_down, std::to_string(DOWNLOAD_BYTES) + "\n") << "the paused reader";
    EXPECT_EQ(got_up, "got " + std::to_string(UPLOAD_BYTES) + "\n") << "the half-closed upload";
    std::string log = c.qix({"log", "-n", "200"}).out + p.device.qix({"log", "-n", "200"}).out;
    EXPECT_EQ(log.find("made no progress"), std::string::npos) << log;
}

} // namespace forward_pause_qix_test
