// Helpers of the service tests: a site (a directory with a configuration whose control address
// is a free loopback port), qix run there with extra environment variables, and the clean-up of
// the daemons a test started in the background (found by the site's directory in their command
// lines). Programs in the background are qixtest::Child (child.h).
#pragma once
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../console/console_util.h"
#include "../console/qix_proc.h"
#include "child.h"
#include "testutil.h"

namespace svctest {

using Env = std::map<std::string, std::string>;

using Proc = qixtest::Child;

// A file of /proc (whose size says nothing) read whole.
inline std::string proc_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "re");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    if (f)
        fclose(f);
    return s;
}

// A process's command line, its words joined by blanks.
inline std::string cmdline(pid_t pid)
{
    std::string c = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &ch : c)
        if (ch == 0)
            ch = ' ';
    return c;
}

// Every process whose command line mentions text: their ids.
inline std::vector<pid_t> pids_with(const std::string &text)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        if (cmdline(pid).find(text) != std::string::npos)
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

struct Site {
    qixtest::TempDir dir;
    std::string control = "127.0.0.1:" + std::to_string(qixtest::free_port());
    std::string conf = dir.file("qix.conf");
    Env env;

    explicit Site(const std::string &extra = "")
    {
        contest::write_file(conf, "control = " + control + "\n" + extra);
    }
    ~Site()
    {
        // A daemon left running in the background: asked to stop, then ended.
        contest::qix_run(dir.path(), {"-c", conf, "stop"});
        for (pid_t pid : pids_with(conf))
            kill(pid, SIGKILL);
    }
    contest::Run qix(std::vector<std::string> args, const Env &extra = {})
    {
        args.insert(args.begin(), {"-c", conf});
        std::string cmd = "cd " + contest::quote(dir.path()) + " && env";
        Env all = env;
        for (const auto &[k, v] : extra)
            all[k] = v;
        for (const auto &[k, v] : all)
            cmd += " " + contest::quote(k + "=" + v);
        cmd += " " + contest::quote(QIX_BIN);
        for (const std::string &a : args)
            cmd += " " + contest::quote(a);
        return contest::run(cmd + " </dev/null");
    }
    // The daemons of this site that run now.
    std::vector<pid_t> daemons() { return pids_with(conf + " --dir"); }
    std::string token() { return qixtest::read_file(dir.file("control.token")); }
    // GET /v1/status with curl: the body, "" when it does not answer.
    std::string status()
    {
        std::string tok = token();
        while (!tok.empty() && (tok.back() == '\n' || tok.back() == ' '))
            tok.pop_back();
        return contest::run("curl -s --max-time 5 -H " + contest::quote("Authorization: Bearer " + tok) +
                            " http://" + control + "/v1/status")
            .out;
    }
};

} // namespace svctest
