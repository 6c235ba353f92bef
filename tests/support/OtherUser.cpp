/*
 * Starts the peer probe under user ids without an account and reads what it prints, line by line.
 * The constructor forks, drops root in the child and executes the probe, and it returns only once
 * the exec has succeeded or throws with the step that failed. Two pipes serve this: one carries
 * the probe's standard output for ReadLine, the other reports a failed start. WhyNoOtherUsers
 * tries the whole path once with a harmless command, so that tests can skip where it does not
 * work.
 */
#include "OtherUser.hpp"

#include "base/ErrnoText.hpp"
#include "base/FileDescriptor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tilemint::test {
namespace {

// The id must be free as a group too, because ProbeAs uses the same number for both. The search
// starts at after + 1, so 60999 makes 61000 the first candidate.
uid_t FreeUser(uid_t after) {
    for (uid_t user = after + 1;; ++user)
        if (::getpwuid(user) == nullptr && ::getgrgid(user) == nullptr) return user;
}

}  // namespace

uid_t SecondUser() {
    static const uid_t user = FreeUser(60999);
    return user;
}

uid_t ThirdUser() {
    // Searching on from the second user keeps the two ids different.
    static const uid_t user = FreeUser(SecondUser());
    return user;
}

ProbeAs::ProbeAs(uid_t user, const std::vector<std::string>& arguments) {
    // The pointers borrow from the caller's strings, which outlive the exec. The array is built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv{const_cast<char*>(TILEMINT_PEER_PROBE)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + base::ErrnoText(errno));
    base::FileDescriptor outRead(out[0]), outWrite(out[1]);
    // Close-on-exec makes this pipe the signal of success: a working exec closes the child's end
    // and the parent reads end of file, while a failure arrives as two ints.
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + base::ErrnoText(errno));
    base::FileDescriptor reportRead(report[0]), reportWrite(report[1]);
    // Taken before the fork so that the child can tell whether its parent has already died, in
    // which case the death signal would never come.
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork: " + base::ErrnoText(errno));
    if (child == 0) {
        // Only async-signal-safe calls until the exec; a failure is reported as its step and errno.
        int step = 0;
        // Groups have to change before the user, since giving up root also gives up the right to
        // change them.
        const gid_t group = user;
        // The death signal is set after the change of user, which clears it.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0)
            step = 2;
        else if (::setresuid(user, user, user) != 0)
            step = 3;
        else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            step = 1;
        else if (::dup2(outWrite.Get(), 1) < 0)
            step = 4;
        if (step == 0) {
            ::execv(argv[0], argv.data());
            // Reached only when execv fails, as it does not return otherwise.
            step = 5;
        }
        const int failure[2] = {step, errno};
        (void)!::write(reportWrite.Get(), failure, sizeof failure);
        ::_exit(127);
    }
    pid_ = child;
    // The parent must close its own write ends: while one stays open, the read below would never
    // see end of file, nor would ReadLine once the probe exits.
    reportWrite.Reset();
    outWrite.Reset();
    int failure[2] = {0, 0};
    ssize_t got;
    do got = ::read(reportRead.Get(), failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        // Indexed by the child's step number: step 3 with EPERM gives "setresuid as user 61000: "
        // and the error's text.
        static const char* const steps[] = {"", "prctl", "setresgid", "setresuid", "dup2", "exec"};
        throw std::runtime_error(std::string(steps[failure[0] % 6]) + " as user " + std::to_string(user) + ": " +
                                 base::ErrnoText(failure[1]));
    }
    // From here the descriptor belongs to this object, and the destructor closes it.
    output_ = outRead.Detach();
}

ProbeAs::~ProbeAs() {
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Waiting reaps the child so that no zombie remains. The kill comes first because a probe
        // in "hold" mode never exits by itself.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

std::string ProbeAs::ReadLine(std::chrono::milliseconds timeout) {
    // One deadline covers the whole line, so output that trickles in cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read may bring several lines or part of one. After "port 5\nreq" this returns "port
        // 5" and keeps "req" for the next call.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return {};
        char piece[4096];
        const ssize_t got = ::read(output_, piece, sizeof piece);
        if (got <= 0) return {};
        pending_.append(piece, static_cast<std::size_t>(got));
    }
}

std::string WhyNoOtherUsers() {
    if (::geteuid() != 0) return "running processes as other local users needs root";
    try {
        // Being root is not enough, as the kernel may refuse the change of user or the probe's
        // file may be out of that user's reach; only a real run shows it.
        ProbeAs probe(SecondUser(), {"hello"});
        if (probe.ReadLine() != "hello") return "the peer probe, run as another user, says nothing";
    } catch (const std::exception& error) {
        return std::string("the peer probe cannot be run as another user: ") + error.what();
    }
    return {};
}

}  // namespace tilemint::test
