// qix-tray: the daemon's state as an icon in the desktop's tray, with its menu and
// notifications (GTK 3's status icon and libnotify).
//
// Threads: the GTK thread owns the icon, the menu and g_ui; one poller thread polls the daemon
// every 3 s (or at once when woken); every action that runs qix runs on a short thread of its
// own. The poller and the actions work on copies of g_t taken under g_lock and hand their
// results to the GTK thread only through g_idle_add.
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "crypto/crypto.h"
#include "tray.h"

constexpr int ICON_SIZE = 22;
constexpr size_t ACTION_OUT_BYTES = 2048;
constexpr size_t QUIT_OUT_BYTES = 512;

static std::mutex g_lock;       // around g_t
static tray_core g_t;
static tray_ui g_ui;            // GTK thread only
static std::mutex g_wake_lock;  // the poller's wake-up
static std::condition_variable g_wake;
static bool g_woken;
static GtkStatusIcon *g_icon;
static GdkPixbuf *g_icons[3];
static char g_self[1024];
static int64_t g_files_ms;      // poller thread only: the last start of the user's file server

// ---- icons and notifications ----------------------------------------------------------------

static GdkPixbuf *draw_icon(double r, double g, double b)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE);
    cairo_t *cr = cairo_create(s);
    double c = ICON_SIZE / 2.0;
    cairo_arc(cr, c, c, c - 1, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
    cairo_arc(cr, c, c, c / 2.2, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2.5);
    cairo_stroke(cr);
    cairo_move_to(cr, c + c / 4, c + c / 4);
    cairo_line_to(cr, ICON_SIZE - 3, ICON_SIZE - 3);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf *p = gdk_pixbuf_get_from_surface(s, 0, 0, ICON_SIZE, ICON_SIZE);
    cairo_surface_destroy(s);
    return p;
}

static void notify(const char *title, const char *body)
{
    NotifyNotification *n = notify_notification_new(title, body, nullptr);
    GError *err = nullptr;
    if (!notify_notification_show(n, &err)) {
        fprintf(stderr, "qix-tray: notification not shown: %s\n", err ? err->message : "?");
        g_clear_error(&err);
    }
    g_object_unref(n);
}

// The icon and its tooltip for the last state.
static void show_state(void)
{
    static int shown; // the icon shown: 0 at the start
    int state = g_ui.have_st ? g_ui.st.state : TRAY_NONE;
    // Direct connections only is all that a daemon without a platform does: green, as online.
    bool direct = g_ui.have_st && g_ui.st.direct;
    int icon = state == TRAY_ONLINE || direct ? 2 : state == TRAY_RUNNING ? 1 : 0;
    if (icon != shown)
        gtk_status_icon_set_from_pixbuf(g_icon, g_icons[icon]);
    shown = icon;
    tray_state none{};
    char tip[1024];
    tray_tooltip(g_ui.have_st ? &g_ui.st : &none, tip, sizeof tip, TRAY_TOOLTIP_CHARS);
    gtk_status_icon_set_tooltip_text(g_icon, tip);
}

// ---- actions --------------------------------------------------------------------------------

static void wake_poller(void)
{
    std::lock_guard<std::mutex> g(g_wake_lock);
    g_woken = true;
    g_wake.notify_one();
}

// An action's end on the GTK thread: which action, and its message.
struct action_end {
    const tray_action *a;
    char *msg;
};

static gboolean action_done(gpointer p)
{
    action_end *end = static_cast<action_end *>(p);
    char *msg = end->msg;
    tray_action_ended(&g_ui, end->a);
    delete end;
    if (msg && msg[0]) {
        const char *title, *body;
        tray_split(msg, &title, &body);
        notify(title, body);
    }
    free(msg);
    show_state();
    return G_SOURCE_REMOVE;
}

// Runs qix with the action's command on a thread of its own.
static void act(const tray_action *a)
{
    tray_core *copy = new tray_core;
    {
        std::lock_guard<std::mutex> g(g_lock);
        *copy = g_t;
    }
    g_ui.busy++;
    try {
        std::thread([copy, a] {
            char out[ACTION_OUT_BYTES];
            int rc = tray_qix(copy, out, sizeof out, a->verb, a->arg);
            qix_wipe(copy, sizeof *copy);
            delete copy;
            char text[ACTION_OUT_BYTES + 200];
            tray_action_text(a, rc, out, text, sizeof text);
            qix_wipe(out, sizeof out);
            {
                std::lock_guard<std::mutex> g(g_lock);
                tray_after_action(&g_t); // what the action did is seen at once
            }
            wake_poller();
            g_idle_add(action_done, new action_end{a, strdup(text)});
        }).detach();
    } catch (...) {
        g_ui.busy--;
        qix_wipe(copy, sizeof *copy);
        delete copy;
    }
}

static gboolean open_failed(gpointer p)
{
    char *msg = static_cast<char *>(p);
    const char *title, *body;
    tray_split(msg, &title, &body);
    notify(title, body);
    free(msg);
    return G_SOURCE_REMOVE;
}

