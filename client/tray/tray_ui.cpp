// What the window thread decides, apart from the window system: the menu's items, what a new
// state or a finished action shows, what each menu item runs.
#include <cstdio>
#include <cstring>

#include "tray.h"

// Turns the tray's state into what the user sees and may do, without touching the window system.
// Each polled state is stored in the tray_ui, compared with the one before it, and may yield a
// balloon or a request to start qix. The menu is built from that stored state and the count of
// running actions, and a chosen item's id leads to its command row. The expectation of a stop
// spans several calls: it is set by tray_expect_down, stamped again when the action ends, and
// cleared by a later poll that finds qix running.
static const char MISSING_QIX[] = "找不到 qix 程序（应与 qix-tray 放在同一目录）";
static const char QUIT_QUESTION[] =
    "退出后 qix 也会停止：所有会话和端口转发都会断开，别人也连不上这台电脑。\n\n退出？";

// tray_action_of picks rows by fixed index, so a row moved or inserted here must be matched there.
static const tray_action ACTIONS[] = {
    {"web", nullptr, "打开控制台失败", 0, nullptr},
    {"start", nullptr, "qix 启动失败", 0, nullptr},
    {"stop", nullptr, "qix 停止失败", 1, nullptr},
    {"restart", nullptr, "qix 重启失败", 1, nullptr},
    {"account", "logout", "注销失败", 0,
     "注销这台电脑上的账户？账户中的端口映射会停止，已保存的节点仍可凭配对连接。"},
};

const tray_action *tray_action_of(int id)
{
    switch (id) {
    case TRAY_ID_CONSOLE:
        return &ACTIONS[0];
    case TRAY_ID_START:
        return &ACTIONS[1];
    case TRAY_ID_STOP:
        return &ACTIONS[2];
    case TRAY_ID_RESTART:
        return &ACTIONS[3];
    case TRAY_ID_LOGOUT:
        return &ACTIONS[4];
    default:
        return nullptr;
    }
}

static bool runs(int state) { return state == TRAY_RUNNING || state == TRAY_ONLINE; }

static void add(tray_item *items, int max, int *n, int id, const char *text, bool grey)
{
    // A full array drops the item and leaves *n alone, so callers must check the last id before
    // setting flags on it.
    if (*n >= max)
        return;
    tray_item &it = items[(*n)++];
    memset(&it, 0, sizeof it);
    it.id = id;
    snprintf(it.text, sizeof it.text, "%s", text ? text : "");
    it.grey = grey;
}

int tray_menu(const tray_ui *ui, int autostart, tray_item *items, int max)
{
    int state = ui->have_st ? ui->st.state : TRAY_NONE;
    bool busy = ui->busy > 0, on = runs(state);
    char line[160];
    tray_state none{};
    tray_describe(ui->have_st ? &ui->st : &none, line, sizeof line);
    int n = 0;
    add(items, max, &n, TRAY_ID_STATE, line, true);
    add(items, max, &n, TRAY_ID_SEPARATOR, nullptr, false);
    add(items, max, &n, TRAY_ID_CONSOLE, "打开控制台", false);
    if (n > 0 && items[n - 1].id == TRAY_ID_CONSOLE)
        items[n - 1].is_default = 1;
    add(items, max, &n, TRAY_ID_SEPARATOR, nullptr, false);
    add(items, max, &n, TRAY_ID_START, "启动 qix", on || busy);
    add(items, max, &n, TRAY_ID_STOP, "停止 qix", !on || busy);
    add(items, max, &n, TRAY_ID_RESTART, "重启 qix", !on || busy);
    add(items, max, &n, TRAY_ID_SEPARATOR, nullptr, false);
    if (on && ui->st.account[0])
        add(items, max, &n, TRAY_ID_LOGOUT, "注销账户", state != TRAY_ONLINE || busy);
    else
        add(items, max, &n, TRAY_ID_LOGIN, "登录账户…", state != TRAY_ONLINE);
    add(items, max, &n, TRAY_ID_SEPARATOR, nullptr, false);
    bool system = autostart == TRAY_AUTO_SYSTEM;
    add(items, max, &n, TRAY_ID_AUTOSTART,
        system ? "登录这台电脑时启动（所有用户）" : "登录这台电脑时启动", system);
    // With max 10 the item was dropped and items[9] is the separator, which must not get the check
    // mark.
    if (n > 0 && items[n - 1].id == TRAY_ID_AUTOSTART) {
        items[n - 1].checkable = 1;
        items[n - 1].checked = autostart != TRAY_AUTO_OFF;
    }
    add(items, max, &n, TRAY_ID_QUIT, "退出", false);
    return n;
}

tray_news tray_on_state(tray_ui *ui, const tray_state *st)
{
    tray_news news{};
    bool first = !ui->have_st;
    int before = ui->st.state;
    ui->st = *st;
    ui->have_st = 1;
    // Only the step from running to down counts: the next poll finds "before" already down, so the
    // balloon shows once per stop.
    if (!first && runs(before) && st->state == TRAY_DOWN && !ui->expect_down && !ui->busy) {
        news.stopped_balloon = 1;
        return news;
    }
    // A poll that began before the user's stop ended may still find the daemon running: the
    // stop waits for the daemon's end, which keeps answering until then.
    if (runs(st->state) && st->began_ms > ui->expect_ms && !ui->busy)
        ui->expect_down = 0;
    // Only the first state can ask for a start, so a qix stopped later is not started again from
    // here.
    if (first && ui->start_qix && (st->state == TRAY_NEVER || st->state == TRAY_DOWN))
        news.start = 1;
    return news;
}

void tray_expect_down(tray_ui *ui)
{
    ui->expect_down = 1;
    ui->expect_ms = tray_ms();
}

void tray_action_ended(tray_ui *ui, const tray_action *a)
{
    if (ui->busy > 0)
        ui->busy--;
    // If the stop ends at 5000 ms, a poll begun at 4900 that still saw qix running leaves the
    // expectation set; one begun at 5001 clears it.
    if (a && a->expect_down && ui->expect_down)
        ui->expect_ms = tray_ms(); // only a poll begun from now on can end the expectation
}

void tray_action_text(const tray_action *a, int status, const char *output, char *out,
                      size_t size)
{
    // A negative status means no exit status was obtained, so the missing-program text replaces
    // the output.
    if (status == 0)
        snprintf(out, size, "%s", "");
    else
        snprintf(out, size, "%s\n%s", a->fail, status < 0 ? MISSING_QIX : output);
}

void tray_split(char *text, const char **title, const char **body)
{
    // Cuts the text in place: both results point into the caller's buffer, except that a text
    // without a line end gets a constant empty body.
    char *nl = strchr(text, '\n');
    *title = text;
    *body = "";
    if (nl) {
        *nl = 0;
        *body = nl + 1;
    }
}

const char *tray_quit_question(const tray_ui *ui)
{
    return ui->have_st && runs(ui->st.state) && !ui->st.service[0] ? QUIT_QUESTION : nullptr;
}

bool tray_files_wanted(const tray_state *st)
{
    return runs(st->state) && st->service[0] && st->files && !st->files_user;
}
