// The engine's built-in commands and run-time settings, run through qix_command: each argument
// vector against the text it writes and its exit status.
#include "../engine/engine_fixture.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/cmd/cmd.h"
#include "engine/peers/peers.h"
#include "platform/log.h"

using namespace enginetest;

namespace commands_test {

namespace {

using Result = CmdResult;

// Adds what the command tests share: one call that runs an argument vector to its answer, the path
// of the saved settings, and the log level to put back. Its members are public because run_table,
// a free function, calls run through a pointer.
class Commands : public EngineFixture {
  public:
    void TearDown() override
    {
        // qix_log_set_level takes no engine, so a level that a test sets would outlive its engine
        // and change what the next test logs and what "get" prints for log_level.
        qix_log_set_level(level_before);
        EngineFixture::TearDown();
    }

    // The answer is written through &r, a local, so this suits commands that call cmd_done before
    // qix_command returns. One that answers later needs a Result of its own that lives on, as
    // PendingModuleCommandKeepsItsWords has. The 0 checked here means that the command was run,
    // not that it succeeded: an unknown word also gives 0 here and reports status 2 in the Result.
    Result run(std::vector<const char *> words)
    {
        Result r;
        EXPECT_EQ(qix_command(engine, (int)words.size(), words.data(), cmd_done, &r), 0);
        return r;
    }

    std::string local_json() { return dir.file("local.json"); }

    // Read when the fixture object is built, so before the test body can create an engine or set a
    // level.
    int level_before = qix_log_get_level();
};

// One row: the words, the exact text and the exit status. In the tables below 0 is done, 1 is a
// refusal because of the state or the place, 2 is a wrong use or a bad value, and 3 is a change in
// force that could not be written to disk.
struct Case {
    std::vector<const char *> argv;
    std::string out;
    int code;
};

// The rows run in order on one engine, so a row sees what the rows before it changed: a "get"
// after a "set" checks that the value arrived. Moving a row can therefore change its expected
// text.
void run_table(Commands *t, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        std::string line;
        for (const char *w : c.argv)
            line += std::string(w) + " ";
        // A mismatch is reported from the same two lines for each row; the joined words in the
        // trace tell which row it was.
        SCOPED_TRACE(line);
        Result r = t->run(c.argv);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
    }
}

} // namespace

// A direct engine has no number, so the device commands answer with status 1 and one shared
// sentence, while a word that is no command gives 2. The rows after "stop" are still answered, so
// the command does not end the engine within the call.
TEST_F(Commands, IdStopAndUnknownWords)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    char id[64];
    // The fingerprint is padded to 16 hex digits and taken from this engine's own public key, so
    // the test depends on no fixed identity.
    snprintf(id, sizeof id, "client_id: %016llx\n", (unsigned long long)qix_fp(engine->id.dh_pk));
    const char *no_number = "this identity has no number yet (enrolment, or a device credential)\n";
    run_table(this, {
                        {{"id"}, id, 0},
                        {{"stop"}, "stopping\n", 0},
                        {{"frob", "x"}, "unknown command frob\n", 2},
                        {{"show"}, no_number, 1},
                        {{"passwd", "new-password"}, no_number, 1},
                        {{"unpair", "all"}, no_number, 1},
                        {{"owner-reset"}, no_number, 1},
                        {{"netcheck"}, "", 0},
                    });
}

