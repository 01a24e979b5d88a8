// The modules registry and the engine's calls of module slots: registration refusals, the
// three-phase shutdown, creation failures, commands.
#include "engine_fixture.h"

#include "platform/text.h"

using namespace enginetest;

namespace modules_test {

namespace {

// Lets an engine call scripted fake modules and checks which slots it calls, in what order, and
// whose answer counts. Slots are plain function pointers and several get nothing but the engine,
// so this table, filled by install, leads each instance of Slots to its fake. Tests with an engine
// install the fakes, register their records and only then call create. Each slot notes its call in
// the fake, and the tests compare those notes with the expected sequence.
FakeModule *g_fake[QIX_MODULES_MAX];

// The fake of slot i: its record's name is "fake<i>".
template <int I> struct Slots {
    static FakeModule *f() { return g_fake[I]; }
    static int create(qix_engine *e, char *err, size_t len)
    {
        // Noted before the answer is looked at, so a refused creation shows in the list too. State
        // is attached on success alone; on refusal the text in err is what the caller of
        // qix_create gets to see.
        f()->note("create");
        if (f()->create_answer < 0)
            snprintf(err, len, "fake%d: refused", I);
        else
            qix_mod_set_state(e, &f()->mod, f());
        return f()->create_answer;
    }
    static void begin(qix_engine *) { f()->note("begin"); }
    static int end(qix_engine *, int phase)
    {
        f()->note("end" + std::to_string(phase));
        // The phase is used as an index into three answers, so it has to be 0, 1 or 2.
        return f()->end_answer[phase];
    }
    static void destroy(qix_engine *) { f()->note("destroy"); }
    static int removing(qix_engine *, qix_peer *)
    {
        f()->note("removing");
        return f()->removing_answer;
    }
    static int busy(qix_engine *)
    {
        f()->note("busy");
        // Shares its answer with removing, so one setting steers both questions.
        return f()->removing_answer;
    }
    static int cmd(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                   qix_out *out)
    {
        f()->note(std::string("cmd ") + argv[argc - 1]);
        // Answers through done before returning -1. A runner that answered once more after that
        // would add a second entry in CommandsReachTheModules.
        if (strcmp(argv[argc - 1], "later") == 0) {
            done(user, 5, "answered first");
            return -1; // pending: the runner calls nothing more
        }
        // The reply carries "ok" only if the pointer stored in create comes back for this engine
        // and module.
        qix_out_printf(out, "fake%d ran %s, state %s\n", I, argv[0],
                       qix_mod_state(e, &f()->mod) == f() ? "ok" : "missing");
        return 4;
    }
};

template <int I> void install(FakeModule *f, const char *name, const qix_module_cmd *cmds = nullptr,
                              const char *const *keys = nullptr)
{
    g_fake[I] = f;
    f->mod.name = name;
    f->mod.create = Slots<I>::create;
    f->mod.begin = Slots<I>::begin;
    f->mod.end = Slots<I>::end;
    f->mod.destroy = Slots<I>::destroy;
    f->mod.peer_removing = Slots<I>::removing;
    f->mod.sig_busy = Slots<I>::busy;
    f->mod.cmds = cmds;
    f->mod.conf_keys = keys;
}

// The fakes outlive the engines, which call them until they are destroyed in TearDown.
class Modules : public EngineFixture {
  public:
    FakeModule fake[3];
    FakeModule &a = fake[0], &b = fake[1], &c = fake[2];
};

} // namespace

TEST_F(Modules, RegistrationRefusals)
{
    // A command table ends at a null word or at an empty one, and a key list likewise; both
    // endings are used here.
    static const qix_module_cmd builtin[] = {{"status", Slots<0>::cmd}, {nullptr, nullptr}};
    static const qix_module_cmd no_handler[] = {{"word", nullptr}, {nullptr, nullptr}};
    static const qix_module_cmd mine[] = {{"mine", Slots<0>::cmd}, {"", nullptr}};
    static const char *const known_key[] = {"log_level", nullptr};
    static const char *const my_key[] = {"my_key", ""};
    qix_module named = {};
    named.name = "first";
    named.cmds = mine;
    named.conf_keys = my_key;
    EXPECT_EQ(qix_register_module(nullptr), -1);
    qix_module unnamed = {};
    EXPECT_EQ(qix_register_module(&unnamed), -1);
    unnamed.name = "";
    EXPECT_EQ(qix_register_module(&unnamed), -1);
    ASSERT_EQ(qix_register_module(&named), 0);

    // Each record breaks one rule. The word "mine" and the key "my_key" already belong to "first",
    // which was registered just above.
    struct {
        const char *what;
        qix_module m;
    } refused[] = {
        {"name taken", {.name = "first"}},
        {"built-in word", {.name = "b", .cmds = builtin}},
        {"row without handler", {.name = "c", .cmds = no_handler}},
        {"word taken", {.name = "d", .cmds = mine}},
        {"known key", {.name = "e", .conf_keys = known_key}},
        {"key taken", {.name = "f", .conf_keys = my_key}},
    };
    for (auto &c : refused)
        EXPECT_EQ(qix_register_module(&c.m), -1) << c.what;

    static qix_module more[8];
    static char names[8][16];
    // "first" and m0 to m6 make eight, which fills the registry, so "ninth" fails for lack of
    // room. Had a refused record above taken a place, m6 would already fail.
    for (int i = 0; i < 7; i++) {
        snprintf(names[i], sizeof names[i], "m%d", i);
        more[i].name = names[i];
        ASSERT_EQ(qix_register_module(&more[i]), 0) << i;
    }
    more[7].name = "ninth";
    EXPECT_EQ(qix_register_module(&more[7]), -1);
}

// Phase 0 answers 300 and phase 1 answers 20: four steps; the largest answer of all modules
// counts, and modules without an end slot count as 0.
TEST_F(Modules, ThreePhaseShutdown)
{
    install<0>(&a, "a");
    install<1>(&b, "b");
    a.end_answer[0] = 300;
    b.end_answer[0] = 100;
    b.end_answer[1] = 20;
    qix_module silent = {};
    silent.name = "silent";
    ASSERT_EQ(qix_register_module(&a.mod), 0);
    ASSERT_EQ(qix_register_module(&silent), 0);
    ASSERT_EQ(qix_register_module(&b.mod), 0);
    ASSERT_EQ(create(), 0) << err;
    qix_engine_begin(engine);
    // Phase 0 gives the larger of 300 and 100, and phase 1 in the next step the larger of 0 and
    // 20.
    EXPECT_EQ(qix_engine_end_step(engine), 300);
    EXPECT_EQ(qix_engine_end_step(engine), 20);
    EXPECT_FALSE(engine->ended);
    // Phase 2 runs in this step. No fake answers 50, so the number is the engine's own.
    EXPECT_EQ(qix_engine_end_step(engine), 50);
    EXPECT_TRUE(engine->ended);
    EXPECT_EQ(qix_engine_end_step(engine), -1);
    EXPECT_TRUE(engine->stopped);
    // Destroyed here so that "destroy" gets into the lists; owned is emptied, or TearDown would
    // destroy the engine a second time.
    qix_destroy(engine);
    owned.clear();
    std::vector<std::string> want = {"create", "begin", "end0", "end1", "end2", "destroy"};
    EXPECT_EQ(a.seen(), want);
    EXPECT_EQ(b.seen(), want);
}

TEST_F(Modules, NoWaitSkipsPhaseOne)
{
    install<0>(&a, "a");
    ASSERT_EQ(qix_register_module(&a.mod), 0);
    ASSERT_EQ(create(), 0) << err;
    qix_engine_begin(engine);
    // With 0 from every module in phase 0 there is nothing to wait for, so the same step goes on
    // to phase 2 and "end1" does not appear.
    EXPECT_EQ(qix_engine_end_step(engine), 50);
    EXPECT_EQ(qix_engine_end_step(engine), -1);
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"create", "begin", "end0", "end2"}));
    // An engine that never began is freed without a second end or stop.
    ASSERT_EQ(create(), 0) << err;
    qix_destroy(engine);
    // Takes out the second engine, just destroyed; the first one stays in owned for TearDown.
    owned.pop_back();
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"create", "begin", "end0", "end2", "create", "end2", "destroy"}));
}

