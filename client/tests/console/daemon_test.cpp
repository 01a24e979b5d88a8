// The one-shot run ("run --once") with the real core and a test module standing in for the node
// commands: it waits for the sessions the node command opened, ends with the last one (status 1
// when one ended for another reason than "closed"), and ends at once when none opened.
#include <future>
#include <gtest/gtest.h>

#include "app.h"
#include "engine/core/engine.h"
#include "platform/loop.h"
#include "qix/module.h"
#include "testutil.h"

namespace daemon_test {

namespace {

std::string g_text;                                    // what "node add" answers
std::vector<std::pair<std::string, std::string>> g_done; // peer_done events: peer, why

void emit_done(qix_loop *, void *arg)
{
    qix_engine *e = static_cast<qix_engine *>(arg);
    for (const auto &[peer, why] : g_done)
        qix_emit(e, "peer_done", "{\"peer\":\"%s\",\"why\":\"%s\"}", peer.c_str(), why.c_str());
}

int node_cmd(qix_engine *e, int, const char *const *, qix_cmd_done, void *, qix_out *out)
{
    qix_out_printf(out, "%s", g_text.c_str());
    // The sessions end once the engine runs.
    qix_timer_add(qix_engine_loop(e), 0, emit_done, e);
    return 0;
}

const qix_module_cmd CMDS[] = {{"node", node_cmd}, {nullptr, nullptr}};
const qix_module MODULE = {.name = "testnodes", .cmds = CMDS};

// Runs a one-shot run of one direct node; its exit status, or -1 when it did not end.
int run_once(const qixtest::TempDir &dir)
{
    static int registered = qix_register_module(&MODULE);
    EXPECT_EQ(registered, 0);
    static app_ctx ctx;
    ctx = app_ctx{};
    ctx.mode = APP_MODE_ONCE;
    snprintf(ctx.conf_path, sizeof ctx.conf_path, "%s", dir.file("none.conf").c_str());
    snprintf(ctx.data_dir, sizeof ctx.data_dir, "%s", dir.path().c_str());
    ctx.node_args[0] = "127.0.0.1:1";
    ctx.node_argc = 1;
    qix_out_printf(&ctx.overrides, "direct = \n");
    auto done = std::async(std::launch::async, [] { return run_long(&ctx, APP_ROLE_DIRECT); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        qix_loop_stop(ctx.loop); // free the thread before failing
        done.wait();
        return -1;
    }
    int rc = done.get();
    qix_out_free(&ctx.overrides);
    return rc;
}

} // namespace

TEST(OneShot, EndsWithItsSessions)
{
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> done;
        int status;
    } cases[] = {
        {"a: connecting\n", {{"a", "closed"}}, 0},
        {"a: connecting\nb: connecting\n", {{"a", "closed"}, {"b", "closed"}}, 0},
        {"a: connecting\nb: connecting\n", {{"a", "closed"}, {"b", "timeout"}}, 1},
        // A node named twice opens one session.
        {"a: connecting\na: connecting\n", {{"a", "refused"}}, 1},
        // No session opened (the node was there already): nothing to wait for.
        {"a: already a peer (connecting)\n", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qixtest::TempDir dir;
        g_text = c.text;
        g_done = c.done;
        EXPECT_EQ(run_once(dir), c.status);
    }
}

} // namespace daemon_test
