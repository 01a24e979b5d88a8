// A fake interface list for nodes under test: set qixtest::fake_ifs, then give the node
// qixtest::fake_if_list in place of the system's list.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/sys.h"

namespace qixtest {

extern std::vector<qix_if_addr> fake_ifs; // what fake_if_list reports, in order

int fake_if_list(qix_if_addr *out, int max); // the node's if_list hook
qix_if_addr fake_if4(const char *text, uint32_t loopback = 0, uint32_t prefix = 24);
qix_if_addr fake_if6(const char *text, uint32_t prefix = 64);

} // namespace qixtest
