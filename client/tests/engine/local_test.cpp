// local.json: the exact text written, round trips, what the reader refuses, the largest file
// the writer can produce read back, and the conversion of the old state files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "engine/core/local.h"
#include "logcapture.h"
#include "testutil.h"

namespace local_test {

namespace {

// Checks the store behind local.json against real files in a temporary directory. The tests fill a
// store or write a file by hand, load or save it, and compare the bytes on disk, the fields in
// memory and the error text. Most of them free the store and load again, since a rule about the
// file holds only if it survives a second reading. Bad single members are dropped, while a broken
// structure refuses the whole file and leaves it untouched. The store l is shared by the steps of
// one test and has to be freed before each new load.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is flushed and closed when f goes out of scope, so a load right after the call sees
// the whole text.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Starts from zero, so what the caller does not pass stays 0. snprintf cuts a string that is too
// long and still terminates it.
local_forward fwd(char kind, bool udp, const char *listen, int port, const char *host, int hostport,
                  const char *spec = "")
{
    local_forward f = {};
    f.kind = kind;
    f.udp = udp;
    snprintf(f.listen, sizeof f.listen, "%s", listen);
    f.port = (uint16_t)port;
    snprintf(f.host, sizeof f.host, "%s", host);
    f.hostport = (uint16_t)hostport;
    snprintf(f.spec, sizeof f.spec, "%s", spec);
    return f;
}

// Compared byte for byte, so spacing, member order and the final newline all count. The forward
// kinds L, D and R are written as the words local, socks and remote, while T keeps its letter and
// has a spec in place of addresses. The key is 32 bytes of value 1, which take 43 characters in
// base64url without padding.
const char *k_golden = R"({
  "settings": {
    "log_level": "debug",
    "note": "a \"quoted\" value"
  },
  "start": ["run", "--dir", "/x y"],
  "devices": {
    "123456789": {
      "name": "office",
      "nick": "Büro",
      "save": true,
      "connect": "on_demand",
      "idle_ms": 60000,
      "forwards": [
        {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 8080, "host": "10.0.0.1", "hostport": 80},
        {"kind": "socks", "proto": "tcp", "listen": "", "port": 1080},
        {"kind": "remote", "proto": "udp", "listen": "0.0.0.0", "port": 5353, "host": "127.0.0.1", "hostport": 53},
        {"kind": "T", "spec": "10.9.0.0/24"}],
      "key": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",
      "resources": [{"name":"ssh","target":"127.0.0.1:22","type":"tcp"}],
      "apps": ["a",{"b":1}]
    },
    "987654321": {
      "nick": "not saved",
      "psk": "inline-key"
    }
  },
  "resources": [{"name":"web","target":"127.0.0.1:80","type":"tcp","svc":"http","path":"/ui"}]
}
)";

// Fills the store that k_golden describes (plus a device that is not written).
void fill(qix_local *l)
{
    qix_conf_set(&l->settings, "log_level", "debug");
    qix_conf_set(&l->settings, "note", "a \"quoted\" value");
    for (const char *a : {"run", "--dir", "/x y"})
        qix_local_start_add(l, a);
    // The last argument 1 makes the device when it is missing; with 0 the call is a pure lookup
    // that gives null for an unknown one.
    local_device *d = qix_local_dev(l, "123456789", 1);
    snprintf(d->name, sizeof d->name, "office");
    snprintf(d->nick, sizeof d->nick, "Büro");
    d->save = 1;
    d->on_demand = 1;
    d->idle_ms = 60000;
    local_forward fs[] = {fwd('L', false, "127.0.0.1", 8080, "10.0.0.1", 80), fwd('D', false, "", 1080, "", 0),
                          fwd('R', true, "0.0.0.0", 5353, "127.0.0.1", 53), fwd('T', false, "", 0, "", 0, "10.9.0.0/24")};
    for (const auto &f : fs)
        ASSERT_EQ(qix_local_fwd_add(d, &f), 0);
    ASSERT_EQ(qix_local_fwd_add(d, &fs[0]), 0); // an equal one collapses
    EXPECT_EQ(d->fwd_count, 4);
    memset(d->pub, 1, 32);
    d->has_key = 1;
    // No type is given here, yet k_golden has "type":"tcp" for this entry: qix_res_normalize fills
    // it in.
    const char *res = R"([{"name":"ssh","target":"127.0.0.1:22"}])";
    d->resources = qix_res_normalize(res, strlen(res));
    ASSERT_EQ(qix_local_ext_set(d, "apps", R"(["a",{"b":1}])"), 0);
    d = qix_local_dev(l, "[fe80::1]:7000", 1); // a key file alone: not written
    snprintf(d->psk_file, sizeof d->psk_file, "/keys/peer.key");
    d = qix_local_dev(l, "987654321", 1);
    snprintf(d->nick, sizeof d->nick, "not saved");
    snprintf(d->psk, sizeof d->psk, "inline-key");
    d->on_demand = 1; // only with the save flag
    d->idle_ms = 5;
    d = qix_local_dev(l, "111111111", 1); // psk and forwards only: kept in memory, not written
    snprintf(d->psk, sizeof d->psk, "k");
    qix_local_fwd_add(d, &fs[1]);
    const char *top = R"([{"name":"web","target":"127.0.0.1:80","type":"tcp","svc":"http","path":"/ui"}])";
    l->resources = qix_res_normalize(top, strlen(top));
}