TEST_F(Modules, CreationFailureEndsAndDestroysTheCreatedOnes)
{
    install<0>(&a, "a");
    install<1>(&b, "b");
    install<2>(&c, "c");
    b.create_answer = -1;
    for (FakeModule *m : {&a, &b, &this->c})
        ASSERT_EQ(qix_register_module(&m->mod), 0);
    EXPECT_EQ(create(), -7);
    EXPECT_STREQ(err, "fake1: refused");
    // Only a was created before b refused, so it alone gets "end2" and "destroy". b cleans up
    // nothing, and c, registered after it, is not even asked to create.
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"create", "end2", "destroy"}));
    EXPECT_EQ(b.seen(), (std::vector<std::string>{"create"}));
    EXPECT_TRUE(c.seen().empty());
}

TEST_F(Modules, AskingSlots)
{
    install<0>(&a, "a");
    install<1>(&b, "b");
    a.removing_answer = 1;
    b.removing_answer = 1;
    ASSERT_EQ(qix_register_module(&a.mod), 0);
    ASSERT_EQ(qix_register_module(&b.mod), 0);
    ASSERT_EQ(create(), 0) << err;
    // Both modules answer 1 and both are asked, yet the result is 1 and not their sum. The null
    // peer does no harm, as the fake ignores it.
    EXPECT_EQ(qix_mods_peer_removing(engine, nullptr), 1);
    EXPECT_EQ(qix_mods_sig_busy(engine), 1); // the first that answers ends the asking
    EXPECT_EQ(a.seen(), (std::vector<std::string>{"create", "removing", "busy"}));
    EXPECT_EQ(b.seen(), (std::vector<std::string>{"create", "removing"}));
    // Not registered with this engine, so there is no state to find.
    static FakeModule other;
    EXPECT_EQ(qix_mod_state(engine, &other.mod), nullptr);
    EXPECT_EQ(qix_mod_state(engine, &a.mod), &a);
}

