#pragma once
// Processes of other local users, for the tests of a shared machine: the test, as root, runs the peer probe
// (PeerProbe.cpp) under user ids that no account on this machine uses, so nothing is added to the
// machine's user database and nothing is left behind.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tilemint::test {

// Two user ids of no account here (the lowest free ones from 61000 up), and neither root nor this user.
uid_t SecondUser();
uid_t ThirdUser();

// Why processes cannot be run as other users here (not root, or the kernel refuses the change, or the
// peer probe cannot be run by another user); empty when they can. A test skips with this reason.
std::string WhyNoOtherUsers();

// The peer probe (PeerProbe.cpp) with Arguments, run as User (also its group, with no other groups).
// Its standard output is read by ReadLine; it is killed, if still running, and reaped when this goes.
class ProbeAs {
public:
    // Throws std::runtime_error when it cannot be started, saying why.
    ProbeAs(uid_t user, const std::vector<std::string>& arguments);
    ~ProbeAs();
    ProbeAs(const ProbeAs&) = delete;
    ProbeAs& operator=(const ProbeAs&) = delete;

    // The next line it writes, without its newline; empty when it closes its output or Timeout passes.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

}  // namespace tilemint::test
