/*
 * Takes over the machine-wide cache path in two steps, lock first and then rename, and undoes them
 * in reverse order on destruction. A step that fails records a test failure and returns with held_
 * still false, so the destructor leaves the path alone and only closes a descriptor that was
 * opened. The constructor has no status to return, so a test has to ask held() before it uses the
 * path.
 */
#include "version_cache_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_card.h"

namespace {

const char kLockPath[] = "/tmp/bios_ver_cache.test-lock";

// lstat sees a dangling symlink as an entry too, so it is moved aside like a file; stat would
// report it missing.
bool exists_no_follow(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

VersionCacheGuard::VersionCacheGuard() {
    lock_fd_ = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        ADD_FAILURE() << "cannot open " << kLockPath << ": " << std::strerror(errno);
        return;
    }
    if (flock(lock_fd_, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << kLockPath << ": " << std::strerror(errno);
        return;
    }
    if (exists_no_follow(kVersionCachePath)) {
        // Beside the cache file, in its own file system, so that rename moves it.
        aside_ = "/dev/shm/.bios_ver-saved." + std::to_string(getpid());
        if (rename(kVersionCachePath.c_str(), aside_.c_str()) != 0) {
            ADD_FAILURE() << "cannot move " << kVersionCachePath << " aside: "
                          << std::strerror(errno);
            return;
        }
        moved_aside_ = true;
    }
    held_ = true;
}

VersionCacheGuard::~VersionCacheGuard() {
    if (held_) {
        std::error_code ec;
        // Has to come before the rename, which cannot put a file over a directory the test left.
        // The error_code form keeps a failure from throwing out of the destructor.
        std::filesystem::remove_all(kVersionCachePath, ec);
        if (moved_aside_ && rename(aside_.c_str(), kVersionCachePath.c_str()) != 0)
            ADD_FAILURE() << "cannot put " << aside_ << " back at " << kVersionCachePath << ": "
                          << std::strerror(errno);
    }
    if (lock_fd_ >= 0)
        close(lock_fd_); // releases the lock
}

void plant_version_cache(const std::string &text, mode_t mode) {
    write_file(kVersionCachePath, text);
    ASSERT_EQ(chmod(kVersionCachePath.c_str(), mode), 0) << std::strerror(errno);
}