TEST_F(Commands, GetShowsDefaultsAndHidesSecrets)
{
    // Both secrets are given real values, so that "(hidden)" below covers a value that is there
    // and not an unset key.
    write("qix.conf", "password = s3cret-pass\ndirect_psk = abc\n");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    char lead[32], socks[32];
    // These two defaults are read from the running node, so the expected text follows the node if
    // its defaults change; the other values in the list are pinned here.
    snprintf(lead, sizeof lead, "%d\n", (int)engine->node.punch_lead_ms);
    snprintf(socks, sizeof socks, "%d\n", (int)engine->node.sock_budget);
    // The whole text is compared, so an extra line fails the test too. That is how the plain "get"
    // is held to leaving out password and direct_psk, which the file sets. A known key without a
    // value, such as hosted_ip_rate, prints an empty line with status 0, while an unknown key
    // gives 2.
    std::string all = std::string("log_level      = ") + qix_log_level_name(qix_log_get_level()) +
                      "\nmax_calls      = 32\npunch_lead_ms  = " + lead +
                      "punch_sockets  = " + socks +
                      "hosted_trust   = 1\nconnect_mode   = p2p\npeer_idle      = 0\n"
                      "keep_awake     = busy\n";
    run_table(this, {
                        {{"get"}, all, 0},
                        {{"get", "max_calls"}, "32\n", 0},
                        {{"get", "password"}, "(hidden)\n", 0},
                        {{"get", "direct_psk"}, "(hidden)\n", 0},
                        {{"get", "hosted_ip_rate"}, "\n", 0},
                        {{"get", "no_such_key"}, "no_such_key: not a configuration key\n", 2},
                        {{"get", "keep_awake"}, "busy\n", 0},
                    });
}

// Each row is refused with status 2, before the engine asks whether the key is of use here: on
// this direct engine a good max_calls would be refused with 1 instead. The numbers sit just past
// the limits, such as 4097 against 4096 and -2 against -1; the 20-digit one checks that an
// overflowing number is refused, not wrapped into range.
TEST_F(Commands, SetRefusalsLeaveTheConfigurationAlone)
{
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    std::string before = run({"get"}).out;
    run_table(this, {
        {{"set"}, "set KEY VALUE [--no-save]\n", 2},
        {{"set", "max_calls"}, "set KEY VALUE [--no-save]\n", 2},
        {{"set", "max_calls", "5", "junk"}, "set KEY VALUE [--no-save]\n", 2},
        {{"set", "max_calls", "5", "--no-save", "x"}, "set KEY VALUE [--no-save]\n", 2},
        {{"set", "max_calls", "4097", "--no-save"}, "max_calls: a number from 0 to 4096\n", 2},
        {{"set", "max_calls", "", "--no-save"}, "max_calls: a number from 0 to 4096\n", 2},
        {{"set", "max_calls", "10x", "--no-save"}, "max_calls: a number from 0 to 4096\n", 2},
        {{"set", "max_calls", "99999999999999999999", "--no-save"},
         "max_calls: a number from 0 to 4096\n", 2},
        {{"set", "punch_lead_ms", "-2", "--no-save"}, "punch_lead_ms: a number from -1 to 5000\n", 2},
        {{"set", "hosted_trust", "2", "--no-save"}, "hosted_trust: a number from 0 to 1\n", 2},
        {{"set", "log_level", "loud", "--no-save"}, "log_level: error, warn, info, debug or trace\n", 2},
        {{"set", "connect_mode", "fast", "--no-save"},
         "connect_mode: p2p (direct paths first) or secure (relays only)\n", 2},
        {{"set", "keep_awake", "never", "--no-save"},
         "keep_awake: busy (while others are connected), ac (on mains power), always or off\n", 2},
        {{"set", "node", "123456789", "--no-save"}, "node: cannot be set this way (peers: qix_peer_create)\n", 2},
        {{"set", "resource", "web 127.0.0.1:80", "--no-save"},
         "resource: cannot be set this way (resources: resource add)\n", 2},
        {{"set", "cred", "QIXD1.x", "--no-save"}, "cred: cannot be set this way\n", 2},
        {{"set", "dir", "/tmp", "--no-save"}, "dir: only in qix.conf (it says where local.json is)\n", 2},
        {{"set", "state", "/tmp", "--no-save"}, "state: only in qix.conf (it says where local.json is)\n", 2},
        {{"set", "frobnicate", "1", "--no-save"}, "frobnicate: not a configuration key\n", 2},
        {{"set", "keep_awake", "a#b", "--no-save"},
         "keep_awake: the value must be one line without '#' (and under 1000 bytes)\n", 2},
        {{"set", "keep_awake", "a\nb", "--no-save"},
         "keep_awake: the value must be one line without '#' (and under 1000 bytes)\n", 2},
    });
    // The full listing is compared with the one from before the table, so a row that was refused
    // but still changed a listed value is caught.
    EXPECT_EQ(run({"get"}).out, before);
    // The listing does not show resources, so the refused one is looked for in the configuration
    // itself.
    EXPECT_EQ(qix_conf_get_n(&engine->conf, "resource", 0), nullptr);
}

