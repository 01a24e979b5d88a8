// The account and device commands as dialogues: the real qix program against a canned control
// server that plays the daemon's /v1/request route. Each case gives the command words and the
// standard input, the canned replies by request type, and expects the request bodies sent (in
// order, exactly as written), the output and the exit status.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "../console/console_util.h"
#include "account/plat.h"
#include "platform/json.h"

namespace dialogues_test {

namespace {

using contest::quote;
using contest::run;

// The listener gets this token and the tests write the same text to control.token beside qix.conf,
// so the program and the canned server agree on it. Change it only here.
const char TOKEN[] = "canned-token-0123456789";
const char DEVICE[] = "117015662"; // a device number with its check digit

// Plays the daemon: GET /v1/status answers, POST /v1/request records the request and answers
// with the next canned reply of its type (the last one repeats); a type without replies gets
// "not_found". A canned reply "503" is the daemon's answer when it is offline.
struct Canned {
    // Run by thread alone from the end of the constructor until the destructor has joined it.
    qix_loop *loop = nullptr;
    ctl_listener *listener = nullptr;
    std::thread thread;
    std::string address;
    // Guards replies and sent: route() uses them on the loop's thread while set() and got() are
    // called from the test's thread.
    std::mutex mu;
    // A queue for each request type, front first. route() consumes it down to its last entry, so a
    // case has to load it anew through set().
    std::map<std::string, std::vector<std::string>> replies;
    std::vector<std::string> sent; // "TYPE DATA" or "TYPE DATA (signed)"

    // Static because the listener takes a plain function and an argument; the argument is the
    // Canned itself. The return value is the HTTP status, and the body goes to out.
    static int route(void *arg, const qix_ctl_request *req, qix_out *out)
    {
        Canned *c = static_cast<Canned *>(arg);
        // Answered before the lock and before anything is recorded, so a status query never shows
        // up in the list a case compares.
        if (strcmp(req->path, "/v1/status") == 0) {
            qix_out_printf(out, "{}");
            return 200;
        }
        // The request is a flat object of type, data and proof. The data field is read as a
        // string, so the JSON inside it is not parsed here and is recorded as text.
        qix_json_tok toks[16];
        qix_json_doc doc;
        char type[64], data[4096] = "";
        int proof = 0;
        // The path is tested first, so the body of a request to another route is not parsed.
        // Whatever fails here gets a 400 and is not recorded: the case then sees it as an entry
        // missing from sent.
        if (strcmp(req->path, "/v1/request") != 0 ||
            qix_json_parse(&doc, req->body, req->body_len, toks, 16) != 0 ||
            qix_json_get_str(&doc, 0, "type", type, sizeof type) < 0 ||
            qix_json_get_str(&doc, 0, "data", data, sizeof data) < 0 ||
            qix_json_bool(&doc, qix_json_get(&doc, 0, "proof"), &proof) != 0) {
            qix_out_printf(out, "{\"error\":\"bad request\"}");
            return 400;
        }
        // Held to the end of the function, so recording a request and choosing its reply are one
        // step as seen from set() and got().
        std::lock_guard<std::mutex> g(c->mu);
        // The mark at the end makes the proof flag part of the comparison: account_login must
        // arrive with it and password_change without it, or the case fails.
        c->sent.push_back(std::string(type) + " " + data + (proof ? " (signed)" : ""));
        // For a type without replies this adds an empty queue, which the next line turns into the
        // not_found answer. The reference stays good because set() cannot replace the map while
        // the lock is held.
        auto &q = c->replies[type];
        // A copy, not a reference: the erase below destroys the front entry before the reply is
        // sent.
        std::string reply = q.empty() ? "{\"status\":\"error\",\"error\":\"not_found\",\"data\":{}}" : q.front();
        // With waiting, waiting, ready the queue shrinks from 3 to 2 to 1 and then stays, so a
        // fourth poll would get ready again. A single waiting reply therefore repeats for as long
        // as the client polls.
        if (q.size() > 1)
            q.erase(q.begin());
        // This reply stands for an HTTP status, not a body. The request has been recorded by now,
        // so an offline case still lists it in sent.
        if (reply == "503") {
            qix_out_printf(out, "{\"error\":\"not connected to the platform yet\"}");
            return 503;
        }
        // Printed through %s because a canned reply is data: a percent sign in it must not be read
        // as a format.
        qix_out_printf(out, "%s", reply.c_str());
        return 200;
    }