// Opens the console: with the tray's credential of a running daemon through a new one-time
// code (on a thread of its own: it waits until the page has taken the code), else through
// "qix web", which starts the daemon when needed. A browser that does not open is told.
static void open_console(const char *page)
{
    int state = g_ui.have_st ? g_ui.st.state : TRAY_NONE;
    tray_core *copy = new tray_core;
    {
        std::lock_guard<std::mutex> g(g_lock);
        *copy = g_t;
    }
    if (!copy->token[0] || (state != TRAY_RUNNING && state != TRAY_ONLINE)) {
        qix_wipe(copy, sizeof *copy);
        delete copy;
        act(tray_action_of(TRAY_ID_CONSOLE));
        return;
    }
    try {
        std::thread([copy, page] {
            char msg[1024];
            int rc = tray_open_console(copy, page, msg, sizeof msg);
            qix_wipe(copy, sizeof *copy);
            delete copy;
            if (rc != 0)
                g_idle_add(open_failed, strdup(msg));
        }).detach();
    } catch (...) {
        qix_wipe(copy, sizeof *copy);
        delete copy;
    }
}

static bool ask(const char *question)
{
    GtkWidget *d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_OK_CANCEL, "%s", question);
    gtk_window_set_title(GTK_WINDOW(d), "qix");
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_window_present(GTK_WINDOW(d));
    bool ok = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(d);
    return ok;
}

static void quit(void)
{
    if (const char *q = tray_quit_question(&g_ui)) {
        if (!ask(q))
            return;
        tray_core copy;
        {
            std::lock_guard<std::mutex> g(g_lock);
            copy = g_t;
        }
        tray_expect_down(&g_ui);
        char out[QUIT_OUT_BYTES];
        int rc = tray_qix(&copy, out, sizeof out, "stop");
        qix_wipe(&copy, sizeof copy);
        if (rc != 0) { // the daemon still runs: say so before the tray goes
            char text[QUIT_OUT_BYTES + 200];
            tray_action_text(tray_action_of(TRAY_ID_STOP), rc, out, text, sizeof text);
            const char *title, *body;
            tray_split(text, &title, &body);
            notify(title, body);
        }
    }
    gtk_main_quit();
}

static void command(int id)
{
    const tray_action *a = tray_action_of(id);
    switch (id) {
    case TRAY_ID_CONSOLE:
        open_console(nullptr);
        break;
    case TRAY_ID_LOGIN:
        open_console("/account");
        break;
    case TRAY_ID_START:
    case TRAY_ID_STOP:
    case TRAY_ID_RESTART:
    case TRAY_ID_LOGOUT:
        if (a->confirm && !ask(a->confirm))
            break;
        if (a->expect_down)
            tray_expect_down(&g_ui);
        act(a);
        break;
    case TRAY_ID_AUTOSTART: {
        std::lock_guard<std::mutex> g(g_lock);
        int on = tray_autostart_get(g_self, g_t.conf[0] ? g_t.conf : nullptr);
        if (on != TRAY_AUTO_SYSTEM &&
            tray_autostart_set(g_self, g_t.conf[0] ? g_t.conf : nullptr, !on) != 0)
            notify("qix", (std::string("无法更改登录时启动：") + strerror(errno)).c_str());
        break;
    }
    case TRAY_ID_QUIT:
        quit();
        break;
    }
}

// ---- the menu -------------------------------------------------------------------------------

static void item_chosen(GtkMenuItem *, gpointer id) { command(GPOINTER_TO_INT(id)); }

static gboolean menu_free(gpointer menu)
{
    gtk_widget_destroy(GTK_WIDGET(menu));
    return G_SOURCE_REMOVE;
}

// The menu closes before its item's handler runs: it is freed once the handlers are done.
static void menu_closed(GtkMenuShell *menu, gpointer) { g_idle_add(menu_free, menu); }

static void menu_shown(GtkWidget *, gpointer) { fprintf(stderr, "qix-tray: menu open\n"); }

static void popup(GtkStatusIcon *icon, guint button, guint time, gpointer)
{
    int autostart;
    {
        std::lock_guard<std::mutex> g(g_lock);
        autostart = tray_autostart_get(g_self, g_t.conf[0] ? g_t.conf : nullptr);
    }
    tray_item items[TRAY_MENU_MAX];
    int n = tray_menu(&g_ui, autostart, items, TRAY_MENU_MAX);
    GtkWidget *menu = gtk_menu_new();
    for (int i = 0; i < n; i++) {
        GtkWidget *w;
        if (items[i].id == TRAY_ID_SEPARATOR) {
            w = gtk_separator_menu_item_new();
        } else if (items[i].checkable) {
            w = gtk_check_menu_item_new_with_label(items[i].text);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), items[i].checked);
        } else {
            w = gtk_menu_item_new_with_label(items[i].text);
        }
        if (items[i].is_default) {
            GtkWidget *label = gtk_bin_get_child(GTK_BIN(w));
            char *markup = g_markup_printf_escaped("<b>%s</b>", items[i].text);
            gtk_label_set_markup(GTK_LABEL(label), markup);
            g_free(markup);
        }
        gtk_widget_set_sensitive(w, !items[i].grey);
        if (items[i].id != TRAY_ID_SEPARATOR && items[i].id != TRAY_ID_STATE)
            g_signal_connect(w, "activate", G_CALLBACK(item_chosen), GINT_TO_POINTER(items[i].id));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(menu_closed), nullptr);
    g_signal_connect(menu, "map", G_CALLBACK(menu_shown), nullptr);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
}