// One rule per key's value: for every known key and a set of good and bad values, the check of
// a qix.conf line at start warns exactly when "set" refuses the value, and when the command
// line's own check (before it starts qix to ask) refuses it.
TEST_F(Commands, TheFileAndSetGiveOneVerdictForEveryKey)
{
    std::string psk = random_key_b64() + "\n";
    // The daemon has a key for direct links from the start, so the verdict on a listening address
    // need not hang on a missing key.
    ASSERT_EQ(qix_file_write(dir.file("psk").c_str(), psk.data(), psk.size(), 0600), 0);
    write("qix.conf", platform_conf() + "direct_psk_file = " + dir.file("psk") + "\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    std::string key = random_key_b64();
    // Each key is tried with each value, and a value need not suit the key, since the test asks
    // for agreement and not for acceptance. Some sit on an edge: 65536 is one past the highest
    // udp_port, 4097 one past the highest max_calls, and key.substr(1) is a key one character
    // short. One, two and three keys joined by commas try the keys that take a list.
    const std::vector<std::string> values = {
        "",    "0",     "1",      "2",     "-1",         "65536",       "4097",
        "abc", "10x",   "p2p",    "secure", "debug",     "always",      "x",
        key,   key + "," + key,   key + "," + key + "," + key,          key.substr(1),
        "127.0.0.1:9850",         "[::1]:70000",         "/tmp/qix-some-file",
    };
    // Keys that set never takes, whatever their value: what they mean is decided elsewhere.
    const std::vector<std::string> never = {"node", "resource", "cred", "dir", "state", "control",
                                            "control_token", "log", "pidfile", "web_dir"};
    int compared = 0;
    // A null from qix_conf_known_key ends the loop, so a key added to that table is tested here
    // without a change to this code.
    for (int i = 0; const char *k = qix_conf_known_key(i); i++) {
        bool never_set = std::find(never.begin(), never.end(), k) != never.end();
        // A model credential is read by the identity at start (a bad one fails it): "set"
        // refuses one that does not read (ConfRoom, a qix test).
        if (std::string(k) == "model_cred")
            continue;
        for (const std::string &v : values) {
            SCOPED_TRACE(std::string(k) + " = " + v);
            write("one.conf", std::string(k) + " = " + v + "\n");
            qix_out warned{};
            // The call gives 0 even when a line is bad; its verdict is whether it wrote a warning,
            // so the length of the text is what counts.
            ASSERT_EQ(qix_conf_check_file(dir.file("one.conf").c_str(), nullptr, nullptr, &warned), 0);
            bool file_takes = warned.len == 0;
            qix_out_free(&warned);
            // There is no --no-save here on purpose: a key read at start would then be refused
            // with status 1 for not being saved, even with a good value, and the comparison would
            // fail.
            Result r = run({"set", k, v.c_str()});
            // Status 3 counts as taken: the value passed the check and is in force, and just the
            // write failed.
            bool set_takes = r.code == 0 || r.code == 3;
            qix_out pre{};
            const char *words[] = {"set", k, v.c_str()};
            // This check gets no engine, so it must reach the same verdict from the words alone.
            bool pre_takes = qix_cmd_settings_check(3, words, &pre) == 0;
            qix_out_free(&pre);
            // For these keys the file may well accept the value, so there is no agreement to ask
            // for; both ways of setting must refuse.
            if (never_set) {
                EXPECT_FALSE(set_takes) << r.out;
                EXPECT_FALSE(pre_takes);
                continue;
            }
            EXPECT_EQ(set_takes, file_takes) << r.out;
            EXPECT_EQ(pre_takes, file_takes);
            compared++;
        }
    }
    // Guards against a loop that compared little or nothing and so passed. With 21 values the
    // count must exceed 630, which takes at least 31 keys.
    EXPECT_GT(compared, 30 * (int)values.size());
}

// Whether a setting's value is shown is one decision, held to on every path: the warnings of
// the checks of qix.conf and of local.json at start (in the log and in the status), "get" and
// the API's get, and the answer of "set" and its line in the log. For every known key, with
// values of its own: a secret's value appears on none of them, another key's wherever that path
// repeats values.
TEST_F(Commands, EveryPathHidesTheSecretsAndOnlyThem)
{
    std::vector<std::string> log;
    qix_callbacks cb;
    qix_callbacks_init(&cb);
    cb.user = &log;
    // The library takes a plain function pointer, so the lambda cannot capture the vector and gets
    // it through user instead.
    cb.log = [](void *user, int, const char *line) {
        static_cast<std::vector<std::string> *>(user)->push_back(line);
    };
    opt.callbacks = &cb;
    auto text_of = [&log] {
        std::string all;
        for (const std::string &l : log)
            all += l + "\n";
        return all;
    };
    // A key for a direct listener, whose address is among the keys.
    std::string psk = random_key_b64() + "\n";
    ASSERT_EQ(qix_file_write(dir.file("psk").c_str(), psk.data(), psk.size(), 0600), 0);
    const std::string psk_line = "direct_psk_file = " + dir.file("psk") + "\n";
    int secrets = 0, shown = 0;
    for (int i = 0; const char *k = qix_conf_known_key(i); i++) {
        std::string key = k;
        bool secret = qix_conf_secret(k);
        secrets += secret;
        SCOPED_TRACE(key + (secret ? " (secret)" : ""));

        // 1. At start: a value that the key's rule refuses, in the file and in the settings.
        std::string in_file = "FileValue-" + key, in_settings = "SavedValue-" + key;
        char why[200];
        // Just a refused value is warned about, so a key that takes free text skips this part and
        // is not counted in shown.
        if (qix_conf_value_why(k, in_file.c_str(), why, sizeof why) != 0) {
            write("qix.conf", psk_line + key + " = " + in_file + "\n");
            write("local.json", "{\"settings\": {\"" + key + "\": \"" + in_settings + "\"}}");
            log.clear();
            // An address that cannot be listened on ends the start, after its warnings.
            bool made = create(QIX_ROLE_DIRECT) == 0;
            EXPECT_TRUE(made || key == "direct") << err;
            // The log is checked in each case, the status just when an engine was made to answer
            // it.
            std::vector<std::string> places = {text_of()};
            if (made)
                places.push_back(run({"status"}).out);
            for (const std::string &where : places) {
                EXPECT_NE(where.find("qix.conf:2: " + key), std::string::npos) << where;
                EXPECT_NE(where.find("local.json: setting " + key), std::string::npos) << where;
                // Both sides are truth values: the text must be found for an ordinary key and must
                // not be found for a secret one. A warning that stopped repeating ordinary values
                // would fail as well.
                EXPECT_EQ(where.find(in_file) != std::string::npos, !secret) << where;
                EXPECT_EQ(where.find(in_settings) != std::string::npos, !secret) << where;
            }
            shown += !secret;
        }

        // 2. get, of a value in the configuration in use.
        write("qix.conf", "");
        write("local.json", "{}");
        // A fresh engine on emptied files, so nothing of the refused values from the first part is
        // left to be found.
        ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
        std::string in_use = "InUse-" + key;
        // Put straight into the configuration, past the checks of "set", so that a key of any kind
        // can hold a text that is easy to recognise.
        ASSERT_EQ(qix_conf_set(&engine->conf, k, in_use.c_str()), 0);
        Result got = run({"get", k});
        char api[200] = "";
        EXPECT_EQ(qix_config_get(engine, k, api, sizeof api), 0);
        // The API's text has no line end and the command's has, so one is added before both are
        // held to the same rule.
        for (const std::string &answer : {got.out, std::string(api) + "\n"}) {
            EXPECT_EQ(answer == "(hidden)\n", secret) << answer;
            // For an ordinary key the text need not come back as it was put in, because "get" can
            // show the value in force: max_calls, for one, prints a number.
            EXPECT_TRUE(!secret || answer.find(in_use) == std::string::npos) << answer;
        }

        // 3. set: the first value of these that it takes, its answer and its log line.
        const std::vector<std::string> values = {"Set-" + key, random_key_b64(), "1",
                                                 "127.0.0.1:9850", "debug", "p2p", "busy"};
        // Set again in each round, because the round for log_level may itself have changed the
        // level, and the line that "set" logs is needed below.
        qix_log_set_level(2);
        for (const std::string &v : values) {
            log.clear();
            Result r = run({"set", k, v.c_str()});
            std::string logged = text_of();
            // Checked before the status is looked at, so that a refusal is also held to not
            // repeating a secret.
            EXPECT_TRUE(!secret || r.out.find(v) == std::string::npos) << r.out;
            EXPECT_TRUE(!secret || logged.find(v) == std::string::npos) << logged;
            if (r.code != 0 && r.code != 3)
                continue;
            std::string echo = key + " = " + (secret ? "(hidden)" : v);
            // A starts-with test: the answer may go on, for example with "(takes effect after a
            // restart)".
            EXPECT_EQ(r.out.rfind(echo, 0), 0u) << r.out;
            EXPECT_NE(logged.find(echo), std::string::npos) << logged;
            break;
        }
    }
    // An exact count, so a key that becomes secret or stops being so must be met by a change here.
    // The bound on shown keeps the first part from being skipped for nearly every key.
    EXPECT_EQ(secrets, 4);
    EXPECT_GT(shown, 10);
}

// A setting that would never take effect on this qix is refused, saying why, and changes
// nothing: a key only a node with a platform reads on a qix of direct links only, a key that
// the command line of this qix gives, and a key read only at a start that is not to be saved.
TEST_F(Commands, SettingsThatWouldNeverTakeEffectAreRefused)
{
    std::string key = random_key_b64();
    write("qix.conf", "");
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    const char *no_platform = ": not used here: this qix runs without the platform (direct links only)\n";
    // The values are good ones, so the status is 1 and not 2. The last three rows show the limits
    // of the rule: udp_port is refused with --no-save but taken when saved, and peer_idle is taken
    // because a direct qix uses it too.
    run_table(this, {
        {{"set", "max_calls", "5"}, std::string("max_calls") + no_platform, 1},
        {{"set", "punch_lead_ms", "100", "--no-save"}, std::string("punch_lead_ms") + no_platform, 1},
        {{"set", "punch_sockets", "8"}, std::string("punch_sockets") + no_platform, 1},
        {{"set", "connect_mode", "secure"}, std::string("connect_mode") + no_platform, 1},
        {{"set", "root", key.c_str()}, std::string("root") + no_platform, 1},
        {{"set", "portmap", "0"}, std::string("portmap") + no_platform, 1},
        {{"set", "udp_port", "4000", "--no-save"},
         "udp_port: read only when qix starts, and a setting not saved is gone by then: not "
         "changed (set it without --no-save)\n", 1},
        {{"set", "udp_port", "4000"}, "udp_port = 4000 (takes effect after a restart)\n", 0},
        {{"set", "peer_idle", "60", "--no-save"}, "peer_idle = 60 (not saved)\n", 0},
    });
    // A refusal must leave no trace in any of the places a setting can reach: the settings to be
    // saved, the node's configuration and the configuration in use.
    EXPECT_EQ(qix_conf_get(&engine->local.settings, "max_calls", nullptr), nullptr);
    EXPECT_EQ(qix_conf_get(&engine->local.settings, "root", nullptr), nullptr);
    EXPECT_EQ(engine->node_cfg.secure, 0);
    EXPECT_EQ(qix_conf_get(&engine->conf, "punch_lead_ms", nullptr), nullptr);

    // What the command line gives (here the application's overrides) holds over any setting.
    std::string psk = key + "\n";
    ASSERT_EQ(qix_file_write(dir.file("psk").c_str(), psk.data(), psk.size(), 0600), 0);
    std::string over = "direct = 127.0.0.1:0\ndirect_psk_file = " + dir.file("psk") +
                       "\nkeep_awake = off\n";
    // The overrides must be set before create, since they are taken up at the engine's start.
    opt.overrides = over.c_str();
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    const char *given = ": given by the command line that started this qix, which holds over any "
                        "setting: not changed\n";
    // The rule holds with and without --no-save, and even for direct_psk_file given the very value
    // it already has. The "get" at the end shows that the override is still the value in force.
    run_table(this, {
        {{"get", "keep_awake"}, "off\n", 0},
        {{"set", "keep_awake", "always"}, std::string("keep_awake") + given, 1},
        {{"set", "keep_awake", "always", "--no-save"}, std::string("keep_awake") + given, 1},
        {{"set", "direct", "127.0.0.1:9850"}, std::string("direct") + given, 1},
        {{"set", "direct_psk_file", dir.file("psk").c_str()}, std::string("direct_psk_file") + given, 1},
        {{"get", "keep_awake"}, "off\n", 0},
    });
    EXPECT_EQ(qix_conf_get(&engine->local.settings, "keep_awake", nullptr), nullptr);
    EXPECT_EQ(qix_conf_get(&engine->local.settings, "direct", nullptr), nullptr);
}

// With a platform configured, the keys that a direct engine refuses are taken. The answer repeats
// the text as typed, while "get" prints the number read from it: " +250" is echoed with its space
// and sign, then shown as 250. udp_port reads back as 4000 at once although it waits for a
// restart, because "get" shows the configuration.
TEST_F(Commands, SetTakesEffect)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    run_table(this, {
        {{"set", "max_calls", "7", "--no-save"}, "max_calls = 7 (not saved)\n", 0},
        {{"get", "max_calls"}, "7\n", 0},
        {{"set", "punch_lead_ms", "-1", "--no-save"}, "punch_lead_ms = -1 (not saved)\n", 0},
        {{"set", "punch_lead_ms", " +250", "--no-save"}, "punch_lead_ms =  +250 (not saved)\n", 0},
        {{"get", "punch_lead_ms"}, "250\n", 0},
        {{"set", "connect_mode", "secure", "--no-save"}, "connect_mode = secure (not saved)\n", 0},
        {{"get", "connect_mode"}, "secure\n", 0},
        {{"set", "log_level", "debug", "--no-save"}, "log_level = debug (not saved)\n", 0},
        {{"get", "log_level"}, "debug\n", 0},
        {{"set", "peer_idle", "60", "--no-save"}, "peer_idle = 60 (not saved)\n", 0},
        {{"get", "peer_idle"}, "60\n", 0},
        {{"set", "hosted_ip_rate", "5", "--no-save"}, "hosted_ip_rate = 5 (not saved)\n", 0},
        {{"get", "hosted_ip_rate"}, "5\n", 0},
        {{"set", "udp_port", "65536", "--no-save"}, "udp_port: a number from 0 to 65535\n", 2},
        {{"set", "udp_port", "4000"}, "udp_port = 4000 (takes effect after a restart)\n", 0},
        {{"get", "udp_port"}, "4000\n", 0},
    });
    // Now the live engine is checked, not the configuration: a value that was stored but never
    // handed on would pass the table and fail here. The idle time is set in seconds and kept in
    // milliseconds, so 60 becomes 60000.
    EXPECT_EQ(engine->node.punch_lead_ms, 250);
    EXPECT_EQ(engine->node_cfg.secure, 1);
    // The peer table's idle time and public-port limits change with them.
    EXPECT_EQ(qix_peers_idle(engine->peers), 60000);
    EXPECT_EQ(engine->peers->pub_rate_per_addr, 5);
}

