// The merge rule of the account's devices: (local nick, platform alias, synchronised nick) to
// the action taken, as one table.
#include <gtest/gtest.h>

#include "devices.h"

namespace devices_merge_test {

namespace {

struct merge_case {
    const char *nick, *alias, *synced; // synced null: never synchronised
    qix_dev_action action;
    int conflict;
};

const merge_case k_cases[] = {
    {"nas", "nas", "nas", QIX_DEV_KEEP, 0},          // nothing changed
    {"nas", "box", "nas", QIX_DEV_TAKE, 0},          // renamed on the platform
    {"box", "nas", "nas", QIX_DEV_PUSH, 0},          // renamed here (offline): pushed
    {"here", "there", "old", QIX_DEV_TAKE, 1},       // both: the platform wins, logged
    {"same", "same", "old", QIX_DEV_TAKE, 0},        // both, to the same text
    {"", "box", "box", QIX_DEV_PUSH, 0},             // cleared here: the empty nick goes
    {"", "box", nullptr, QIX_DEV_TAKE, 0},           // never synced, nothing here
    {"nas", "", nullptr, QIX_DEV_PUSH, 0},           // never synced, nothing there
    {"nas", "box", nullptr, QIX_DEV_TAKE, 1},        // never synced, both set and differ
    {"nas", "nas", nullptr, QIX_DEV_TAKE, 0},        // never synced, both agree
    {"", "", nullptr, QIX_DEV_TAKE, 0},              // nothing anywhere
    {"", "box", "", QIX_DEV_TAKE, 0},                // synced empty, alias set there
    {"nas", "", "", QIX_DEV_PUSH, 0},                // synced empty, nick set here
    {"a\"b\\c", "a\"b\\c", "a\"b\\c", QIX_DEV_KEEP, 0}, // quotes compare as text
};

TEST(DevicesMergeTable, EachCaseGivesItsAction)
{
    for (const merge_case &c : k_cases) {
        int conflict = -1;
        EXPECT_EQ(qix_devices_merge_action(c.nick, c.alias, c.synced, &conflict), c.action)
            << "nick \"" << c.nick << "\" alias \"" << c.alias << "\" synced "
            << (c.synced ? c.synced : "(none)");
        EXPECT_EQ(conflict, c.conflict) << c.nick << " / " << c.alias;
    }
}

} // namespace

} // namespace devices_merge_test