static void left_click(GtkStatusIcon *, gpointer) { open_console(nullptr); }

static void embedded(GObject *icon, GParamSpec *, gpointer)
{
    if (gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon)))
        fprintf(stderr, "qix-tray: the icon is in the tray\n");
}

// ---- polling --------------------------------------------------------------------------------

static gboolean state_arrived(gpointer p)
{
    tray_state *st = static_cast<tray_state *>(p);
    int before = g_ui.have_st ? g_ui.st.state : -1;
    tray_news news = tray_on_state(&g_ui, st);
    delete st;
    show_state();
    if (g_ui.st.state != before) {
        char line[160];
        tray_describe(&g_ui.st, line, sizeof line);
        fprintf(stderr, "qix-tray: %s\n", line);
    }
    if (news.stopped_balloon)
        notify("qix 已停止运行", "可以在托盘菜单中重新启动它。");
    else if (news.start)
        act(tray_action_of(TRAY_ID_START));
    return G_SOURCE_REMOVE;
}

[[noreturn]] static void poller(void)
{
    const char *env = getenv("QIX_TEST_TRAY_POLL_MS");
    int poll_ms = env && atoi(env) > 0 ? atoi(env) : TRAY_POLL_MS;
    for (;;) {
        tray_state *st = new tray_state;
        tray_core copy;
        {
            std::lock_guard<std::mutex> g(g_lock);
            copy = g_t;
        }
        tray_poll(&copy, st);
        if (tray_files_wanted(st) && tray_files_server(&copy, &g_files_ms) < 0)
            fprintf(stderr, "qix-tray: cannot start the file server (%s)\n", copy.qix);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_t = copy;
        }
        qix_wipe(&copy, sizeof copy);
        g_idle_add(state_arrived, st);
        std::unique_lock<std::mutex> g(g_wake_lock);
        g_wake.wait_for(g, std::chrono::milliseconds(poll_ms), [] { return g_woken; });
        g_woken = false;
    }
}

// ---- start ----------------------------------------------------------------------------------

static void usage(void)
{
    fprintf(stderr, "Usage: qix-tray [--start-qix] [-c CONFIG]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    const char *conf = nullptr;
    char conf_abs[PATH_MAX];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--start-qix") == 0)
            g_ui.start_qix = 1;
        else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            conf = argv[++i];
        else
            usage();
    }
    if (conf && conf[0] != '/') {
        // Stored in the autostart entry and handed to qix: made absolute first.
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd) || snprintf(conf_abs, sizeof conf_abs, "%s/%s", cwd, conf) >= (int)sizeof conf_abs)
            usage();
        conf = conf_abs;
    }
    if (conf && strlen(conf) > sizeof g_t.conf - 1) {
        fprintf(stderr, "qix-tray: the configuration path is too long\n");
        return 2;
    }
    if (tray_lock() < 0) {
        fprintf(stderr, "qix-tray: a tray of this user runs already\n");
        return 0;
    }
    ssize_t n = readlink("/proc/self/exe", g_self, sizeof g_self - 1);
    g_self[n > 0 ? n : 0] = 0;
    tray_init(&g_t, g_self, conf);
    g_set_prgname("qix-tray");
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "qix-tray: cannot open the display\n");
        return 1;
    }
    notify_init("qix");
    g_icons[0] = draw_icon(0.55, 0.55, 0.55);
    g_icons[1] = draw_icon(0.90, 0.60, 0.15);
    g_icons[2] = draw_icon(0.18, 0.62, 0.31);
    g_icon = gtk_status_icon_new_from_pixbuf(g_icons[0]);
    gtk_status_icon_set_title(g_icon, "qix");
    gtk_status_icon_set_name(g_icon, "qix-tray");
    gtk_status_icon_set_tooltip_text(g_icon, "qix …");
    g_signal_connect(g_icon, "activate", G_CALLBACK(left_click), nullptr);
    g_signal_connect(g_icon, "popup-menu", G_CALLBACK(popup), nullptr);
    g_signal_connect(g_icon, "notify::embedded", G_CALLBACK(embedded), nullptr);
    std::thread(poller).detach(); // never joined: it ends with the process
    gtk_main();
    notify_uninit();
    fflush(stderr);
    _exit(0); // the poller may be in the middle of a poll
}
