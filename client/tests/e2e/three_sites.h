// Three network namespaces of an end-to-end test: a caller (c) and a device (d), each on a link of
// its own to a router (r) that forwards between them. The caller is NET.1.2/24 behind NET.1.1,
// the device NET.2.2/24 behind NET.2.1; cutting the router's r2 cuts the link.
#pragma once
#include <string>

namespace qixtest {

// The commands that make the three (extra: more commands, run before the links go up).
inline std::string three_sites(const std::string &c, const std::string &r, const std::string &d,
                               const std::string &net, const std::string &extra = "")
{
    return "set -e; for n in " + c + " " + r + " " + d + "; do ip netns add $n; "
           "ip -n $n link set lo up; done; "
           "ip -n " + c + " link add c0 type veth peer name r1 netns " + r + "; "
           "ip -n " + d + " link add d0 type veth peer name r2 netns " + r + "; "
           "ip -n " + c + " addr add " + net + ".1.2/24 dev c0; ip -n " + c + " link set c0 up; "
           "ip -n " + c + " route add default via " + net + ".1.1; "
           "ip -n " + d + " addr add " + net + ".2.2/24 dev d0; ip -n " + d + " link set d0 up; "
           "ip -n " + d + " route add default via " + net + ".2.1; "
           "ip -n " + r + " addr add " + net + ".1.1/24 dev r1; ip -n " + r + " addr add " + net + ".2.1/24 dev r2; " +
           extra + "ip -n " + r + " link set r1 up; ip -n " + r + " link set r2 up; "
           "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1";
}

// The command that removes them.
inline std::string three_sites_gone(const std::string &c, const std::string &r, const std::string &d)
{
    return "ip netns del " + c + "; ip netns del " + r + "; ip netns del " + d;
}

} // namespace qixtest
