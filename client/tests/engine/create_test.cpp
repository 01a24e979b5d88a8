// Engine creation: options, configuration order, identity and credentials, and the undoing of
// every failure.
#include "engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logcapture.h"
#include "platform/hostinfo.h"

using namespace enginetest;

namespace create_test {

namespace {

// Makes engines from the fixture's directory and options, then checks the fields of the engine or,
// on a refusal, the return code with its exact message. A test writes qix.conf and any state files
// first, sets opt, calls create() and reads the result through engine or err. Files, opt and the
// host information hook keep their values from one create() to the next within a test, so a later
// step builds on the earlier ones unless it rewrites them. Each successful create() also points
// engine at the new instance, so values needed for comparison are copied out beforehand.
class Create : public EngineFixture {};

} // namespace

TEST_F(Create, DirectRoleWithoutFileAndDestroy)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(err[0], 0);
    EXPECT_NE(qix_engine_loop(engine), nullptr);
    // Neither a credential nor a node.json is present, so the engine has no device number and 0
    // stands for none.
    EXPECT_EQ(engine->number, 0u);
    // The identity seed file was made, private.
    struct stat st;
    ASSERT_EQ(stat(dir.file("identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second engine on the same directory has the same identity.
    uint8_t pk[32];
    // The key is copied because the next create() makes engine point to the second instance.
    memcpy(pk, engine->id.dh_pk, 32);
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(memcmp(pk, engine->id.dh_pk, 32), 0);
}

TEST_F(Create, ArgumentRefusals)
{
    // The address 1 is a marker that is never dereferenced. It tells an output pointer left alone
    // (still 1) from one that was cleared (null).
    qix_engine *e = reinterpret_cast<qix_engine *>(1);
    EXPECT_EQ(qix_create(&opt, nullptr, err, sizeof err), -1);
    EXPECT_EQ(qix_create(&opt, &e, nullptr, 10), -1);
    EXPECT_EQ(e, reinterpret_cast<qix_engine *>(1)); // no buffer: returned at once
    EXPECT_EQ(qix_create(&opt, &e, err, 0), -1);
    // With a usable output pointer and message buffer, a refusal both clears the pointer and
    // writes the reason, unlike the call without a buffer above.
    EXPECT_EQ(qix_create(nullptr, &e, err, sizeof err), -1);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(err, "options not initialised (qix_options_init)");

    // Each case breaks one thing in otherwise valid options, so the message can only come from
    // that change. Sizes and lengths sit just past a limit: 55 bytes where 56 are accepted, and a
    // name of 33 characters where 32 are allowed.
    struct {
        const char *what;
        void (*change)(qix_options *, qix_callbacks *);
        const char *message;
    } cases[] = {
        {"55 bytes", [](qix_options *o, qix_callbacks *) { o->size = 55; },
         "options not initialised (qix_options_init)"},
        {"callbacks of 71 bytes", [](qix_options *o, qix_callbacks *c) { c->size = 71; o->callbacks = c; },
         "callbacks not initialised (qix_callbacks_init)"},
        {"no directory", [](qix_options *o, qix_callbacks *) { o->conf_dir = nullptr; },
         "conf_dir (or qix_options.setup) is needed"},
        {"unknown flag", [](qix_options *o, qix_callbacks *) { o->flags = 4; },
         "qix_options.flags: unknown flags"},
        {"name with upper case", [](qix_options *o, qix_callbacks *) { o->app_name = "Qix"; },
         "app_name: 1..32 of a-z 0-9 . _ -; app_ver: up to 32 printable characters"},
        {"name of 33", [](qix_options *o, qix_callbacks *) { o->app_name = "123456789012345678901234567890123"; },
         "app_name: 1..32 of a-z 0-9 . _ -; app_ver: up to 32 printable characters"},
        {"version with a blank", [](qix_options *o, qix_callbacks *) { o->app_ver = "1 2"; },
         "app_name: 1..32 of a-z 0-9 . _ -; app_ver: up to 32 printable characters"},
        {"node line in the overrides", [](qix_options *o, qix_callbacks *) { o->overrides = "node = 123"; },
         "config: \"node =\" lines are gone: the application makes its peers (qix_peer_create)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Options and callbacks are made anew for each case, so no change carries over. The
        // callbacks must outlive qix_create's use of them, as the options may hold a pointer to
        // them.
        qix_options o;
        qix_options_init(&o);
        o.conf_dir = dir.path().c_str();
        o.role = QIX_ROLE_DIRECT;
        qix_callbacks cb;
        qix_callbacks_init(&cb);
        c.change(&o, &cb);
        qix_engine *made = reinterpret_cast<qix_engine *>(1);
        EXPECT_EQ(qix_create(&o, &made, err, sizeof err), -1);
        EXPECT_EQ(made, nullptr);
        EXPECT_STREQ(err, c.message);
    }
}

TEST_F(Create, OptionsOf56BytesTakeDefaults)
{
    // The declared size decides which fields may be read, so a caller built with a shorter
    // structure works. At 56 bytes app_name and app_ver both take their defaults.
    opt.size = 56;
    opt.app_name = "not-read-past-56"; // beyond the declared size: the default stands
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_STREQ(engine->app_name, "libqix");
    EXPECT_STREQ(engine->app_ver, "0.1.3");
}

TEST_F(Create, ConfigurationFileAndOverrides)
{
    write("qix.conf", "udp_port = 0\nmodel = from-file\nlog_level = warn\n");
    // Blanks around key and value and the carriage return are trimmed, so the first line gives
    // exactly "from-options". A comment, a line without an equals sign and a line with an empty
    // key do not make creation fail.
    opt.overrides = "  model =  from-options \r\n# a comment\nnonsense line\n = empty key\n";
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_STREQ(qix_conf_get(&engine->conf, "model", ""), "from-options");
    // An override replaces only the keys it names, so the file's log_level stays in force and
    // reaches the engine's log as well.
    EXPECT_STREQ(qix_conf_get(&engine->conf, "log_level", ""), "warn");
    EXPECT_EQ(engine->log.level, QIX_LOG_WARN);

    write("qix.conf", "node = 123456789\n");
    // The overrides are cleared so that the refused line can only come from the file.
    opt.overrides = nullptr;
    EXPECT_EQ(create(QIX_ROLE_DIRECT), -1);
    EXPECT_STREQ(err, "config: \"node =\" lines are gone: the application makes its peers (qix_peer_create)");

    // 1100 characters exceed the limit of 1023. The value is refused, not cut short, and the
    // message names the file and the key.
    write("qix.conf", "model = " + std::string(1100, 'm') + "\n");
    EXPECT_EQ(create(QIX_ROLE_DIRECT), -1);
    EXPECT_EQ(std::string(err), dir.path() + "/qix.conf: the value of 'model' is too long (at most 1023 characters)");
}

TEST_F(Create, MissingFileIsAnErrorOutsideTheDirectRole)
{
    EXPECT_EQ(create(QIX_ROLE_LOCAL), -7);
    EXPECT_EQ(std::string(err), "cannot read " + dir.path() + "/qix.conf");
    // Even a file named explicitly may be absent in the direct role.
    opt.conf_file = "/nonexistent/dir/x.conf";
    EXPECT_EQ(create(QIX_ROLE_DIRECT), 0) << err; // the direct role runs without a file
}

TEST_F(Create, DataDirectoryOrder)
{
    std::string from_file = dir.path() + "/file-dir", from_over = dir.path() + "/over-dir";
    // The three sources are added one at a time and the earlier ones stay in place, so each step
    // shows the new one winning: the file, then the overrides, then qix_options.data_dir.
    write("qix.conf", "dir = file-dir\n");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(std::string(engine->data_dir), from_file); // relative to the file's directory
    // opt keeps only a pointer to this text, so the string has to live until create() returns.
    std::string over = "dir = " + from_over;
    opt.overrides = over.c_str();
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(std::string(engine->data_dir), from_over);
    // Neither "given" nor "deeper" exists yet. Creation has to make both levels before it can put
    // the identity file there.
    std::string given = dir.path() + "/given/deeper";
    opt.data_dir = given.c_str();
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_EQ(std::string(engine->data_dir), given);
    struct stat st;
    EXPECT_EQ(stat((given + "/identity").c_str(), &st), 0);
}

TEST_F(Create, DeviceCredential)
{
    uint8_t seed[32];
    qix_random(seed, sizeof seed);
    // The credential carries the device number and the seed, so both can be checked against the
    // engine: the number directly, the seed through the public key derived from it.
    std::string cred = make_cred(123456789, seed);
    write("qix.conf", platform_conf() + "cred = " + cred + "\npassword = default-pw\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_EQ(engine->number, 123456789u);
    EXPECT_TRUE(engine->has_cred);
    ASSERT_NE(engine->callee, nullptr);
    EXPECT_EQ(engine->node.cfg.number, 123456789u);
    EXPECT_STREQ(engine->node.cfg.model, "NAS");
    qix_identity want;
    qix_identity_from_seed(&want, seed);
    EXPECT_EQ(memcmp(want.dh_pk, engine->id.dh_pk, 32), 0);
    qix_identity_wipe(&want);
    struct stat st;
    EXPECT_NE(stat(dir.file("identity").c_str(), &st), 0); // the credential's seed is used

    // Lengths one below and one above 52 bytes, a changed bit early in the data, one in byte 48
    // (bit 48 * 8 + 5 = 389) and a wrong prefix all give the same message. The last case has a
    // good credential and fails only for its empty password.
    struct {
        const char *what;
        std::string cred, password;
        const char *message;
    } bad[] = {
        {"51 bytes", make_cred(123456789, seed, -1, 51), "pw", "config: bad 'cred' (a QIXD1 device credential)"},
        {"53 bytes", make_cred(123456789, seed, -1, 53), "pw", "config: bad 'cred' (a QIXD1 device credential)"},
        {"one bit", make_cred(123456789, seed, 3), "pw", "config: bad 'cred' (a QIXD1 device credential)"},
        {"check bit", make_cred(123456789, seed, 48 * 8 + 5), "pw", "config: bad 'cred' (a QIXD1 device credential)"},
        {"prefix", "QIXD2." + cred.substr(6), "pw", "config: bad 'cred' (a QIXD1 device credential)"},
        {"no password", cred, "", "config: 'password' (the device's default password) goes with 'cred'"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        // The whole file is rewritten for each case, so nothing of the accepted configuration
        // remains.
        write("qix.conf", platform_conf() + "cred = " + c.cred + "\npassword = " + c.password + "\n");
        EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
        EXPECT_STREQ(err, c.message);
    }
}

TEST_F(Create, NodeJsonGivesTheNumber)
{
    write("qix.conf", platform_conf());
    write("node.json", "{\"number\":\"123456789\",\"password\":\"ABCD-EFGH\"}\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_EQ(engine->number, 123456789u);
    EXPECT_STREQ(engine->password, "ABCD-EFGH");
    EXPECT_FALSE(engine->has_cred);
    EXPECT_NE(engine->callee, nullptr);
    EXPECT_STREQ(engine->node.cfg.model, "console");

    // Number and password count only together. Without the password the engine is still created,
    // but as no device: number 0 and no callee. A credential without a password, in contrast,
    // stops creation.
    write("node.json", "{\"number\":\"123456789\"}\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_EQ(engine->number, 0u);
    EXPECT_EQ(engine->callee, nullptr);
    // A command-line engine is never a device, whatever it knows.
    write("node.json", "{\"number\":\"123456789\",\"password\":\"ABCD-EFGH\"}\n");
    ASSERT_EQ(create(QIX_ROLE_LOCAL), 0) << err;
    EXPECT_EQ(engine->node.cfg.number, 0u);
    EXPECT_EQ(engine->node.cfg.no_portmap, 1);
}

namespace {

// The card that must not be chosen comes first, so taking the first address would fail the test.
// In 02 the bit 0x02 of the first byte marks a locally administered address; in b4 that bit is
// clear.
void host_two_macs(qix_host_info *h)
{
    memset(h, 0, sizeof *h);
    snprintf(h->macs[0], sizeof h->macs[0], "02:00:00:00:00:01");
    snprintf(h->macs[1], sizeof h->macs[1], "b4:00:00:00:00:02");
    h->mac_count = 2;
}

// No card addresses, so the machine id is all there is to derive a serial from.
void host_machine_id(qix_host_info *h)
{
    memset(h, 0, sizeof *h);
    snprintf(h->machine_id, sizeof h->machine_id, "0123456789abcdef");
}

void host_nothing(qix_host_info *h) { memset(h, 0, sizeof *h); }

// The hook is set without naming an engine, so it would outlast the test. The destructor clears it
// even when a failed ASSERT returns early.
struct HostReset {
    ~HostReset() { qix_engine_host_info_set(nullptr); }
};

} // namespace

TEST_F(Create, ModelCredentialSerialAndFingerprint)
{
    HostReset reset;
    uint8_t seed[32];
    qix_random(seed, sizeof seed);
    std::string base = platform_conf() + "model_cred = " + make_model_cred(seed) + "\n";

    qix_engine_host_info_set(host_two_macs);
    write("qix.conf", base);
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    ASSERT_NE(engine->model, nullptr);
    // The serial is "mac-" and the address without its colons: b4:00:00:00:00:02 becomes
    // mac-b40000000002.
    EXPECT_STREQ(engine->model->serial, "mac-b40000000002"); // the locally administered one loses
    ASSERT_EQ(engine->model->count, 1);
    EXPECT_STREQ(engine->model->labels[0], "mac");
    // The model's signing key must be the one derived from the credential's seed.
    qix_identity mid;
    qix_identity_from_seed(&mid, seed);
    EXPECT_EQ(memcmp(engine->model->sign_sk, mid.sign_sk, 64), 0);
    qix_identity_wipe(&mid);

    // hw_info "a||b": items v1 = a and v2 = b, and the fingerprint over both.
    write("qix.conf", base + "hw_info = a||b\nserial = SN-1\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_STREQ(engine->model->serial, "SN-1");
    ASSERT_EQ(engine->model->count, 2);
    EXPECT_STREQ(engine->model->labels[0], "v1");
    EXPECT_STREQ(engine->model->labels[1], "v2");
    // The expected fingerprint is built by hand. After the 9-byte text, each item adds a byte 2,
    // its two-byte label and the first 16 bytes of its own hash, so the final hash covers 9 + 2 *
    // (1 + 2 + 16) = 47 bytes.
    std::string fp_in = "qix-hw-v2";
    for (const char *item : {"v1\0a", "v2\0b"}) {
        uint8_t h[32];
        // An item is four bytes, label, zero byte and value, as in 'v' '1' 0 'a'. Its length is
        // passed explicitly because a string function would stop at the zero. The seed goes into
        // the hash, so the same hardware gives other values under another model.
        qix_kdf2(h, seed, 32, "qix hwfp v2", 11, item, 4);
        fp_in += (char)2;
        fp_in.append(item, 2);
        fp_in.append(reinterpret_cast<char *>(h), 16);
    }
    uint8_t fp[32];
    qix_kdf(fp, nullptr, 0, fp_in.data(), fp_in.size());
    EXPECT_EQ(memcmp(fp, engine->model->fp, 32), 0);

    qix_engine_host_info_set(host_machine_id);
    write("qix.conf", base);
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_EQ(strncmp(engine->model->serial, "mid-", 4), 0);
    // The prefix takes 4 of the 28 characters and leaves 24, more than the 16 of the machine id,
    // so the serial is not simply the id with a prefix.
    EXPECT_EQ(strlen(engine->model->serial), 28u);
    EXPECT_STREQ(engine->model->labels[0], "mid");

    // A container without card addresses or machine id: a clear refusal, no invented value.
    qix_engine_host_info_set(host_nothing);
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
    EXPECT_STREQ(err, "config: 'model_cred' needs the device's serial number ('serial' or 'serial_file'): "
                      "this host has neither a network card address nor a machine id");
    write("qix.conf", base + "serial = SN-2\n");
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
    EXPECT_STREQ(err, "config: 'model_cred' needs the device's serial number ('serial' or 'serial_file'): "
                      "this host has neither a network card address nor a machine id");
    // A hw_info of separators alone yields no items, which is refused with a message of its own.
    write("qix.conf", base + "serial = SN-2\nhw_info = ||\n");
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
    EXPECT_STREQ(err, "config: no hardware to tell this device by: give 'hw_info'");
    // Only the first line of the file counts, and its carriage return is dropped. hw_info is given
    // because the host still reports no hardware.
    write("serial.txt", "SN-FROM-FILE\r\nsecond line\n");
    write("qix.conf", base + "serial_file = " + dir.file("serial.txt") + "\nhw_info = x\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    EXPECT_STREQ(engine->model->serial, "SN-FROM-FILE");
}

TEST_F(Create, BadModelCredentials)
{
    uint8_t seed[32];
    qix_random(seed, sizeof seed);
    std::string good = make_model_cred(seed);
    std::string flipped = good;
    // The replacement always differs from the character it replaces. Position 40 lies well past
    // the six characters of the prefix, so the damage is in the encoded data.
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    for (const std::string &bad : {make_model_cred(seed, 2, 6), make_model_cred(seed, 6, 3), flipped,
                                   std::string("QIXV2.AAAA"), "QIXV1." + good.substr(6)}) {
        // Serial and hardware are given, so the credential is the only thing left to refuse.
        write("qix.conf", platform_conf() + "model_cred = " + bad + "\nserial = s\nhw_info = x\n");
        EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
        EXPECT_STREQ(err, "config: bad 'model_cred' (an QIXV2 model credential from qix-vendor model)");
    }
}

TEST_F(Create, EveryFailureUndoesAndWritesOneMessage)
{
    qixtest::LogCapture logs;
    write("qix.conf", platform_conf() + "direct = 127.0.0.1:0\n"); // no key for the listener
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
    EXPECT_STREQ(err, "direct connections need a key: --psk-file FILE (direct_psk_file in qix.conf)");
    write("qix.conf", "root = bad\n");
    EXPECT_EQ(create(QIX_ROLE_DAEMON), -7);
    EXPECT_STREQ(err, "config: root keys and a server list are needed");
    // A port taken by another socket: the listener fails after the node and modules were made,
    // and everything is undone (the sanitizer sees any leak or stale watch).
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at 0, so the system picks a free one, and getsockname then tells which. No
    // fixed port can collide with another program.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen);
    std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The key is valid here, so creation gets past the missing-key refusal and fails only when it
    // tries to listen.
    write("qix.conf", "direct = " + where + "\ndirect_psk = " + random_key_b64() + "\n");
    EXPECT_EQ(create(QIX_ROLE_DIRECT), -7);
    EXPECT_EQ(std::string(err), "cannot listen for direct connections on " + where);
    close(fd);
    // The same configuration works once the port is free, which shows that the taken port was the
    // only cause.
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_NE(engine->direct, nullptr);
}

// The file, then the settings saved at run time, then the application's overrides.
TEST_F(Create, SavedSettingsSitBetweenFileAndOverrides)
{
    // Each key tests a different depth: model is set in all three places, punch_lead_ms in the
    // file and the saved settings, max_calls in the file alone.
    write("qix.conf", "model = file\npunch_lead_ms = 10\nmax_calls = 1\n");
    write("local.json", R"({"settings": {"model": "saved", "punch_lead_ms": "20"}, "devices": {}})");
    opt.overrides = "model = option\n";
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_STREQ(qix_conf_get(&engine->conf, "model", ""), "option");
    EXPECT_STREQ(qix_conf_get(&engine->conf, "punch_lead_ms", ""), "20");
    EXPECT_STREQ(qix_conf_get(&engine->conf, "max_calls", ""), "1");
    // The flag leaves out the saved layer only, so punch_lead_ms falls back from 20 to the file's
    // 10.
    opt.flags = QIX_OPT_NO_SAVED_SETTINGS;
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    EXPECT_STREQ(qix_conf_get(&engine->conf, "punch_lead_ms", ""), "10");
}

TEST_F(Create, UnreadableStateFileStopsCreation)
{
    // The JSON breaks off in the middle. Creation stops instead of starting with empty state,
    // which could later overwrite what the user still has.
    write("local.json", "{\"devices\": ");
    EXPECT_EQ(create(QIX_ROLE_DIRECT), -7);
    EXPECT_EQ(std::string(err), dir.file("local.json") + ": not readable as qix's JSON (move it away to start afresh)");
    ASSERT_EQ(remove(dir.file("local.json").c_str()), 0);
    // A directory under the file's name cannot be read as a file even by root, whom permission
    // bits would not stop. The file has to be removed first, since mkdir fails on an existing
    // name.
    ASSERT_EQ(mkdir(dir.file("local.json").c_str(), 0700), 0);
    EXPECT_EQ(create(QIX_ROLE_DIRECT), -7);
    EXPECT_EQ(std::string(err), "cannot read " + dir.file("local.json") + " (check its permissions; it is kept as it is)");
}

} // namespace create_test