TEST_F(Commands, SavedSettingsGoToLocalJson)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    // Two keys are saved, one in force at once and one after a restart; the third row must not
    // reach the disk.
    run_table(this, {
        {{"set", "max_calls", "9"}, "max_calls = 9\n", 0},
        {{"set", "udp_port", "4001"}, "udp_port = 4001 (takes effect after a restart)\n", 0},
        {{"set", "password", "other-secret", "--no-save"},
         "password: read only when qix starts, and a setting not saved is gone by then: not changed "
         "(set it without --no-save)\n", 1},
    });
    std::ifstream f(local_json());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Values are written as JSON strings, numbers too, hence the quotes around 9 and 4001.
    EXPECT_NE(text.find("\"max_calls\": \"9\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"udp_port\": \"4001\""), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    // A new engine on the directory starts with the saved values.
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    run_table(this, {{{"get", "max_calls"}, "9\n", 0}, {{"get", "udp_port"}, "4001\n", 0}});
}

// When local.json cannot be written the change is still in force, and the answer says so with
// status 3.
TEST_F(Commands, SavedSettingThatCannotBeWritten)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    std::string bad = dir.file("no-such-dir/local.json");
    // The path is changed after create, so the start goes normally and just the later writes fail,
    // the directory being absent.
    snprintf(engine->local.path, sizeof engine->local.path, "%s", bad.c_str());
    run_table(this, {
        {{"set", "max_calls", "9"}, "max_calls = 9: in effect now, but cannot write " + bad + " yet\n", 3},
        {{"get", "max_calls"}, "9\n", 0},
        {{"set", "udp_port", "4001"},
         "udp_port = 4001 (takes effect after a restart), but cannot write " + bad + " yet\n", 3},
        {{"set", "password", "other-secret"},
         "password = (hidden) (takes effect after a restart), but cannot write " + bad + " yet\n", 3},
    });
    // Though shown as hidden and not written, the new password is in the configuration in use.
    EXPECT_STREQ(qix_conf_get(&engine->conf, "password", ""), "other-secret");
    EXPECT_TRUE(engine->local.write_failed);
}