    // The order matters: the port is picked, the listener is put on the loop, and only then does
    // the thread start to run it. No other thread touches the loop while it is being set up, and a
    // client started after the constructor finds the address in use.
    Canned()
    {
        loop = qix_loop_new();
        address = "127.0.0.1:" + std::to_string(contest::free_port());
        char err[200];
        listener = qix_ctl_listen(loop, address.c_str(), TOKEN, route, this, err, sizeof err);
        // The thread and the listener both keep this pointer, so the object has to stay where it
        // is; its mutex already rules out copying.
        thread = std::thread([this] { qix_loop_run(loop); });
    }
    // The loop is stopped and its thread joined before the listener and the loop are released.
    // After the join no route() call can be running, so nothing is freed under it.
    ~Canned()
    {
        qix_loop_stop(loop);
        thread.join();
        qix_ctl_close(listener);
        qix_loop_free(loop);
    }
    // Replies and record change under one lock, so a case starts with its own replies and an empty
    // record. Call it before starting qix: requests that came earlier are forgotten.
    void set(const std::map<std::string, std::vector<std::string>> &r)
    {
        std::lock_guard<std::mutex> g(mu);
        replies = r;
        sent.clear();
    }
    // Returns a copy made under the lock, which the caller can compare without holding it.
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> g(mu);
        return sent;
    }
};

// The data is pasted in as JSON, without quotes or escaping: ok("{}") gives
// {"status":"ok","data":{}}.
std::string ok(const std::string &data) { return "{\"status\":\"ok\",\"data\":" + data + "}"; }
std::string err(const char *code) { return std::string("{\"status\":\"error\",\"error\":\"") + code + "\",\"data\":{}}"; }

// The reply that ends each successful login, registration and reset here. The cert field is
// required: a reply with only the account id makes the login fail with status 1.
const std::string SESSION = ok("{\"account_id\":\"7\",\"cert\":\"AAAA\",\"name\":\"Alice\"}");
// What qix prints for SESSION: the account id and the name, but nothing of the certificate.
const std::string SESSION_OUT = "account: 7\nname:    Alice\n";

// One dialogue. The requests, standard output and exit status must match exactly; standard error
// only has to contain the given text, since prompts and messages share it.
struct Case {
    const char *what;
    // The first word also decides which of the two tests runs the case, so it must not be left
    // out.
    std::vector<std::string> args;
    // One line for each prompt, in the order the program asks.
    std::string input;
    std::map<std::string, std::vector<std::string>> replies;
    // In order and complete: an empty list means that the command must fail before it sends
    // anything.
    std::vector<std::string> sent;
    // In the table 0 is success, 1 a refused or failed command, 2 wrong usage or a bad device
    // number, and 3 a login that worked but could not be written down.
    int status;
    std::string out;       // exact
    // The empty string is found at position 0 of every text, which is why it accepts anything.
    std::string err;       // contained ("" : anything)
};

// Mind the layers of escaping. The typed code 12"3\4 must arrive in the JSON as 12\"3\\4, and each
// of those backslashes and quotes is escaped once more in the C++ literal. A verification id sent
// as v\"1 is decoded by the client and must be escaped again in its next request.
std::vector<Case> cases()
{
    // A std::string, so that literals can be joined to it with +; two char arrays cannot be added.
    std::string d = DEVICE;
    // Widths count the text as printed: Bob\x0d\x1b[2KEve takes 17 columns, so 3 spaces fill the
    // column of 20 and one more separates it from the next. In the account details 1048576 bytes
    // print as 1.0 MB but 1048575 as 1024 KB, and the time 1767225600 is 2026-01-01 00:00 in UTC.
    return {
        {"register: a code with a quote and a backslash arrives intact",
         {"account", "register", "a@x.org", "Alice"}, "12\"3\\4\npassword123\n",
         {{"verify_begin", {ok("{\"verification_id\":\"v\\\"1\"}")}}, {"verify_finish", {ok("{}")}},
          {"account_register", {SESSION}}},
         {"verify_begin {\"channel\":\"email\",\"address\":\"a@x.org\"}",
          "verify_finish {\"verification_id\":\"v\\\"1\",\"code\":\"12\\\"3\\\\4\"}",
          "account_register {\"name\":\"Alice\",\"password\":\"password123\",\"verification_id\":\"v\\\"1\"} (signed)"},
         0, SESSION_OUT, "verification code: new account password (8+ characters): "},
        {"register by phone with -p: a wrong code stops before the account",
         {"account", "register", "+4930123", "Bob", "-p", "password123"}, "000000\n",
         {{"verify_begin", {ok("{\"verification_id\":\"v2\"}")}}, {"verify_finish", {err("forbidden")}}},
         {"verify_begin {\"channel\":\"phone\",\"address\":\"+4930123\"}",
          "verify_finish {\"verification_id\":\"v2\",\"code\":\"000000\"}"},
         1, "", "verification failed: forbidden: the code is wrong or too old: start again for a new one\n"},
        {"register: no verification id in the reply",
         {"account", "register", "a@x.org", "Alice"}, "",
         {{"verify_begin", {err("conflict")}}},
         {"verify_begin {\"channel\":\"email\",\"address\":\"a@x.org\"}"},
         1, "", "sending the verification code failed: conflict"},
        {"reset: code, new password, a session",
         {"account", "reset", "a@x.org"}, "4711\nnewpassword\n",
         {{"password_reset_begin", {ok("{\"verification_id\":\"v3\"}")}}, {"verify_finish", {ok("{}")}},
          {"password_reset_finish", {SESSION}}},
         {"password_reset_begin {\"channel\":\"email\",\"address\":\"a@x.org\"}",
          "verify_finish {\"verification_id\":\"v3\",\"code\":\"4711\"}",
          "password_reset_finish {\"new_password\":\"newpassword\",\"verification_id\":\"v3\"} (signed)"},
         0, SESSION_OUT, ""},
        {"login with the password prompted",
         {"account", "login", "a@x.org"}, "pass\"word\\\n",
         {{"account_login", {SESSION}}},
         {"account_login {\"login\":\"a@x.org\",\"password\":\"pass\\\"word\\\\\"} (signed)"},
         0, SESSION_OUT, "account password: "},
        {"login refused",
         {"account", "login", "a@x.org", "-p", "wrong"}, "",
         {{"account_login", {err("forbidden")}}},
         {"account_login {\"login\":\"a@x.org\",\"password\":\"wrong\"} (signed)"},
         1, "", "login failed: forbidden: the email, phone or password is wrong (a forgotten password: qix account reset EMAIL|PHONE)\n"},
        {"login: a session the daemon could not write down holds for this run only",
         {"account", "login", "a@x.org", "-p", "pw"}, "",
         {{"account_login", {"{\"status\":\"ok\",\"data\":{\"account_id\":\"7\",\"cert\":\"AAAA\",\"name\":\"Alice\"},"
                             "\"not_kept\":\"/var/lib/qix/account.cert\"}"}}},
         {"account_login {\"login\":\"a@x.org\",\"password\":\"pw\"} (signed)"},
         3, SESSION_OUT, "cannot write /var/lib/qix/account.cert: this login holds for this run only\n"},
        {"login: a reply without a certificate",
         {"account", "login", "a@x.org", "-p", "pw"}, "",
         {{"account_login", {ok("{\"account_id\":\"7\"}")}}},
         {"account_login {\"login\":\"a@x.org\",\"password\":\"pw\"} (signed)"},
         1, "", "no certificate in the reply\n"},
        {"passwd: a 7-character new password sends nothing",
         {"account", "passwd"}, "oldpassword\nshort77\nshort77\n", {}, {},
         1, "", "the new password needs at least 8 characters\n"},
        {"passwd: the answers differ",
         {"account", "passwd", "-p", "oldpassword"}, "newpassword1\nnewpassword2\n", {}, {},
         1, "", "the new passwords differ\n"},
        {"passwd: changed",
         {"account", "passwd", "-p", "oldpassword"}, "newpassword1\nnewpassword1\n",
         {{"password_change", {ok("{}")}}},
         {"password_change {\"old_password\":\"oldpassword\",\"new_password\":\"newpassword1\"}"},
         0, "password changed; your other computers and phones log in again\n", ""},
        {"passwd: the current password is wrong",
         {"account", "passwd", "-p", "oldpassword"}, "newpassword1\nnewpassword1\n",
         {{"password_change", {err("forbidden")}}},
         {"password_change {\"old_password\":\"oldpassword\",\"new_password\":\"newpassword1\"}"},
         1, "", "password change failed: forbidden: the current password is wrong (or the account has none)\n"},
        {"show: plan, traffic in MB and KB, public mappings",
         {"account", "show"}, "",
         {{"account_get", {ok("{\"account_id\":\"7\",\"name\":\"Alice\",\"email\":\"a@x.org\",\"plan\":"
                              "{\"name\":\"pro\",\"expires\":1767225600,\"relay_kbps\":512,\"used\":1048576,"
                              "\"quota\":1048575,\"period_end\":1767225600,\"exhausted\":true,\"public_max\":3}}")}}},
         {"account_get "},
         0,
         "account: 7\nname:    Alice\nemail:   a@x.org\nplan:    pro, until 2026-01-01 00:00, relayed at 512 kbps\n"
         "traffic: 1.0 MB of 1024 KB used this month (until 2026-01-01 00:00): used up, relayed sessions are slow\n"
         "public mappings: up to 3\n",
         ""},
        {"show: a plan without relay rate or public mappings",
         {"account", "show"}, "",
         {{"account_get", {ok("{\"account_id\":\"7\",\"phone\":\"+4930\",\"plan\":{\"name\":\"free\",\"used\":0,"
                              "\"quota\":10737418240,\"period_end\":1767225600,\"public_max\":0}}")}}},
         {"account_get "},
         0,
         "account: 7\nphone:   +4930\nplan:    free\ntraffic: 0 KB of 10.0 GB used this month (until 2026-01-01 00:00)\n"
         "public mappings: not in this plan\n",
         ""},
        {"logout", {"account", "logout"}, "", {{"account_logout", {ok("{}")}}}, {"account_logout "}, 0, "logged out\n", ""},
        {"logout refused", {"account", "logout"}, "", {{"account_logout", {err("unavailable")}}}, {"account_logout "},
         1, "", "logout failed: unavailable: "},
        {"daemon offline", {"account", "show"}, "", {{"account_get", {"503"}}}, {"account_get "},
         1, "", "account_get: not connected to the platform\n"},
        {"delete with the password prompted",
         {"account", "delete"}, "password123\n",
         {{"account_delete", {ok("{}")}}},
         {"account_delete {\"password\":\"password123\"}"},
         0, "account deleted\n", "account password (confirms the deletion): "},
        {"share-accept: a used invitation says so",
         {"share-accept", "inv"}, "", {{"share_accept", {err("not_found")}}},
         {"share_accept {\"invite\":\"inv\"}"}, 1, "",
         "accept failed: not_found: the invitation code is wrong, used already or older than 24 hours\n"},
        {"unbind", {"unbind", d}, "", {{"device_unbind", {ok("{}")}}}, {"device_unbind {\"device_id\":\"" + d + "\"}"},
         0, "done\n", ""},
        {"unbind refused", {"unbind", d}, "", {{"device_unbind", {err("not_found")}}},
         {"device_unbind {\"device_id\":\"" + d + "\"}"}, 1, "", "unbind failed: not_found: the account has no device with this number (qix node lists them)\n"},
        {"unbind: a bad number sends nothing", {"unbind", "123456780"}, "", {}, {}, 2, "",
         "unbind 123456780: not a device number (9 digits with a check digit)\n"},
        {"share: an invitation", {"share", d}, "", {{"share_create", {ok("{\"invite\":\"INV-1\"}")}}},
         {"share_create {\"device_id\":\"" + d + "\"}"}, 0, "invite code (valid 24 hours, single use): INV-1\n", ""},
        {"share list",
         {"share", d, "list"}, "",
         {{"share_list", {ok("{\"visitors\":[{\"account_id\":\"1001\",\"name\":\"Bob\",\"public\":true},"
                             "{\"account_id\":\"1002\",\"public\":false}]}")}}},
         {"share_list {\"device_id\":\"" + d + "\"}"}, 0,
         "1001         Bob                  public mappings: allowed\n1002         -                    \n", ""},
        {"share list: another account's name forges no line",
         {"share", d, "list"}, "",
         {{"share_list", {ok("{\"visitors\":[{\"account_id\":\"1001\",\"name\":\"Bob\\r\\u001b[2KEve\"}]}")}}},
         {"share_list {\"device_id\":\"" + d + "\"}"}, 0,
         "1001         Bob\\x0d\\x1b[2KEve    \n", ""},
        {"share-accept: the alias and model of another account's device",
         {"share-accept", "inv"}, "",
         {{"share_accept", {ok("{\"device_id\":\"" + d + "\",\"role\":\"visitor\",\"online\":false,\"model\":\"M\\r\","
                               "\"alias\":\"nas\\u001b]0;x\\u0007\"}")}}},
         {"share_accept {\"invite\":\"inv\"}"}, 0, "117 015 662  visitor  offline M\\x0d    nas\\x1b]0;x\\x07\n", ""},
        {"share list: nobody", {"share", d, "list"}, "", {{"share_list", {ok("{\"visitors\":[]}")}}},
         {"share_list {\"device_id\":\"" + d + "\"}"}, 0, "no visitors\n", ""},
        {"share public on",
         {"share", d, "public", "1001", "on"}, "", {{"share_set", {ok("{}")}}},
         {"share_set {\"device_id\":\"" + d + "\",\"account_id\":\"1001\",\"public\":true}"}, 0, "done\n", ""},
        {"share public with a word other than on or off", {"share", d, "public", "1001", "yes"}, "", {}, {}, 2, "", "Usage:"},
        {"share revoke", {"share", d, "revoke", "1001"}, "", {{"share_revoke", {ok("{}")}}},
         {"share_revoke {\"device_id\":\"" + d + "\",\"account_id\":\"1001\"}"}, 0, "done\n", ""},
        {"share revoke: an account id of letters", {"share", d, "revoke", "bob"}, "", {}, {}, 2, "", "Usage:"},
        {"share-accept: an invitation with a quote arrives intact",
         {"share-accept", "in\"v\\1"}, "",
         {{"share_accept", {ok("{\"device_id\":\"" + d + "\",\"role\":\"visitor\",\"online\":true,\"model\":\"NAS-1\","
                               "\"alias\":\"my nas\"}")}}},
         {"share_accept {\"invite\":\"in\\\"v\\\\1\"}"}, 0, "117 015 662  visitor  online  NAS-1    my nas\n", ""},
        {"show: names and errors from the platform print with their control characters visible",
         {"account", "show"}, "",
         {{"account_get", {ok("{\"account_id\":\"7\",\"name\":\"Al\\rice\\u001b[2K\",\"plan\":{\"name\":\"p\\u009b1m\"}}")}}},
         {"account_get "}, 0, "account: 7\nname:    Al\\x0dice\\x1b[2K\nplan:    p\\u009b1m\n", ""},
        {"login refused with an error word that holds an escape",
         {"account", "login", "a@x.org", "-p", "wrong"}, "",
         {{"account_login", {err("no\\u001b[8m")}}},
         {"account_login {\"login\":\"a@x.org\",\"password\":\"wrong\"} (signed)"},
         1, "", "login failed: no\\x1b[8m\n"},
        {"delete with a wrong password: nothing deleted",
         {"account", "delete", "-p", "wrong"}, "", {{"account_delete", {err("forbidden")}}},
         {"account_delete {\"password\":\"wrong\"}"}, 1, "",
         "request failed: forbidden: the password is wrong: nothing was deleted\n"},
        {"an unknown verb", {"account", "frobnicate"}, "", {}, {}, 2, "", "Usage:"},
        {"the usage names the register name as needed", {"account", "frobnicate"}, "", {}, {}, 2, "",
         "qix account register EMAIL|PHONE NAME [-p PASSWORD]\n"},
        {"no verb: every verb is offered", {"account"}, "", {}, {}, 2, "",
         "register, login, logout, show, passwd, reset or delete"},
        {"register without a name", {"account", "register", "a@x.org"}, "", {}, {}, 2,
         "", "give your email or phone and a name"},
        {"logout with a word too many", {"account", "logout", "now"}, "", {}, {}, 2, "", "Usage:"},
    };
}

// A directory for one test, holding its configuration, token and standard input. The destructor
// removes it with all that the program left there, also when an ASSERT ends the test early.
struct Dir {
    std::string path;
    Dir()
    {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X characters.
        char t[] = "/tmp/qix-accounts-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { run("rm -rf " + quote(path)); }
};

// Runs qix with the configuration in dir, input on standard input, and extra environment.
contest::Run qix(const Dir &dir, const std::vector<std::string> &args, const std::string &input,
                 const std::string &env = "")
{
    // Standard input comes from a file, so a prompt beyond the given lines meets the end of input
    // instead of waiting for a terminal.
    contest::write_file(dir.path + "/stdin.txt", input);
    // The change of directory makes the relative qix.conf and stdin.txt resolve, TZ fixes the
    // printed dates, and HOME keeps the run out of the user's own files. The extra environment is
    // not quoted, so that $PATH in it is expanded by the shell; callers quote their own paths.
    std::string cmd = "cd " + quote(dir.path) + " && TZ=UTC HOME=" + quote(dir.path) + " " + env + " " +
                      QIX_BIN + " -c qix.conf";
    // Each word is quoted on its own, so an argument such as in"v\1 reaches the program unchanged
    // by the shell.
    for (const std::string &a : args)
        cmd += " " + quote(a);
    return run(cmd + " < stdin.txt");
}

// Runs the cases whose first word is (or, with other, is not) "account".
void run_table(bool account)
{
    // One server and one directory serve the whole table. The cases stay apart because set()
    // resets the server and stdin.txt is written again for each run.
    Canned canned;
    Dir dir;
    // The program finds the canned server through this control address, as it would find a daemon.
    ASSERT_TRUE(contest::write_file(dir.path + "/qix.conf", "control = " + canned.address + "\n"));
    ASSERT_TRUE(contest::write_file(dir.path + "/control.token", std::string(TOKEN) + "\n"));
    for (const Case &c : cases()) {
        // True when the case belongs to the other test: both sides are booleans, so each case runs
        // in exactly one of the two.
        if ((c.args[0] == "account") != account)
            continue;
        SCOPED_TRACE(c.what);
        // Has to come before the run: the program sends its first request as soon as it has what
        // it needs.
        canned.set(c.replies);
        contest::Run r = qix(dir, c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // The program has exited by now, so its requests are all recorded. Comparing whole lists
        // also catches an extra, repeated or reordered request.
        EXPECT_EQ(canned.got(), c.sent);
    }
}

TEST(AccountDialogues, AccountCommandsTable) { run_table(true); }
TEST(AccountDialogues, DeviceCommandsTable) { run_table(false); }

// The browser login: the address opened with xdg-open, "waiting" polled until "ready", the
// confirmation code and the name of a new account; and its ends when the browser says no or the
// time runs out.
TEST(AccountDialogues, BrowserLoginPollsUntilReadyDeniedOrExpired)
{
    Canned canned;
    Dir dir;
    ASSERT_TRUE(contest::write_file(dir.path + "/qix.conf", "control = " + canned.address + "\n"));
    ASSERT_TRUE(contest::write_file(dir.path + "/control.token", std::string(TOKEN) + "\n"));
    // Takes the place of the real xdg-open and writes down the address it was given. It appends,
    // so a second opening would show as a second line.
    ASSERT_TRUE(contest::write_file(dir.path + "/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n"));
    // The shell's path search only takes an executable file.
    ASSERT_EQ(run("chmod 700 " + quote(dir.path + "/xdg-open")).status, 0);
    // The directory goes first in PATH so that the script above is found before a system one.
    // Polls 10 ms apart and a limit of 300 ms let the case that waits in vain end quickly.
    std::string env = "PATH=" + quote(dir.path) + ":$PATH QIX_TEST_AUTH_POLL_MS=10 QIX_TEST_AUTH_WAIT_MS=300";
    // The transaction id holds a quote, so each later request shows whether the client escapes it
    // again.
    const std::string begin = ok("{\"url\":\"https://login.test/a?t=1\",\"transaction_id\":\"t\\\"1\"}");
    // The exact record of one poll, compared several times below.
    const std::string status = "auth_status {\"transaction_id\":\"t\\\"1\"}";

    canned.set({{"auth_begin", {begin}},
                {"auth_status", {ok("{\"status\":\"waiting\"}"), ok("{\"status\":\"waiting\"}"),
                                 ok("{\"status\":\"ready\",\"suggested_name\":\"Bo\",\"new_account\":true}")}},
                {"auth_finish", {SESSION}}});
    // The first line, c1, answers the confirmation code; the empty second line accepts the
    // suggested name, so auth_finish must carry Bo.
    contest::Run r = qix(dir, {"account", "login", "--google"}, "c1\n\n", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SESSION_OUT);
    EXPECT_NE(r.err.find("open this address in a browser and log in with Google:\nhttps://login.test/a?t=1\n"),
              std::string::npos) << r.err;
    // Both prompts stand on one line because the answers come from a file and nothing echoes their
    // line ends.
    EXPECT_NE(r.err.find("confirmation code shown in the browser: a new account: its name [Bo]: "), std::string::npos)
        << r.err;
    // Three polls for the three canned states, and none after ready. Of these requests only the
    // finishing one is signed, as it is the one that yields the session.
    EXPECT_EQ(canned.got(), (std::vector<std::string>{
                                "auth_begin {\"provider\":\"google\",\"purpose\":\"login\"}", status, status, status,
                                "auth_finish {\"transaction_id\":\"t\\\"1\",\"code\":\"c1\",\"name\":\"Bo\"} (signed)"}));
    // A single line: the address was opened once, not again with each poll.
    EXPECT_EQ(contest::read_file(dir.path + "/opened"), "https://login.test/a?t=1\n");

    // Deletion confirmed in the browser: no name, the account deleted.
    canned.set({{"auth_begin", {begin}}, {"auth_status", {ok("{\"status\":\"ready\"}")}},
                {"account_delete", {ok("{}")}}});
    r = qix(dir, {"account", "delete", "--wechat"}, "c2\n", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "account deleted\n");
    EXPECT_NE(r.err.find("and scan the code with WeChat"), std::string::npos) << r.err;
    // The purpose is confirm instead of login, and the transaction with its code takes the place
    // of the password in account_delete. No auth_finish is sent.
    EXPECT_EQ(canned.got(), (std::vector<std::string>{"auth_begin {\"provider\":\"wechat\",\"purpose\":\"confirm\"}",
                                                      status,
                                                      "account_delete {\"transaction_id\":\"t\\\"1\",\"code\":\"c2\"}"}));

    // The ways a browser login ends without a session. The second differs from the third: there
    // waiting repeats until the time limit, while gone ends the login by itself.
    struct End {
        // The whole reply to auth_status, not just the state word: the last entry is an error
        // reply and is reported as a failed login.
        std::string status;
        std::string message;
    } ends[] = {
        {ok("{\"status\":\"denied\"}"), "login refused or failed in the browser\n"},
        {ok("{\"status\":\"waiting\"}"), "login expired\n"},
        {ok("{\"status\":\"gone\"}"), "login expired\n"},
        {err("not_found"), "login failed: not_found: not found\n"},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.message);
        // With one entry the same state is given to every poll. The record is cleared too, so the
        // check of the last request sees this round only.
        canned.set({{"auth_begin", {begin}}, {"auth_status", {e.status}}});
        r = qix(dir, {"account", "login", "--wechat", "--name", "Bob"}, "", env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
        std::vector<std::string> got = canned.got();
        // Must stop here when nothing was sent, since back() on an empty vector is undefined.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), status); // nothing after the last poll
    }
}

// A configuration with a device credential has no account session: refused at once.
TEST(AccountDialogues, DeviceCredentialRefusesAccountCommands)
{
    Dir dir;
    // The test starts no server and writes no token, so a command that tried to connect first
    // would report something else than the refusal expected below.
    ASSERT_TRUE(contest::write_file(dir.path + "/qix.conf", "control = 127.0.0.1:1\ncred = QIXD1.x\n"));
    // One account command and one device command, as both need the session.
    for (std::vector<std::string> args : {std::vector<std::string>{"account", "show"},
                                          std::vector<std::string>{"unbind", DEVICE}}) {
        contest::Run r = qix(dir, args, "");
        EXPECT_EQ(r.status, 1);
        // Compared whole, not searched: the refusal must be the only thing on standard error.
        EXPECT_EQ(r.err, "a device credential has no account session: use a separate identity (-c / --dir)\n");
    }
}

// The unit follows from the byte count before rounding. 1048575 is one byte short of a megabyte,
// so it stays in kilobytes and rounds to 1024 KB; 1073741823 likewise gives 1024.0 MB, and one
// byte more gives 1.0 GB.
TEST(AccountDialogues, ByteCountsInKilobytesMegabytesGigabytes)
{
    const struct {
        // 64 bits are needed: 10737418240 does not fit in 32.
        int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 KB"},          {1023, "1 KB"},          {1048575, "1024 KB"}, {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},  {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {10737418240, "10.0 GB"},
    };
    for (const auto &c : cases) {
        // Ample for the longest text here, 1024.0 MB, which takes 9 characters and the terminating
        // zero.
        char text[32];
        plat_size_text(text, sizeof text, c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

} // namespace

} // namespace dialogues_test
