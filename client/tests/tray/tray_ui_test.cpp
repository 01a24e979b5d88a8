// What the tray's window decides without a display: the menu's items and greyed entries, the
// notifications a new state or a finished action gives, the quit question, the user's file
// server, the autostart entry and the one-instance lock.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/file_io.h"
#include "testutil.h"
#include "tray.h"

namespace tray_ui_test {

namespace {

// Builds tray_ui and tray_state values by hand and compares what the tray's functions return for
// them, mostly through tables with one row per situation. The menu tests make a tray_ui with
// ui_with and look entries up by id with item, which gives nullptr for an id that is not in the
// menu. The state test instead keeps one tray_ui through a sequence of states, because each answer
// depends on what came before. The autostart and lock tests work on real files, so they first
// point the environment variables at temporary folders.
const tray_item *item(const tray_item *items, int n, int id)
{
    for (int i = 0; i < n; i++)
        if (items[i].id == id)
            return &items[i];
    return nullptr;
}

// Fields not named here stay zero, so the service is empty, no stop is expected and --start-qix is
// off unless a test sets them afterwards.
tray_ui ui_with(int have, int state, int busy, const char *account = "")
{
    tray_ui ui{};
    ui.have_st = have;
    ui.st.state = state;
    ui.busy = busy;
    snprintf(ui.st.account, sizeof ui.st.account, "%s", account);
    return ui;
}

TEST(TrayMenu, ItemsGreyedByStateAndBusyActions)
{
    // The rows tell the two kinds of greying apart. Start, stop and restart turn grey for either
    // busy value used here, while the account entry depends on which one: busy 2 leaves login
    // usable and busy 1 greys logout. The account entry is also grey in each state but
    // TRAY_ONLINE. With have 0 no state has arrived yet, and start is still offered.
    struct Case {
        int have, state, busy;
        const char *account;
        const char *line;
        int start, stop, restart; // greyed
        int account_id, account_grey;
    } cases[] = {
        {0, TRAY_NONE, 0, "", "qix …", 0, 1, 1, TRAY_ID_LOGIN, 1},
        {1, TRAY_NEVER, 0, "", "qix 还没有运行过", 0, 1, 1, TRAY_ID_LOGIN, 1},
        {1, TRAY_DOWN, 1, "", "qix 未运行", 1, 1, 1, TRAY_ID_LOGIN, 1},
        {1, TRAY_RUNNING, 0, "", "运行中，未连接平台", 1, 0, 0, TRAY_ID_LOGIN, 1},
        {1, TRAY_RUNNING, 0, "42", "运行中，未连接平台", 1, 0, 0, TRAY_ID_LOGOUT, 1},
        {1, TRAY_ONLINE, 0, "", "在线（未登录）", 1, 0, 0, TRAY_ID_LOGIN, 0},
        {1, TRAY_ONLINE, 2, "", "在线（未登录）", 1, 1, 1, TRAY_ID_LOGIN, 0},
        {1, TRAY_ONLINE, 0, "42", "在线（42）", 1, 0, 0, TRAY_ID_LOGOUT, 0},
        {1, TRAY_ONLINE, 1, "42", "在线（42）", 1, 1, 1, TRAY_ID_LOGOUT, 1},
    };
    for (const Case &c : cases) {
        tray_ui ui = ui_with(c.have, c.state, c.busy, c.account);
        tray_item items[TRAY_MENU_MAX];
        int n = tray_menu(&ui, TRAY_AUTO_OFF, items, TRAY_MENU_MAX);
        // Joining the ids checks order, separation and absence of extra entries in one comparison.
        // Id 0 recurs between the groups, so item cannot tell those entries apart.
        std::string ids;
        for (int i = 0; i < n; i++)
            ids += std::to_string(items[i].id) + " ";
        // Login and logout share one place in the menu, chosen by whether the account is empty, so
        // the other one must be missing altogether and not merely grey.
        int other = c.account_id == TRAY_ID_LOGIN ? TRAY_ID_LOGOUT : TRAY_ID_LOGIN;
        EXPECT_EQ(ids, "100 0 101 0 102 103 104 0 " + std::to_string(c.account_id) + " 0 107 108 ");
        EXPECT_EQ(item(items, n, other), nullptr);
        EXPECT_STREQ(items[0].text, c.line);
        EXPECT_TRUE(items[0].grey);
        EXPECT_FALSE(item(items, n, TRAY_ID_CONSOLE)->grey);
        EXPECT_TRUE(item(items, n, TRAY_ID_CONSOLE)->is_default);
        EXPECT_EQ(item(items, n, TRAY_ID_START)->grey, c.start) << c.line << " busy " << c.busy;
        EXPECT_EQ(item(items, n, TRAY_ID_STOP)->grey, c.stop) << c.line;
        EXPECT_EQ(item(items, n, TRAY_ID_RESTART)->grey, c.restart) << c.line;
        EXPECT_EQ(item(items, n, c.account_id)->grey, c.account_grey) << c.line;
        EXPECT_STREQ(item(items, n, TRAY_ID_QUIT)->text, "退出");
    }
}

TEST(TrayMenu, AutostartItem)
{
    // An entry for all users shows as checked but grey: it is in force, and this user's menu can't
    // switch it off.
    struct Case {
        int autostart;
        const char *text;
        int checked, grey;
    } cases[] = {
        {TRAY_AUTO_OFF, "登录这台电脑时启动", 0, 0},
        {TRAY_AUTO_ON, "登录这台电脑时启动", 1, 0},
        {TRAY_AUTO_SYSTEM, "登录这台电脑时启动（所有用户）", 1, 1},
    };
    for (const Case &c : cases) {
        tray_ui ui = ui_with(1, TRAY_ONLINE, 0);
        tray_item items[TRAY_MENU_MAX];
        int n = tray_menu(&ui, c.autostart, items, TRAY_MENU_MAX);
        const tray_item *it = item(items, n, TRAY_ID_AUTOSTART);
        ASSERT_NE(it, nullptr);
        EXPECT_STREQ(it->text, c.text);
        EXPECT_TRUE(it->checkable);
        EXPECT_EQ(it->checked, c.checked);
        EXPECT_EQ(it->grey, c.grey);
    }
}

// A sequence of states and what each one shows.
TEST(TrayMenu, NewStatesAndWhatTheyShow)
{
    qixtest::FakeClock clock;
    struct Step {
        int state;
        int set_expect, busy; // before the state arrives
        int ended;            // the stop's action ended after the poll began
        int stale;            // the poll began before the user's stop (or its end)
        int balloon, start, expect_after;
    };
    // An expected stop outlives the DOWN state that fulfils it: in "stopped from the menu" two
    // DOWN states in a row stay silent, the ONLINE after them clears expect_down, and only the
    // next DOWN gives a balloon. While an action is busy, a running state does not clear it.
    struct Case {
        const char *name;
        int start_qix;
        std::vector<Step> steps;
    } cases[] = {
        {"dies by itself", 0,
         {{TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0}, {TRAY_DOWN, 0, 0, 0, 0, 1, 0, 0}}},
        {"stopped from the menu", 0,
         {{TRAY_RUNNING, 0, 0, 0, 0, 0, 0, 0}, {TRAY_DOWN, 1, 0, 0, 0, 0, 0, 1},
          {TRAY_DOWN, 0, 0, 0, 0, 0, 0, 1}, {TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0},
          {TRAY_DOWN, 0, 0, 0, 0, 1, 0, 0}}},
        // A poll that was under way when the user chose stop still finds the daemon running;
        // that must not make the stop it asked for look like a death.
        {"a poll begun before the stop", 0,
         {{TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0}, {TRAY_ONLINE, 1, 1, 0, 1, 0, 0, 1},
          {TRAY_DOWN, 0, 0, 0, 0, 0, 0, 1}}},
        // The stop waits for the daemon's end, and the daemon answers until then: polls begun
        // while the stop runs, even one whose answer comes after it ended, find it running.
        {"polls while the stop runs", 0,
         {{TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0}, {TRAY_ONLINE, 1, 1, 0, 0, 0, 0, 1},
          {TRAY_ONLINE, 0, 1, 1, 1, 0, 0, 1}, {TRAY_DOWN, 0, 0, 0, 0, 0, 0, 1}}},
        {"while an action runs", 0,
         {{TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0}, {TRAY_DOWN, 0, 1, 0, 0, 0, 0, 0}}},
        {"never ran, --start-qix", 1,
         {{TRAY_NEVER, 0, 0, 0, 0, 0, 1, 0}, {TRAY_NEVER, 0, 0, 0, 0, 0, 0, 0}}},
        {"not running, --start-qix", 1,
         {{TRAY_DOWN, 0, 0, 0, 0, 0, 1, 0}, {TRAY_DOWN, 0, 0, 0, 0, 0, 0, 0}}},
        {"running, --start-qix", 1, {{TRAY_ONLINE, 0, 0, 0, 0, 0, 0, 0}}},
        {"not running", 0, {{TRAY_DOWN, 0, 0, 0, 0, 0, 0, 0}}},
        {"never ran then running", 0,
         {{TRAY_NEVER, 0, 0, 0, 0, 0, 0, 0}, {TRAY_RUNNING, 0, 0, 0, 0, 0, 0, 0},
          {TRAY_NEVER, 0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        // One ui serves all steps of a case, since a balloon needs the previous state and
        // start_qix must act on the first state only.
        tray_ui ui{};
        ui.start_qix = c.start_qix;
        int i = 0;
        for (const Step &s : c.steps) {
            clock.advance(10);
            // Each step spreads its events over time. If the step begins at T, a stale poll began
            // at T+10, the user's stop comes at T+20 and the action's end at T+30. A stale answer
            // is thus older than both, while any other poll carries T+30. Without the advances the
            // times would be equal and the stale rows would prove nothing.
            int64_t began = clock.mono();
            clock.advance(10);
            if (s.set_expect)
                tray_expect_down(&ui);
            clock.advance(10);
            ui.busy = s.busy;
            // The end is reported before the late answer, so that a poll begun during the stop
            // reaches tray_on_state with the stop already over.
            if (s.ended)
                tray_action_ended(&ui, tray_action_of(TRAY_ID_STOP));
            tray_state st{};
            st.state = s.state;
            st.began_ms = s.stale ? began : clock.mono();
            tray_news news = tray_on_state(&ui, &st);
            EXPECT_EQ(news.stopped_balloon, s.balloon) << c.name << " step " << i;
            EXPECT_EQ(news.start, s.start) << c.name << " step " << i;
            EXPECT_EQ(ui.expect_down, s.expect_after) << c.name << " step " << i;
            // The new state is stored even when it shows nothing, as the next step compares
            // against it.
            EXPECT_EQ(ui.st.state, s.state);
            i++;
        }
    }
}

TEST(TrayMenu, ActionsTheirTextsQuitAndFileServer)
{
    // Stop and restart both take the daemon down on purpose, so these two set expect_down. Logout
    // is the one action here that asks for confirmation first.
    struct Case {
        int id;
        const char *verb, *arg, *fail;
        int expect;
        bool confirm;
    } cases[] = {
        {TRAY_ID_CONSOLE, "web", nullptr, "打开控制台失败", 0, false},
        {TRAY_ID_START, "start", nullptr, "qix 启动失败", 0, false},
        {TRAY_ID_STOP, "stop", nullptr, "qix 停止失败", 1, false},
        {TRAY_ID_RESTART, "restart", nullptr, "qix 重启失败", 1, false},
        {TRAY_ID_LOGOUT, "account", "logout", "注销失败", 0, true},
    };
    for (const Case &c : cases) {
        const tray_action *a = tray_action_of(c.id);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->verb, c.verb);
        // A null arg becomes an empty string on both sides, since a std::string must not be built
        // from a null pointer.
        EXPECT_EQ(a->arg ? std::string(a->arg) : "", c.arg ? std::string(c.arg) : "");
        EXPECT_STREQ(a->fail, c.fail);
        EXPECT_EQ(a->expect_down, c.expect);
        EXPECT_EQ(a->confirm != nullptr, c.confirm);
    }
    // These entries have no action to run, so a caller has to handle nullptr for them.
    for (int id : {TRAY_ID_LOGIN, TRAY_ID_AUTOSTART, TRAY_ID_QUIT, TRAY_ID_STATE})
        EXPECT_EQ(tray_action_of(id), nullptr) << id;

    const tray_action *start = tray_action_of(TRAY_ID_START);
    char text[512];
    // Success leaves the text empty whatever the program printed. A failure carries the action's
    // title and the program's output, and -1 replaces the output with the message that the program
    // was not found.
    tray_action_text(start, 0, "started", text, sizeof text);
    EXPECT_STREQ(text, "");
    tray_action_text(start, 1, "qix start: the daemon did not start", text, sizeof text);
    const char *title, *body;
    tray_split(text, &title, &body);
    EXPECT_STREQ(title, "qix 启动失败");
    EXPECT_STREQ(body, "qix start: the daemon did not start");
    tray_action_text(start, -1, "", text, sizeof text);
    tray_split(text, &title, &body);
    EXPECT_STREQ(body, "找不到 qix 程序（应与 qix-tray 放在同一目录）");
    // A text without a body still gives a usable pointer: the body is an empty string, not null.
    char one[] = "no body";
    tray_split(one, &title, &body);
    EXPECT_STREQ(title, "no body");
    EXPECT_STREQ(body, "");

    // Quitting is questioned only when a daemon is up and no service name is set.
    tray_ui ui = ui_with(1, TRAY_ONLINE, 0);
    EXPECT_NE(tray_quit_question(&ui), nullptr);
    snprintf(ui.st.service, sizeof ui.st.service, "qix");
    EXPECT_EQ(tray_quit_question(&ui), nullptr); // a service goes on without the tray
    ui = ui_with(1, TRAY_DOWN, 0);
    EXPECT_EQ(tray_quit_question(&ui), nullptr);
    ui = ui_with(0, TRAY_NONE, 0);
    EXPECT_EQ(tray_quit_question(&ui), nullptr);

    // The tray starts the file server only if four things hold together: the daemon runs, it is a
    // service, files is set and files_user is not. Each false row breaks just one of them.
    struct Files {
        int state;
        const char *service;
        int files, files_user;
        bool want;
    } files[] = {
        {TRAY_ONLINE, "qix", 1, 0, true},
        {TRAY_RUNNING, "qix", 1, 0, true},
        {TRAY_ONLINE, "qix", 1, 1, false}, // this user's server runs
        {TRAY_ONLINE, "", 1, 0, false},    // the daemon runs as this user and starts it itself
        {TRAY_ONLINE, "qix", 0, 0, false}, // no file sharing
        {TRAY_DOWN, "qix", 1, 0, false},
    };
    for (const Files &f : files) {
        tray_state st{};
        st.state = f.state;
        snprintf(st.service, sizeof st.service, "%s", f.service);
        st.files = f.files;
        st.files_user = f.files_user;
        EXPECT_EQ(tray_files_wanted(&st), f.want) << f.state << f.service << f.files << f.files_user;
    }
}

TEST(TrayDesktop, AutostartEntryOnAndOff)
{
    qixtest::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // Keeps an autostart entry installed on the test machine from deciding the result. The file
    // does not exist yet, so the first answers concern the user's entry alone.
    setenv("QIX_TEST_TRAY_SYSTEM_AUTOSTART", home.file("system.desktop").c_str(), 1);
    const char *self = "/opt/my qix/bin/qix-tray";
    // Holds the characters that need escaping. A quote or dollar sign gets a backslash from the
    // quoting, which the string escape then doubles, so two stand before it in the file. The
    // backslash itself becomes four, and the percent sign is doubled.
    const char *conf = "/home/a \"b\"/$x/100%/c\\d.conf";
    EXPECT_EQ(tray_autostart_get(self, conf), TRAY_AUTO_OFF);
    ASSERT_EQ(tray_autostart_set(self, conf, 1), 0);
    EXPECT_EQ(tray_autostart_get(self, conf), TRAY_AUTO_ON);
    // The entry counts as on only for the same program and the same configuration that wrote it.
    EXPECT_EQ(tray_autostart_get(self, nullptr), TRAY_AUTO_OFF); // another configuration
    EXPECT_EQ(tray_autostart_get("/usr/bin/qix-tray", conf), TRAY_AUTO_OFF);
    std::string entry = qixtest::read_file(home.path() + "/.config/autostart/qix-tray.desktop");
    // The Exec line as the desktop entry's quoting and string escapes read it back.
    EXPECT_NE(entry.find("\nExec=\"/opt/my qix/bin/qix-tray\" --start-qix -c "
                         "\"/home/a \\\\\"b\\\\\"/\\\\$x/100%%/c\\\\\\\\d.conf\"\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    ASSERT_EQ(tray_autostart_set(self, conf, 0), 0);
    EXPECT_EQ(tray_autostart_get(self, conf), TRAY_AUTO_OFF);
    EXPECT_EQ(tray_autostart_set(self, conf, 0), 0); // already off
    // A newline would end the Exec line early, so such a path is refused.
    EXPECT_EQ(tray_autostart_set("/a\nb", nullptr, 1), -1);

    // XDG_CONFIG_HOME is the folder when set; the system's entry wins over the user's.
    setenv("XDG_CONFIG_HOME", home.file("cfg").c_str(), 1);
    ASSERT_EQ(tray_autostart_set(self, nullptr, 1), 0);
    EXPECT_FALSE(qixtest::read_file(home.path() + "/cfg/autostart/qix-tray.desktop").empty());
    // This entry has no Exec line at all: its presence is enough, whichever configuration is asked
    // about.
    qix_file_write(home.file("system.desktop").c_str(), "[Desktop Entry]\n", 16, 0644);
    EXPECT_EQ(tray_autostart_get(self, nullptr), TRAY_AUTO_SYSTEM);
    EXPECT_EQ(tray_autostart_get(self, conf), TRAY_AUTO_SYSTEM);
}

TEST(TrayDesktop, OneInstanceLock)
{
    qixtest::TempDir run;
    setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
    // The returned descriptor holds the lock, so the caller must keep it open for as long as the
    // tray runs.
    int first = tray_lock();
    ASSERT_GE(first, 0);
    // The refusal works within one process too, so the lock can't be of the kind a process owns as
    // a whole, such as a POSIX record lock.
    EXPECT_EQ(tray_lock(), -1); // a second tray of this user
    close(first);
    int again = tray_lock();
    EXPECT_GE(again, 0);
    close(again);
    // The file stays after the lock is released, so its existence alone does not mean that a tray
    // is running.
    EXPECT_EQ(access(run.file("qix-tray.lock").c_str(), F_OK), 0);
}

} // namespace

} // namespace tray_ui_test
