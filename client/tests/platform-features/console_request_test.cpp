// A platform request as a user sends it: curl to the control interface of a running "qix run"
// that is logged in to the stand-in platform (served from a thread of this test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "../console/qix_proc.h"
#include "pf_fixture.h"
#include "platform/file_io.h"
#include "platform/loop.h"
#include "tb_platform.h"
#include "testutil.h"

namespace console_request_test {

namespace {

using pftest::read_file;

class StandIn {
  public:
    StandIn()
    {
        qix_sys_init();
        loop_ = qix_loop_new();
        tb_platform_opts o;
        o.dir = dir_.path();
        p_ = tb_platform_new(loop_, &o);
        // Without a platform no thread is started; the test sees the null through platform().
        if (p_)
            thread_ = std::thread([this] { qix_loop_run(loop_); });
    }
    ~StandIn()
    {
        // The loop is stopped and its thread joined before anything is freed, since that thread
        // uses both objects. The platform goes before the loop it was built on.
        if (thread_.joinable()) {
            qix_loop_stop(loop_);
            thread_.join();
        }
        tb_platform_free(p_);
        qix_loop_free(loop_);
    }
    tb_platform *platform() const { return p_; }

  private:
    qixtest::TempDir dir_;
    qix_loop *loop_ = nullptr;
    tb_platform *p_ = nullptr;
    std::thread thread_;
};

TEST(ConsoleRequest, CurlSendsPlatformRequestsThroughTheDaemon)
{
    // Declared before the daemon, so it is destroyed after it.
    StandIn standin;
    ASSERT_NE(standin.platform(), nullptr);
    qixtest::TempDir dir;
    std::string control = "127.0.0.1:" + std::to_string(contest::free_port());
    std::string conf = dir.file("qix.conf");
    std::string text = tb_platform_conf(standin.platform()) + "control = " + control + "\nportmap = 0\n";
    ASSERT_EQ(qix_file_write(conf.c_str(), text.data(), text.size(), 0600), 0);
    contest::Qix d(dir.path(), {"-c", conf, "run"});
    ASSERT_TRUE(d.wait_for("login: online")) << d.err;
    ASSERT_TRUE(d.wait_for("control: http://")) << d.err;
    std::string token = read_file(dir.file("control.token"));
    // A trailing newline would break the Authorization header.
    while (!token.empty() && token.back() == '\n')
        token.pop_back();
    // The data field is JSON text inside a JSON string, hence the doubled escaping in the bodies;
    // quote keeps each body one shell argument.
    auto post = [&](const std::string &body) {
        return contest::curl("-H 'Authorization: Bearer " + token + "' --data-binary " +
                             contest::quote(body) + " http://" + control + "/v1/request");
    };

    contest::Http h = post("{\"type\":\"device_list\",\"data\":\"{}\"}");
    EXPECT_EQ(h.status, 200);
    EXPECT_NE(h.body.find("\"reply_to\""), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("\"status\":\"ok\""), std::string::npos) << h.body;

    // Refused with 403: the type login, and then data that is an array instead of an object.
    h = post("{\"type\":\"login\",\"data\":\"{}\"}");
    EXPECT_EQ(h.status, 403);
    h = post("{\"type\":\"device_list\",\"data\":\"[1]\"}");
    EXPECT_EQ(h.status, 403);

    // A signed login: the stand-in checks the signature, and the daemon keeps the certificate.
    h = post("{\"type\":\"account_login\",\"data\":\"{\\\"email\\\":\\\"u@example.org\\\"}\",\"proof\":true}");
    EXPECT_EQ(h.status, 200);
    EXPECT_NE(h.body.find("\"status\":\"ok\""), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("\"account_id\":\"1000\""), std::string::npos) << h.body;
    ASSERT_TRUE(d.wait_for("account 1000: session started")) << d.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("account.cert").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second run of the program with the same configuration stops the daemon, and both must exit
    // with 0.
    contest::Run stop = contest::run(std::string(QIX_BIN) + " -c " + contest::quote(conf) + " stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(d.wait_exit(), 0) << d.err;
}

} // namespace

} // namespace console_request_test
