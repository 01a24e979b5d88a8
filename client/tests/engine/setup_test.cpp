// Engines made from a setup record instead of a configuration file: what the record may not
// hold (each refusal with its message), the keys it becomes, and a direct engine made from one
// that runs and answers through the public interface.
#include "engine_fixture.h"

#include <sys/stat.h>

using namespace enginetest;

namespace setup_test {

namespace {

// The two keys differ in their first byte, so a root that is repeated or out of order shows up in
// the comma-joined key that a later test compares.
const uint8_t kRoots[2][32] = {{1}, {2}};
const uint8_t kServerPub[32] = {3};
const uint8_t kPsk[32] = {4};
// There is no terminating zero, so the length has to travel with the pointer, as sizeof kList does
// wherever the list is used.
const uint8_t kList[4] = {'l', 'i', 's', 't'};

// A record that a platform engine takes: one root key and a fixed server.
qix_setup platform_record()
{
    // Initialising comes before any field is set: it writes the size that the engine checks first,
    // and the defaults that mean a setting was not given.
    qix_setup s;
    qix_setup_init(&s);
    // The record holds only pointers. Returning it by value is fine because they lead to constants
    // that live for the whole program.
    s.roots = kRoots;
    s.root_count = 1;
    s.server_url = "wss://127.0.0.1:9/ws";
    s.server_pub = kServerPub;
    return s;
}

// A record is tested in two ways. create() takes it through opt.setup, as a caller would, and
// shows the refusals; keys() calls qix_setup_conf directly and keeps the resulting configuration,
// so that key() can look at single entries.
class SetupRecord : public EngineFixture {
  protected:
    void SetUp() override
    {
        // The base goes first, so that the two fields set below override whatever it puts there. A
        // record is accepted only without a conf_dir and with a data_dir.
        EngineFixture::SetUp();
        opt.conf_dir = nullptr;
        opt.data_dir = dir.path().c_str();
    }
    // The keys the record becomes (kept until the next call or the end of the test), or null
    // with the refusal in err.
    const qix_conf *keys(const qix_setup &s, int role = QIX_ROLE_DAEMON)
    {
        // The result of the call before is released here, so a pointer returned earlier must not
        // be used after another call. Emptying err keeps an old message from being taken for a new
        // one.
        qix_conf_free(&conf);
        err[0] = 0;
        return qix_setup_conf(&s, role, dir.path().c_str(), &conf, err, sizeof err) == 0 ? &conf : nullptr;
    }
    // The fallback text lets a test tell a key that was never made from one that holds an empty
    // value.
    std::string key(const char *name) { return qix_conf_get(&conf, name, "(unset)"); }
    void TearDown() override
    {
        qix_conf_free(&conf);
        EngineFixture::TearDown();
    }
    // It starts zeroed because keys() and TearDown free it even when nothing has been put in it
    // yet.
    qix_conf conf = {};
};

} // namespace

// Every case starts from a record that would be accepted and spoils one thing, so the message can
// only come from that change. Where two checks could apply, the case fills in the other field to
// reach the one it wants.
TEST_F(SetupRecord, RefusalsAndTheirMessages)
{
    // Five fields share this message. Their rows go one step past each limit: 65536 for the port,
    // 4097 for calls and for sockets, -2 and 5001 for the lead, 86401 for the idle time. The
    // highest values for calls, sockets and idle time are accepted in the next test.
    const std::string ranges =
        "qix_setup: udp_port, max_calls, punch_lead_ms, punch_sockets or peer_idle_s out of range";
    const std::string one_of = "qix_setup: serverlist or serverlist_file: one of the two";
    const std::string list_size = "qix_setup: serverlist: 1 byte to 1 MB";
    // One byte more than 1 MiB (1048576). The next test shows that exactly 1 MiB is taken.
    std::vector<uint8_t> big(1048577, 0x5a);
    struct Case {
        const char *what;
        int role;
        // A plain function pointer takes only lambdas without captures, so the big list is handed
        // in as an argument.
        void (*change)(qix_setup *, const std::vector<uint8_t> &);
        std::string message;
    } cases[] = {
        {"187 bytes", QIX_ROLE_DAEMON, [](qix_setup *s, const std::vector<uint8_t> &) { s->size = 187; },
         "qix_setup: not initialised (qix_setup_init)"},
        {"187 bytes, direct", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->size = 187; },
         "qix_setup: not initialised (qix_setup_init)"},
        {"no roots", QIX_ROLE_DAEMON, [](qix_setup *s, const std::vector<uint8_t> &) { s->roots = nullptr; },
         "qix_setup: roots: 1 or 2 root keys of the platform"},
        {"three roots", QIX_ROLE_LOCAL, [](qix_setup *s, const std::vector<uint8_t> &) { s->root_count = 3; },
         "qix_setup: roots: 1 or 2 root keys of the platform"},
        {"no root count", QIX_ROLE_DAEMON, [](qix_setup *s, const std::vector<uint8_t> &) { s->root_count = 0; },
         "qix_setup: roots: 1 or 2 root keys of the platform"},
        {"list and list file", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) {
             // The server of the base record is still set and is not what is refused: a list
             // beside a server gets past this check, as the empty list below shows. Only the two
             // list fields exclude each other.
             s->serverlist = kList;
             s->serverlist_len = sizeof kList;
             s->serverlist_file = "/nowhere/list.bin";
         },
         one_of},
        {"no list and no server", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) { s->server_url = nullptr; }, one_of},
        {"an empty server is none", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) { s->server_url = ""; }, one_of},
        {"empty list", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) {
             // A pointer that is not null counts as a given list even with length 0, so the record
             // fails on the size and not for having no list.
             s->serverlist = kList;
             s->serverlist_len = 0;
         },
         list_size},
        {"list of 1 MiB and a byte", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &b) {
             s->serverlist = b.data();
             s->serverlist_len = b.size();
         },
         list_size},
        {"server without its key", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) { s->server_pub = nullptr; },
         "qix_setup: server_url needs server_pub"},
        {"both credentials", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) {
             // The password is there so that the missing-password check cannot be what refuses the
             // record.
             s->cred = "QIXD1.x";
             s->password = "pw";
             s->model_cred = "QIXV2.x";
         },
         "qix_setup: cred or model_cred, not both"},
        {"credential without password", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) { s->cred = "QIXD1.x"; },
         "qix_setup: cred needs password (the device's default pairing password)"},
        {"direct port without key", QIX_ROLE_DIRECT,
         [](qix_setup *s, const std::vector<uint8_t> &) { s->direct_port = 9850; },
         "qix_setup: direct_port needs direct_psk"},
        {"a credential too long to keep", QIX_ROLE_DAEMON,
         [](qix_setup *s, const std::vector<uint8_t> &) {
             // The string is static because the record keeps only its address, which must still be
             // good when create() runs after this function has returned. It is 1106 characters
             // long.
             static const std::string cred = "QIXD1." + std::string(1100, 'a');
             s->cred = cred.c_str();
             s->password = "pw";
         },
         "qix_setup: a value is too long"},
        {"a direct host too long to keep", QIX_ROLE_DIRECT,
         [](qix_setup *s, const std::vector<uint8_t> &) {
             // The host alone is 1020 characters; the colon and port make it 1025. The length that
             // matters is that of the joined key, not of the field. The string is static for the
             // same reason as the credential above.
             static const std::string host(1020, 'h'); // with ":9850" past the limit
             s->direct_host = host.c_str();
             s->direct_port = 9850;
             s->direct_psk = kPsk;
         },
         "qix_setup: a value is too long"},
        {"udp port", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->udp_port = 65536; }, ranges},
        {"calls", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->max_calls = 4097; }, ranges},
        {"lead below -1", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->punch_lead_ms = -2; }, ranges},
        {"lead above 5000", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->punch_lead_ms = 5001; }, ranges},
        {"sockets", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->punch_sockets = 4097; }, ranges},
        {"idle", QIX_ROLE_DIRECT, [](qix_setup *s, const std::vector<uint8_t> &) { s->peer_idle_s = 86401; }, ranges},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qix_setup s = platform_record();
        c.change(&s, big);
        // The options point at this round's record, so the pointer has to be set again for each
        // one before create().
        opt.setup = &s;
        EXPECT_EQ(create(c.role), -1);
        // A refusal must leave no engine behind, as well as returning -1.
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(err, c.message);
    }

    // A list that cannot be written: a folder stands where its file goes.
    ASSERT_EQ(mkdir(dir.file("serverlist-builtin.bin").c_str(), 0700), 0);
    // This record is sound in itself; the failure comes only when the list is saved into the data
    // folder. The message names the full path.
    qix_setup s = platform_record();
    s.serverlist = kList;
    s.serverlist_len = sizeof kList;
    opt.setup = &s;
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -1);
    EXPECT_EQ(err, "qix_setup: serverlist: cannot write " + dir.file("serverlist-builtin.bin"));

    // The options around a record, and overrides of what the record owns.
    s = platform_record();
    opt.conf_dir = dir.path().c_str();
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -1);
    EXPECT_STREQ(err, "qix_options.setup: no conf_dir or conf_file, and a data_dir");
    // With conf_dir cleared again, the missing data_dir is the only thing left to refuse, and both
    // mistakes give the same message.
    opt.conf_dir = nullptr;
    opt.data_dir = nullptr;
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -1);
    EXPECT_STREQ(err, "qix_options.setup: no conf_dir or conf_file, and a data_dir");
    opt.data_dir = dir.path().c_str();
    // A key is closed to overrides even when the record leaves it unset, as this one does with
    // udp_port. The platform key server is refused in the direct role too.
    for (const char *taken : {"udp_port", "server", "direct_psk_file", "peer_idle"}) {
        std::string line = std::string(taken) + " = 1\n";
        opt.overrides = line.c_str();
        EXPECT_EQ(create(QIX_ROLE_DIRECT), -1) << taken;
        EXPECT_EQ(err, "overrides: '" + std::string(taken) + "' is a field of qix_setup");
    }
}

