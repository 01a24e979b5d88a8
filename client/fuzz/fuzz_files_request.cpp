// Fuzzes the file-server child's request handling as a local process or a web page reaches it:
// the input is the bytes of one connection to a share's listener on a loopback port, served by
// the child's own handler beneath a share made once for the run (files, a folder, links inside
// and out of it, a FIFO). The Host check, the method, the target's reading and containment,
// Range, the folder page and the redirect all see what arrives; "$A" in the input stands for
// the listener's address (127.0.0.1:PORT).
//
// Beyond memory errors it checks that every reply is one HTTP response with a status the server
// gives, and that no byte of a file outside the share is ever sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files/serve.h"
#include "fuzz_http_conn.h"
#include "httpd.h"
#include "platform/log.h"
#include "platform/loop.h"

namespace {

const char OUTSIDE[] = "outside-the-share-7f3a"; // the text of every file out of reach
// The child's own limits (serve_main.cpp) but for the rate bound, which a fuzz run never meets.
const qix_httpd_limits LIMITS = {64, 0, 15000, 15000, 60000, 0, 0, 0};

serve_share g_shares[1];
std::string g_base, g_address;
qix_loop *g_loop;
uint16_t g_port;

void cleanup() { std::filesystem::remove_all(g_base); }

void put(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
        abort();
    close(fd);
}

void setup()
{
    if (g_loop)
        return;
    char tmpl[] = "/tmp/qix-fuzz-files-request-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_base = tmpl;
    atexit(cleanup);
    std::string root = g_base + "/share", other = g_base + "/share2";
    for (const std::string &d : {root, other, root + "/docs", root + "/docs/a b"})
        mkdir(d.c_str(), 0755);
    put(root + "/index.txt", "inside\n");
    put(root + "/docs/b.html", "<p>inside</p>\n");
    put(root + "/docs/a b/c%d.txt", "inside\n");
    put(other + "/secret", OUTSIDE);
    put(g_base + "/outside", OUTSIDE);
    symlink("index.txt", (root + "/in").c_str());
    symlink("../outside", (root + "/up").c_str());
    symlink("../share2/secret", (root + "/sib").c_str());
    symlink(g_base.c_str(), (root + "/base").c_str());
    mkfifo((root + "/fifo").c_str(), 0644);
    serve_share &sh = g_shares[0];
    sh.in_use = 1;
    snprintf(sh.name, sizeof sh.name, "files");
    snprintf(sh.dir, sizeof sh.dir, "%s", root.c_str());
    char *real = realpath(root.c_str(), nullptr);
    snprintf(sh.real, sizeof sh.real, "%s", real ? real : "");
    free(real);
    sh.root_fd = open(sh.real, O_PATH | O_DIRECTORY | O_CLOEXEC);
    qix_log_set_level(QIX_LOG_ERROR);
    g_loop = qix_loop_new();
    qix_httpd *http = g_loop ? qix_httpd_new(g_loop, &LIMITS, serve_request, nullptr) : nullptr;
    if (sh.root_fd < 0 || !http)
        abort();
    sh.listen_fd = fuzz_http::listen_socket(&g_port);
    sh.port = g_port;
    serve_set_shares(g_shares);
    if (qix_httpd_add(http, sh.listen_fd, 0) != 0)
        abort();
    g_address = "127.0.0.1:" + std::to_string(g_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    std::string request(reinterpret_cast<const char *>(data), size);
    fuzz_http::replace_all(request, "$A", g_address);
    fuzz_http::put_length(request);
    std::string reply = fuzz_http::exchange(g_loop, g_port, request);
    fuzz_http::status_of(reply);
    if (reply.find(OUTSIDE) != std::string::npos)
        abort();
    return 0;
}