namespace {

// Keeps every answer in order, so a command answered twice, or not at all, changes the count.
struct Done {
    std::vector<std::pair<int, std::string>> got;
    static void cb(void *user, int code, const char *text)
    {
        static_cast<Done *>(user)->got.emplace_back(code, text);
    }
};

} // namespace

TEST_F(Modules, CommandsReachTheModules)
{
    static const qix_module_cmd cmds[] = {{"fake", Slots<0>::cmd}, {nullptr, nullptr}};
    install<0>(&a, "a", cmds);
    ASSERT_EQ(qix_register_module(&a.mod), 0);
    ASSERT_EQ(create(), 0) << err;
    Done d;
    const char *words[] = {"fake", "now"};
    EXPECT_EQ(qix_command(engine, 2, words, Done::cb, &d), 0);
    const char *later[] = {"fake", "later"};
    EXPECT_EQ(qix_command(engine, 2, later, Done::cb, &d), 0);
    // An unknown word is still a command that was taken: the call returns 0 and the complaint
    // arrives through the callback with code 2.
    const char *unknown[] = {"nope"};
    EXPECT_EQ(qix_command(engine, 1, unknown, Done::cb, &d), 0);
    const char *with_null[] = {"fake", nullptr};
    EXPECT_EQ(qix_command(engine, 2, with_null, Done::cb, &d), 0);
    EXPECT_EQ(qix_command(engine, 0, words, Done::cb, &d), -1);
    EXPECT_EQ(qix_command(engine, 1, nullptr, Done::cb, &d), -1);
    // Six calls give four answers: the two without usable words return -1 and leave the callback
    // alone, and "later" counts once.
    ASSERT_EQ(d.got.size(), 4u);
    EXPECT_EQ(d.got[0], std::make_pair(4, std::string("fake0 ran fake, state ok\n")));
    EXPECT_EQ(d.got[1], std::make_pair(5, std::string("answered first")));
    EXPECT_EQ(d.got[2], std::make_pair(2, std::string("unknown command nope\n")));
    EXPECT_EQ(d.got[3].first, 4);
    EXPECT_EQ(a.seen().back(), "cmd "); // a null word arrives as an empty one
}

} // namespace modules_test
