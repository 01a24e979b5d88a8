// Settings through the real program on a qix that listens (direct links only, started with its
// own address and key): a value the file's rule refuses is refused before anything is asked, and
// a setting that this qix would never take (what its command line gives, a key of the platform,
// a key read only at a start and not to be saved) is refused saying why, with nothing saved.
#include <gtest/gtest.h>

#include "qix_proc.h"

namespace settings_qix_test {

using contest::read_file;
using contest::Site;
using Result = contest::Run;

TEST(SettingsQix, AListeningQixRefusesWhatItWouldNeverTake)
{
    Site s;
    std::vector<std::string> listen = s.listen_args();
    listen.erase(listen.begin(), listen.begin() + 2);
    listen.push_back("-d");
    ASSERT_EQ(s.qix(listen).status, 0);
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string said;
    } cases[] = {
        {{"set", "portmap", "2"}, 2, "portmap: 0 or 1"},
        {{"set", "sig_idle_s", "abc"}, 2, "sig_idle_s: a number from 0 to 2147483"},
        {{"set", "hosted_exec", "x"}, 2, "hosted_exec: a number from 0 to "},
        {{"set", "keep_awake", "always"}, 1,
         "keep_awake: given by the command line that started this qix, which holds over any setting"},
        {{"set", "direct", "127.0.0.1:9850"}, 1, "direct: given by the command line"},
        {{"set", "direct_psk_file", s.key}, 1, "direct_psk_file: given by the command line"},
        {{"set", "max_calls", "5"}, 1, "max_calls: not used here: this qix runs without the platform"},
        {{"set", "connect_mode", "secure"}, 1, "connect_mode: not used here"},
        {{"set", "udp_port", "4000", "--no-save"}, 1, "udp_port: read only when qix starts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words[2]);
        Result r = s.qix(c.words);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ(read_file(s.dir.file("local.json")).find("\"" + c.words[1] + "\""), std::string::npos);
    }
    EXPECT_EQ(s.qix({"get", "keep_awake"}).out, "off\n");
    EXPECT_EQ(s.qix({"get", "peer_idle"}).out, "0\n"); // saved nodes stay connected
    EXPECT_EQ(s.qix({"get", "udp_port"}).out, "\n");
    Result saved = s.qix({"set", "udp_port", "4000"});
    EXPECT_EQ(saved.status, 0) << saved.out << saved.err;
    EXPECT_NE(saved.out.find("udp_port = 4000 (takes effect after a restart)"), std::string::npos) << saved.out;
    EXPECT_EQ(s.qix({"stop"}).status, 0);
}

} // namespace settings_qix_test