class Local : public ::testing::Test {
  public:
    // Frees l in whatever state the test left it: zeroed and not loaded at all, filled, or after a
    // load that failed. qix_local_free has to cope with each of these.
    void TearDown() override { qix_local_free(&l); }
    qixtest::TempDir dir;
    qix_local l = {};
    char err[300] = "";
    std::string file() { return dir.file("local.json"); }
};

} // namespace

TEST_F(Local, GoldenTextAndRoundTrip)
{
    // qix_local_save takes no path, so this load is needed even in an empty directory: it ties the
    // store to its file.
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    EXPECT_FALSE(exists(file())); // nothing there: empty, and nothing written
    fill(&l);
    ASSERT_EQ(qix_local_save(&l), 0);
    EXPECT_EQ(slurp(file()), k_golden);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // The file can hold pre-shared keys in plain text, as "inline-key" shows, so group and others
    // must get no rights.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    qix_local_free(&l);

    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    local_device *d = qix_local_by_name(&l, "office");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fwd_count, 4);
    EXPECT_EQ(d->fwds[3].kind, 'T');
    EXPECT_STREQ(qix_local_ext(d, "apps"), R"(["a",{"b":1}])");
    // This device had just a psk and a forward, which do not get it written, so it is gone after
    // the reload.
    EXPECT_EQ(qix_local_dev(&l, "111111111", 0), nullptr);
    ASSERT_EQ(qix_local_save(&l), 0);
    EXPECT_EQ(slurp(file()), k_golden); // read and written again: the same bytes
}