TEST_F(Commands, SettingsKeptByTheApplication)
{
    // With this flag a plain "set" is refused instead of being quietly kept for one run, and
    // max_calls is still 32 afterwards; with --no-save the same change is taken.
    opt.flags = QIX_OPT_NO_SAVED_SETTINGS;
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    run_table(this, {
        {{"set", "max_calls", "3"},
         "max_calls: settings are not saved here (the application keeps them): set ... --no-save\n", 1},
        {{"get", "max_calls"}, "32\n", 0},
        {{"set", "max_calls", "3", "--no-save"}, "max_calls = 3 (not saved)\n", 0},
    });
}

TEST_F(Commands, LogPrintsTheLastLines)
{
    write("qix.conf", platform_conf());
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    qix_log_set_level(2);
    // Each "set" logs one line, which gives the log a known end: max_calls 1, 2, 3, 4.
    for (const char *v : {"1", "2", "3", "4"})
        ASSERT_EQ(run({"set", "max_calls", v, "--no-save"}).code, 0);
    // Counts ended lines: text after the last line end is dropped, so output that lacks its final
    // line end comes out one line short.
    auto lines = [](const std::string &s) {
        std::vector<std::string> v;
        size_t p = 0, nl;
        while ((nl = s.find('\n', p)) != std::string::npos) {
            v.push_back(s.substr(p, nl - p));
            p = nl + 1;
        }
        return v;
    };
    Result two = run({"log", "-n", "2"});
    EXPECT_EQ(two.code, 0);
    std::vector<std::string> l = lines(two.out);
    ASSERT_EQ(l.size(), 2u) << two.out;
    // The two newest lines come oldest first: 3, then 4.
    EXPECT_NE(l[0].find("max_calls = 3"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("max_calls = 4"), std::string::npos) << l[1];
    EXPECT_EQ(lines(run({"log", "-n", "1"}).out).size(), 1u);
    EXPECT_EQ(run({"log", "-n", "0"}).out, "");
    Result negative = run({"log", "-n", "-3"}); // a usage error, not an empty log
    EXPECT_EQ(negative.code, 2);
    EXPECT_EQ(negative.out, "log [-n LINES]: LINES is 0 or more\n");
    Result all = run({"log"});
    // At least the four lines logged above, and at most 50 when no count is given.
    EXPECT_GE(lines(all.out).size(), 4u);
    EXPECT_LE(lines(all.out).size(), 50u);
    // The longer output must end with exactly the earlier two lines, which also shows that running
    // "log" adds no line to the log.
    EXPECT_EQ(all.out.substr(all.out.size() - two.out.size()), two.out);
}

TEST_F(Commands, DevicePairingCommands)
{
    uint8_t seed[32];
    qix_random(seed, sizeof seed);
    write("qix.conf", platform_conf() + "cred = " + make_cred(123456789, seed) + "\npassword = default-pw\n");
    ASSERT_EQ(create(QIX_ROLE_DAEMON), 0) << err;
    char id[96];
    snprintf(id, sizeof id, "client_id: %016llx\nnumber:    123456789 (device credential)\n",
             (unsigned long long)qix_fp(engine->id.dh_pk));
    // "passwd short" has five characters and gives 1, while leaving the word out gives 2. With
    // nobody paired, removing entry 1 fails but "unpair all" succeeds, as the list is then as
    // asked.
    run_table(this, {
        {{"id"}, id, 0},
        {{"passwd"}, "passwd NEW | --reset [--clear]\n", 2},
        {{"passwd", "short"}, "the password needs at least 8 characters\n", 1},
        {{"passwd", "a-new-password"}, "password changed\n", 0},
        {{"unpair"}, "unpair N | all\n", 2},
        {{"unpair", "1"}, "no such entry\n", 1},
        {{"unpair", "all"}, "removed\n", 0},
        {{"owner-reset"}, "owner forgotten; the platform is told at the next login\n", 0},
        {{"set", "hosted_trust", "0", "--no-save"}, "hosted_trust = 0 (not saved)\n", 0},
        {{"get", "hosted_trust"}, "0\n", 0},
    });
    // Run after the table, so it shows the password set there, marked as changed from the default
    // in qix.conf, and the number in groups of three.
    Result show = run({"show"});
    EXPECT_EQ(show.code, 0);
    EXPECT_NE(show.out.find("number:           123 456 789\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("current password: a-new-password (changed)\n"), std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("paired callers:   0\n"), std::string::npos) << show.out;
}

namespace {

// A module command that answers later, holding on to the words it was given.
struct Later {
    // Holds the pointers and not copies of the words, so that the test can see whether they stay
    // valid after qix_command returns.
    const char *const *argv = nullptr;
    qix_cmd_done done = nullptr;
    void *user = nullptr;
} g_later;

int later_cmd(qix_engine *, int, const char *const *argv, qix_cmd_done done, void *user, qix_out *)
{
    // Returning -1 with done kept aside means that the answer comes later; nothing is reported
    // until the test calls done itself.
    g_later = {argv, done, user};
    return -1;
}

} // namespace

TEST_F(Commands, PendingModuleCommandKeepsItsWords)
{
    // Static because the test never takes the module back, so the module and its list must outlive
    // the test body. The pair of nulls ends the list.
    static const qix_module_cmd cmds[] = {{"later", later_cmd}, {nullptr, nullptr}};
    static qix_module mod = {};
    mod.name = "later";
    mod.cmds = cmds;
    // Registered before create, so that the engine knows the command when it starts.
    ASSERT_EQ(qix_register_module(&mod), 0);
    ASSERT_EQ(create(QIX_ROLE_DIRECT), 0) << err;
    std::string arg = "secret-word";
    const char *words[] = {"later", arg.c_str()};
    Result r;
    ASSERT_EQ(qix_command(engine, 2, words, cmd_done, &r), 0);
    EXPECT_EQ(r.code, -100); // not answered yet
    ASSERT_NE(g_later.argv, nullptr);
    EXPECT_STREQ(g_later.argv[1], "secret-word"); // still the command's own copy
    EXPECT_NE(g_later.argv[1], arg.c_str());
    // The answer text is the command's own copy of the word, so that copy must not be released
    // until done has passed the text on.
    g_later.done(g_later.user, 0, g_later.argv[1]);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "secret-word");
}

} // namespace commands_test