TEST_F(SetupRecord, TheKeysARecordBecomes)
{
    // 188 bytes (up to peer_idle_s) are enough; what lies beyond is not read.
    qix_setup s = platform_record();
    s.roots = kRoots;
    // With both roots in use, the key becomes the two base64 texts joined by a comma, in the order
    // of the array.
    s.root_count = 2;
    // An empty string is not the same as null here: it becomes the value "off", while null makes
    // no key at all, as the second record shows.
    s.serverlist_saved = "";
    s.doh_servers = "https://127.0.0.1:9/dns-query";
    s.cred = "QIXD1.abc";
    s.password = "default pw";
    s.model = "NAS-2";
    // An address that contains colons is put in brackets before the port is added, giving
    // [fd00::1]:9850. Without them the port could not be told from the address.
    s.direct_host = "fd00::1";
    s.direct_port = 9850;
    s.direct_psk = kPsk;
    s.udp_port = 40000;
    // The fields that begin with no_ turn into keys of the opposite sense, so a 1 here is written
    // as portmap = 0. The same holds for the host report and the hosted trust below.
    s.no_portmap = 1;
    s.secure = 1;
    s.max_calls = 4096;
    // Zero is a real setting for this field and must become a key, since its default is -1.
    s.punch_lead_ms = 0;
    s.punch_sockets = 4096;
    s.no_host_report = 1;
    s.no_hosted_trust = 1;
    s.peer_idle_s = 86400;
    // The padding is filled with ones and the size then lowered to 188, so that code which looked
    // beyond the caller's size would meet a value that is not zero. One byte less, 187, is refused
    // in the test above.
    s.pad2 = 0xffffffff;
    s.size = 188;
    ASSERT_NE(keys(s), nullptr) << err;
    std::string roots = b64(kRoots[0], 32) + "," + b64(kRoots[1], 32);
    const std::pair<const char *, std::string> want[] = {
        {"root", roots}, {"server", "wss://127.0.0.1:9/ws"}, {"server_pub", b64(kServerPub, 32)},
        {"serverlist", "(unset)"}, {"serverlist_saved", "off"},
        {"doh_servers", "https://127.0.0.1:9/dns-query"}, {"cred", "QIXD1.abc"},
        {"password", "default pw"}, {"model_cred", "(unset)"}, {"model", "NAS-2"},
        {"direct", "[fd00::1]:9850"}, {"direct_psk", b64(kPsk, 32)}, {"udp_port", "40000"},
        {"portmap", "0"}, {"connect_mode", "secure"}, {"max_calls", "4096"},
        {"punch_lead_ms", "0"}, {"punch_sockets", "4096"}, {"report_host", "0"},
        {"hosted_trust", "0"}, {"peer_idle", "86400"},
    };
    for (const auto &w : want)
        EXPECT_EQ(key(w.first), w.second) << w.first;

    // A list of exactly 1 MiB is written privately and named; a model credential brings its
    // serial and hardware text; a host name without ':' and no host at all; nothing unset
    // becomes a key.
    std::vector<uint8_t> list(1048576, 0xa5);
    s = platform_record();
    // Taking the server away leaves the list as the only source, which is enough by itself.
    s.server_url = nullptr;
    s.serverlist = list.data();
    s.serverlist_len = list.size();
    // Unlike cred, a model credential is accepted without a password.
    s.model_cred = "QIXV2.abc";
    s.serial = "SN-1";
    s.hw_info = "board";
    s.direct_host = "box.lan";
    s.direct_port = 7;
    s.direct_psk = kPsk;
    ASSERT_NE(keys(s), nullptr) << err;
    std::string path = dir.file("serverlist-builtin.bin");
    EXPECT_EQ(key("serverlist"), path);
    // The whole content is compared, so a write that stopped short would show.
    EXPECT_EQ(qixtest::read_file(path), std::string(list.begin(), list.end()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(key("model_cred"), "QIXV2.abc");
    EXPECT_EQ(key("serial"), "SN-1");
    EXPECT_EQ(key("hw_info"), "board");
    EXPECT_EQ(key("direct"), "box.lan:7");
    // A field left at its default makes no key, whether that default is null, 0 or, for the punch
    // lead, -1. The configuration's own defaults therefore still apply.
    for (const char *unset : {"server", "serverlist_saved", "cred", "password", "udp_port", "portmap",
                              "connect_mode", "max_calls", "punch_lead_ms", "peer_idle"})
        EXPECT_EQ(key(unset), "(unset)") << unset;
    // Without a host the key is the bare port. The list is still in the record, so this call also
    // has to write its file over the one already there.
    s.direct_host = nullptr;
    ASSERT_NE(keys(s), nullptr) << err;
    EXPECT_EQ(key("direct"), "7");
    s = platform_record();
    // The path becomes the key just as it was given, and the server of the base record may stand
    // beside it.
    s.serverlist_file = "/etc/qix/list.bin";
    ASSERT_NE(keys(s), nullptr) << err;
    EXPECT_EQ(key("serverlist"), "/etc/qix/list.bin");

    // A direct engine needs no platform: the record's platform fields are not even looked at.
    qix_setup direct;
    qix_setup_init(&direct);
    // A server without its key and without roots would be refused in the daemon role. Here the
    // call succeeds and the server does not become a key.
    direct.server_url = "wss://127.0.0.1:9/ws";
    ASSERT_NE(keys(direct, QIX_ROLE_DIRECT), nullptr) << err;
    EXPECT_EQ(key("root"), "(unset)");
    EXPECT_EQ(key("server"), "(unset)");
}

// A direct engine from a record: it starts on its own thread and answers the public calls of
// another with the record's settings.
TEST_F(SetupRecord, ADirectEngineFromARecordRunsAndAnswers)
{
    // Both numbers are asked for as datagram ports, since the direct address is served over UDP as
    // well. A zero would mean that none was found, so the test stops there.
    uint16_t udp = qixtest::free_port(SOCK_DGRAM);
    uint16_t direct_port = qixtest::free_port(SOCK_DGRAM);
    ASSERT_TRUE(udp && direct_port);
    qix_setup s;
    qix_setup_init(&s);
    s.direct_host = "127.0.0.1";
    s.direct_port = direct_port;
    // The key is required as soon as a direct port is set.
    s.direct_psk = kPsk;
    s.udp_port = udp;
    s.peer_idle_s = 120;
    opt.setup = &s;
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    ASSERT_NE(engine->direct, nullptr);
    // From here the engine runs on its own thread, and every call below reaches it from the test's
    // thread.
    ASSERT_EQ(qix_start(engine), 0);

    char *status = qix_status_json(engine);
    ASSERT_NE(status, nullptr);
    // The text is copied so that it can go back through qix_free at once and still be searched and
    // printed by the checks.
    std::string text = status;
    qix_free(status);
    // The comma at the end keeps a port from matching the start of a longer number, as 4000 would
    // match in 40001.
    EXPECT_NE(text.find("\"udp_port\":" + std::to_string(udp) + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"online\":false"), std::string::npos) << text;
    char value[128];
    ASSERT_EQ(qix_config_get(engine, "direct", value, sizeof value), 0);
    EXPECT_EQ(std::string(value), "127.0.0.1:" + std::to_string(direct_port));
    ASSERT_EQ(qix_config_get(engine, "direct_psk", value, sizeof value), 0);
    // The key exists but its value is not given out, so a caller can learn that it is set and
    // nothing more.
    EXPECT_STREQ(value, "(hidden)");
    ASSERT_EQ(qix_config_get(engine, "peer_idle", value, sizeof value), 0);
    EXPECT_STREQ(value, "120");
    // The result is read straight after qix_command returns, so the test relies on cmd_done having
    // filled it by then.
    CmdResult r;
    const char *words[] = {"status"};
    ASSERT_EQ(qix_command(engine, 1, words, cmd_done, &r), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("server:  none (direct connections only)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("udp:     local port " + std::to_string(udp)), std::string::npos) << r.out;
}

} // namespace setup_test