TEST_F(Local, ReaderSkipsBadMembersAndRefusesBadStructure)
{
    // One file with many members to be dropped one by one: a setting and a start word that are
    // numbers, names that are all digits, "all" or 33 characters long, and wrong types in device
    // 4. None of them makes the load fail.
    spit(file(), R"({"settings": {"a": "1", "b": 2, "long": ")" + std::string(1000, 'v') + R"("},
      "start": ["x", 3, "y"],
      "devices": {
        "1": {"name": "12345"}, "2": {"name": "all"}, "3": {"name": ")" + std::string(33, 'n') + R"("},
        "4": {"name": "ok-name", "save": "yes", "idle_ms": -1, "key": "short",
              "forwards": [{"kind": "l"}, {"kind": "LL"}, {"kind": "Q", "spec": "s"}, {"kind": "Q", "spec": "s"},
                           {"kind": "local", "port": 70000, "host": "h"}]}
      }})");
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    EXPECT_STREQ(qix_conf_get(&l.settings, "a", ""), "1");
    EXPECT_EQ(qix_conf_get(&l.settings, "b", nullptr), nullptr);
    EXPECT_EQ(strlen(qix_conf_get(&l.settings, "long", "")), 1000u); // as long as a setting may be
    // Of "x", 3 and "y" the number is skipped and the two strings stay.
    EXPECT_EQ(l.start_count, 2);
    // A refused name does not cost the device: it is still found, with an empty name.
    for (const char *k : {"1", "2", "3"})
        EXPECT_STREQ(qix_local_dev(&l, k, 0)->name, "") << k;
    local_device *d = qix_local_dev(&l, "4", 0);
    EXPECT_STREQ(d->name, "ok-name");
    // "save" holds the string "yes" instead of a boolean and the key is too short, so both count
    // as not given.
    EXPECT_EQ(d->save, 0);
    EXPECT_EQ(d->has_key, 0);
    // Of the five forwards, the kinds "l" and "LL" are dropped and the two equal "Q" entries
    // collapse into one.
    ASSERT_EQ(d->fwd_count, 1); // the forward with port 70000 is refused (LocalRanges)
    EXPECT_EQ(d->fwds[0].kind, 'Q');
    qix_local_free(&l);

    const std::string unreadable = file() + ": not readable as qix's JSON (move it away to start afresh)";
    // One device with nine unknown members, x0 to x8. A device holds eight extras, and dropping
    // the ninth would lose data at the next save, so the whole file is refused.
    std::string nine = R"({"devices": {"1": {)";
    for (int i = 0; i < 9; i++)
        nine += (i ? "," : "") + std::string("\"x") + std::to_string(i) + "\": 1";
    nine += "}}}";
    // Each text breaks the structure in its own way: an array at the top, JSON cut short, too many
    // extras, resources that are no array, and a target that cannot be parsed. The message is the
    // same for all five.
    for (const std::string &bad :
         {std::string("[1]"), std::string("{\"devices\": "), nine, std::string(R"({"resources": {}})"),
          std::string(R"({"resources": [{"name": "a", "target": "nowhere"}]})")}) {
        spit(file(), bad);
        EXPECT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), -1) << bad;
        EXPECT_EQ(std::string(err), unreadable);
        EXPECT_EQ(slurp(file()), bad); // never overwritten
        // A failed load is freed like a good one, so that the next round starts from an empty
        // store.
        qix_local_free(&l);
    }
    // A file that is there but cannot be read is no empty state.
    ASSERT_EQ(remove(file().c_str()), 0);
    // A directory in the file's place makes reading fail for root too, whom permission bits would
    // not stop.
    ASSERT_EQ(mkdir(file().c_str(), 0700), 0);
    EXPECT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "cannot read " + file() + " (check its permissions; it is kept as it is)");
}

// A number out of range is never read as some other number: the forward that holds it, or the
// idle time, is left out with a warning, and a save writes it back as it was, so the file keeps
// what the user wrote until it is mended.
// A published resource that an older qix took and saved, with a target that matches nobody (an
// IPv6 form of IPv4), no longer taken from a user: the file still reads, resource and all.
TEST_F(Local, ResourcesAnOlderQixSavedStillRead)
{
    // A resource that the reader refuses costs the whole file, as the target "nowhere" does in the
    // test above, so the old target has to pass here.
    spit(file(), R"({"resources": [{"name": "old", "target": "::ffff:10.0.0.0/104", "type": "net"},
      {"name": "ssh", "target": "127.0.0.1:22"}]})");
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    ASSERT_NE(l.resources, nullptr);
    EXPECT_NE(std::string(l.resources).find("::ffff:10.0.0.0/104"), std::string::npos) << l.resources;
}

