// Helpers of the console tests: free loopback ports, running a program (curl, qix) and
// reading its output and exit status, and a control listener on a loop thread of its own with
// a fake core behind its routes.
#pragma once
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "ctl.h"
#include "platform/file_io.h"
#include "testutil.h"
#include "platform/loop.h"

namespace contest {

// A TCP port on 127.0.0.1 that nobody listens on right now.
// A whole file as text ("" when it cannot be read), and a file written whole with mode.
using qixtest::read_file;

inline bool write_file(const std::string &path, const std::string &text, uint32_t mode = 0600)
{
    return qix_file_write(path.c_str(), text.data(), text.size(), mode) == 0;
}

using qixtest::free_port;

struct Run {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs a shell command line; standard output and standard error are captured apart.
inline Run run(const std::string &cmd)
{
    char errfile[] = "/tmp/qix-test-err-XXXXXX";
    int efd = mkstemp(errfile);
    close(efd);
    Run r;
    std::string full = "(" + cmd + ") 2>" + errfile;
    FILE *p = popen(full.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    FILE *e = fopen(errfile, "r");
    while (e && (n = fread(buf, 1, sizeof buf, e)) > 0)
        r.err.append(buf, n);
    if (e)
        fclose(e);
    unlink(errfile);
    return r;
}

// The line of text that holds needle, or "".
inline std::string line_with(const std::string &text, const std::string &needle)
{
    size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    size_t start = text.rfind('\n', at), end = text.find('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

inline std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// curl's reply: the HTTP status code on the last line after the body.
struct Http {
    int status = 0;
    std::string body;
};

inline Http curl(const std::string &args)
{
    Run r = run("curl -s -m 20 -w '\\n%{http_code}' " + args);
    Http h;
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos)
        return h;
    h.status = atoi(r.out.c_str() + nl + 1);
    h.body = r.out.substr(0, nl);
    return h;
}

// A fake core: records every command line and answers from a function. The daemon's loop
// thread reads it while the test thread sets it up: every member is used under the lock, so a
// test changes them through set() and reads them through get().
struct FakeCore {
    std::mutex lock;
    std::vector<std::vector<std::string>> calls;
    int refuse = 0;                      // the result of command() when not 0
    std::string status = "{\"online\":true,\"peers\":[{\"name\":\"a\"}],\"sessions\":[]}\n";
    int config_rc = 0;
    int request_rc = 0;
    const char *request_reply = "{\"status\":\"ok\"}";
    std::vector<std::string> config_sets;
    std::function<void(app_cmd_done, void *, const std::vector<std::string> &)> answer;

    template <class F> void set(F change)
    {
        std::lock_guard<std::mutex> g(lock);
        change(*this);
    }
    template <class F> auto get(F read)
    {
        std::lock_guard<std::mutex> g(lock);
        return read(*this);
    }

    static int command(void *core, int argc, const char *const *argv, app_cmd_done done, void *user)
    {
        FakeCore *f = static_cast<FakeCore *>(core);
        std::vector<std::string> words(argv, argv + argc);
        int refuse;
        std::function<void(app_cmd_done, void *, const std::vector<std::string> &)> answer;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->calls.push_back(words);
            refuse = f->refuse;
            answer = f->answer;
        }
        if (refuse)
            return refuse;
        if (answer)
            answer(done, user, words);
        else
            done(user, 0, ("ran " + words[0] + "\n").c_str());
        return 0;
    }
    static int request(void *core, const char *type, const char *data, int sign, app_req_done done,
                       void *arg)
    {
        FakeCore *f = static_cast<FakeCore *>(core);
        int rc;
        const char *reply;
        {
            std::lock_guard<std::mutex> g(f->lock);
            f->calls.push_back({"request", type, data ? data : "(null)", sign ? "sign" : "nosign"});
            rc = f->request_rc;
            reply = f->request_reply;
        }
        if (rc)
            return rc;
        done(arg, 0, reply);
        return 0;
    }
    static char *status_json(void *core)
    {
        FakeCore *f = static_cast<FakeCore *>(core);
        std::lock_guard<std::mutex> g(f->lock);
        return f->status.empty() ? nullptr : strdup(f->status.c_str());
    }
    static char *config_json(void *) { return strdup("{\"log_level\":\"info\"}\n"); }
    static int config_set(void *core, const char *key, const char *value, int save, char *err,
                          size_t err_size)
    {
        FakeCore *f = static_cast<FakeCore *>(core);
        std::lock_guard<std::mutex> g(f->lock);
        f->config_sets.push_back(std::string(key) + "=" + value + (save ? " save" : " nosave"));
        if (f->config_rc < 0)
            snprintf(err, err_size, "%s: not a configuration key", key);
        return f->config_rc;
    }
    static void free_str(char *s) { free(s); }

    std::vector<std::string> last()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls.empty() ? std::vector<std::string>{} : calls.back();
    }
    size_t call_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

inline const app_core_api FAKE_API = {FakeCore::command, FakeCore::request, FakeCore::status_json,
                                      FakeCore::config_json, FakeCore::config_set,
                                      FakeCore::free_str};

// A control listener with the daemon's routes over a fake core, its loop on its own thread.
struct Daemon {
    app_ctx ctx{};
    FakeCore core;
    std::string address, token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    std::string console_url; // "http://IP:PORT/RUN/": the web console of this run
    std::string console;     // its IP:PORT
    std::thread thread;

    explicit Daemon(const qix_web_file *files = nullptr, int nfiles = 0)
    {
        address = "127.0.0.1:" + std::to_string(free_port());
        ctx.loop = qix_loop_new();
        ctx.api = &FAKE_API;
        ctx.core = &core;
        char err[300];
        ctx.ctl = qix_ctl_listen(ctx.loop, address.c_str(), token.c_str(), app_route, &ctx, err,
                                 sizeof err);
        if (files)
            qix_ctl_set_files(ctx.ctl, files, nfiles);
        if (qix_ctl_console(ctx.ctl, err, sizeof err) == 0) {
            console_url = qix_ctl_console_url(ctx.ctl);
            console = console_url.substr(7, console_url.find('/', 7) - 7);
        }
        thread = std::thread([this] { qix_loop_run(ctx.loop); });
    }
    void stop()
    {
        if (!thread.joinable())
            return;
        qix_loop_stop(ctx.loop);
        thread.join();
    }
    ~Daemon()
    {
        stop();
        qix_ctl_close(ctx.ctl);
        qix_loop_free(ctx.loop);
    }
    std::string url(const std::string &path) const { return "http://" + address + path; }
    // A path under the console's address (with the run's prefix for its files).
    std::string at_console(const std::string &path) const { return "http://" + console + path; }
    std::string auth() const { return "-H 'Authorization: Bearer " + token + "' "; }
};

} // namespace contest
