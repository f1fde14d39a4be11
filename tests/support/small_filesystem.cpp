#include "small_filesystem.h"

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit status of a child that could not make its namespace.
constexpr int kNoNamespace = 77;

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A mount namespace of this process's own: root's alone, anyone else's
// inside a user namespace where the user is root.
bool own_mount_namespace(uid_t uid, gid_t gid) {
    if (uid == 0 && ::unshare(CLONE_NEWNS) == 0)
        return true;
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

} // namespace

std::optional<SmallFilesystemRun> run_on_a_small_filesystem(const std::string &mount_at,
                                                            const std::vector<std::string> &argv,
                                                            const std::string &scratch_dir) {
    ::mkdir(mount_at.c_str(), 0700);
    const std::string out = scratch_dir + "/small-fs.out";
    const std::string err = scratch_dir + "/small-fs.err";
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!own_mount_namespace(uid, gid) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("small", mount_at.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(kNoNamespace);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == kNoNamespace)
        return std::nullopt;
    return SmallFilesystemRun{wstatus, read_text(out), read_text(err)};
}