TEST_F(Local, NumbersOutOfRangeAreRefusedAndKeptInTheFile)
{
    // The idle time is one above the limit of 86400000 ms, which is 24 hours. Cut to 16 bits, port
    // 99999 would turn into 34463 and hostport -1 into 65535, both usable ports that nobody asked
    // for.
    const std::string text = R"({
  "devices": {
    "10.0.0.1:7000": {
      "save": true,
      "idle_ms": 86400001,
      "forwards": [
        {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 8080, "host": "a", "hostport": 80},
        {"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 99999, "host": "b", "hostport": 80},
        {"kind": "remote", "proto": "udp", "listen": "", "port": 53, "host": "c", "hostport": -1}
      ]
    }
  }
}
)";
    spit(file(), text);
    // Made before the first load and alive until the test ends, so its counts add up over both
    // loads.
    qixtest::LogCapture log(QIX_LOG_WARN);
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    local_device *d = qix_local_dev(&l, "10.0.0.1:7000", 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->fwd_count, 1);
    EXPECT_EQ(d->fwds[0].port, 8080);
    EXPECT_EQ(d->idle_ms, 0);
    for (const char *w : {": 10.0.0.1:7000: a forward with port 99999 left out (a port is 0 to "
                          "65535); the file keeps it as written",
                          ": 10.0.0.1:7000: a forward with hostport -1 left out",
                          ": 10.0.0.1:7000: idle_ms 86400001 ignored (0 to 86400000 ms); the file "
                          "keeps it as written"})
        EXPECT_EQ(log.count(file() + w), 1) << w;
    // A change elsewhere saves the file: the refused entries are still in it, unchanged.
    ASSERT_EQ(qix_conf_set(&l.settings, "max_calls", "5"), 0);
    ASSERT_EQ(qix_local_save(&l), 0);
    std::string saved = slurp(file());
    // The refused entries are searched for as complete text, so a changed number, a lost member or
    // different spacing would show.
    for (const char *kept : {R"({"kind": "local", "proto": "tcp", "listen": "127.0.0.1", "port": 99999, "host": "b", "hostport": 80})",
                             R"({"kind": "remote", "proto": "udp", "listen": "", "port": 53, "host": "c", "hostport": -1})",
                             "\"idle_ms\": 86400001"})
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
    qix_local_free(&l);
    // Read again: the same refusals, and nothing turned into another port.
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    d = qix_local_dev(&l, "10.0.0.1:7000", 0);
    ASSERT_EQ(d->fwd_count, 1);
    EXPECT_EQ(d->idle_ms, 0);
    // One warning from each load makes two: the entry that the save wrote back is refused again
    // and not taken as valid.
    EXPECT_EQ(log.count("a forward with port 99999 left out"), 2);
    // An idle time set later replaces the refused one.
    d->idle_ms = 5000;
    ASSERT_EQ(qix_local_save(&l), 0);
    saved = slurp(file());
    EXPECT_NE(saved.find("\"idle_ms\": 5000"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("86400001"), std::string::npos) << saved;
}

TEST_F(Local, ExtrasAreCheckedWhenStored)
{
    // A device outside any store, which is enough for the calls on extras.
    local_device d = {};
    // Nesting may go three levels deep: [[[1]]] passes and [[[[1]]]] does not. An object counts as
    // a level like an array, so {"a":{"b":[1]}} is exactly three. Broken JSON, two values in a
    // row, an empty text and a repeated member are refused as well.
    struct {
        const char *value;
        int ok;
    } cases[] = {
        {"true", 1}, {"\"text\"", 1}, {"[[[1]]]", 1}, {"{\"a\":{\"b\":[1]}}", 1},
        {"[[[[1]]]]", 0}, {"{bad", 0}, {"1 2", 0}, {"", 0}, {"{\"a\":1,\"a\":2}", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qix_local_ext_set(&d, "x", c.value), c.ok ? 0 : -1) << c.value;
    EXPECT_EQ(qix_local_ext_set(&d, "name", "1"), -1); // a member of the device itself
    // Each accepted value replaces the one before under the same key and a refused one changes
    // nothing, so the fourth case, the last accepted, is what remains.
    EXPECT_STREQ(qix_local_ext(&d, "x"), "{\"a\":{\"b\":[1]}}");
    // k1 to k7 join "x" to make eight extras, the most a device holds; "ninth" then fails for lack
    // of room.
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(qix_local_ext_set(&d, ("k" + std::to_string(i)).c_str(), "1"), 0);
    EXPECT_EQ(qix_local_ext_set(&d, "ninth", "1"), -1);
    // A null value removes the extra, and the place it frees is what lets "ninth" in.
    EXPECT_EQ(qix_local_ext_set(&d, "x", nullptr), 0);
    EXPECT_EQ(qix_local_ext_set(&d, "ninth", "1"), 0);
    // TearDown frees l and does not reach this device, so its extras are freed here; key and value
    // are separate heap blocks.
    for (int i = 0; i < d.extra_count; i++) {
        free(d.extras[i].key);
        free(d.extras[i].value);
    }
}

// The writer's largest files, made of as many values as fit, are read back whole.
TEST_F(Local, LargestWritableFileReadsBack)
{
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0);
    // An array of 256 zeros, 513 characters long: large enough to reach the file limit after a
    // moderate number of saves.
    std::string arr = "[0";
    for (int i = 1; i < 256; i++)
        arr += ",0";
    arr += "]";
    bool full = false;
    for (int dev = 0; dev < QIX_LOCAL_DEVICES_MAX && !full; dev++) {
        local_device *d = qix_local_dev(&l, std::to_string(100000000 + dev).c_str(), 1);
        for (int x = 0; x < QIX_LOCAL_EXTRAS_MAX && !full; x++) {
            ASSERT_EQ(qix_local_ext_set(d, ("e" + std::to_string(x)).c_str(), arr.c_str()), 0);
            // Saving after each added value finds the limit to within one value. The one that did
            // not fit is taken out again, so the store matches the last file that was written.
            if (qix_local_save(&l) < 0) {
                qix_local_ext_set(d, ("e" + std::to_string(x)).c_str(), nullptr);
                full = true;
            }
        }
    }
    // If the loops ran out of devices first, the limit would not have been reached and the checks
    // below would prove nothing.
    ASSERT_TRUE(full);
    // Taking the value out does not clear the flag; the next save that succeeds does.
    EXPECT_EQ(l.write_failed, 1);
    const std::string before = slurp(file()); // the last save that fitted
    EXPECT_GT(before.size(), 500000u);
    ASSERT_EQ(qix_local_save(&l), 0);
    EXPECT_EQ(l.write_failed, 0);
    EXPECT_EQ(slurp(file()), before);
    qix_local_free(&l);
    // The reader has to accept whatever the writer can produce. A smaller limit on reading would
    // lock users out of their own file.
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    ASSERT_EQ(qix_local_save(&l), 0);
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(Local, OldFilesConvertedOnce)
{
    // Beside one good setting and two peer lines, this holds what the converter has to pass over:
    // a comment, trailing blanks, an unknown option, a line without "=", one without a key and one
    // of more than 1300 characters.
    spit(dir.file("local.conf"), "# old settings\nlog_level = debug   \npeer = 123456789 --name office --psk-file /k/f --x y\n"
                                 "peer=  987654321\t--name 12345\nnoequals\n = v\n" + std::string(1300, 'z') + "=1\n");
    // 43 characters are 32 bytes in base64url without padding, the length of a full key; "short"
    // in the third line is not.
    std::string key(43, 'A');
    spit(dir.file("known"), "123456789 " + key + "\nbad-line\n555555555 short\n");
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    // The old files are renamed once local.json is written, so the next load finds nothing left to
    // convert.
    EXPECT_TRUE(exists(file()));
    EXPECT_TRUE(exists(dir.file("local.conf.old")));
    EXPECT_TRUE(exists(dir.file("known.old")));
    EXPECT_FALSE(exists(dir.file("local.conf")));
    EXPECT_FALSE(exists(dir.file("known")));
    EXPECT_STREQ(qix_conf_get(&l.settings, "log_level", ""), "debug");
    // log_level alone: the peer lines became devices, and the malformed and overlong lines were
    // dropped.
    EXPECT_EQ(l.settings.n, 1);
    local_device *d = qix_local_dev(&l, "123456789", 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "office");
    EXPECT_STREQ(d->psk_file, "/k/f");
    EXPECT_EQ(d->save, 1);
    EXPECT_EQ(d->has_key, 1);
    d = qix_local_dev(&l, "987654321", 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, ""); // digits only: no name
    // A key of the wrong length makes no device.
    EXPECT_EQ(qix_local_dev(&l, "555555555", 0), nullptr);
    qix_local_free(&l);
    ASSERT_EQ(qix_local_load(&l, dir.path().c_str(), err, sizeof err), 0) << err;
    // With the old files out of the way, this name can only come from the local.json that the
    // first load wrote.
    EXPECT_STREQ(qix_local_dev(&l, "123456789", 0)->name, "office");
}

TEST(Names, ValidNamesAndNicks)
{
    // 32 characters is the longest valid name, so these two lie on either side of the limit.
    std::string name32(32, 'x'), long_name(33, 'x');
    for (const char *ok : {"a", "office-1", "A.b_c", "1a", name32.c_str()})
        EXPECT_EQ(qix_name_valid(ok), 1) << ok;
    // Digits alone are refused but "1a" is fine. Non-ASCII letters are refused in a name and
    // accepted in a nick, which may also be empty or hold spaces.
    for (const char *bad : {"", "12345", "all", "a b", "é", long_name.c_str()})
        EXPECT_EQ(qix_name_valid(bad), 0) << bad;
    EXPECT_EQ(qix_nick_valid(""), 1);
    EXPECT_EQ(qix_nick_valid("Büro 2"), 1);
    EXPECT_EQ(qix_nick_valid("tab\there"), 0);
    EXPECT_EQ(qix_nick_valid(std::string(129, 'n').c_str()), 0);
}

} // namespace local_test
