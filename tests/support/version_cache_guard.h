// The version cache file that the library shares between all processes of
// the machine, at a fixed path, and a guard that gives one test that path.
#pragma once

#include <string>
#include <sys/types.h>

// Where the library keeps the versions of both flashes for every process.
inline const std::string kVersionCachePath = "/dev/shm/bios_ver";

// Gives a test the version cache path to itself while the guard lives.
//
// It holds an exclusive lock on a lock file in /tmp that every test program
// of the machine takes, whatever build directory it runs from, so that no
// other test uses the path meanwhile. Whatever stands at the path (a file, a
// link, anything) is moved aside with rename, which keeps its owner, mode and
// contents. When the guard goes, whatever the test left at the path is
// removed, the old entry is put back and the lock is released.
class VersionCacheGuard {
public:
    VersionCacheGuard();
    ~VersionCacheGuard();
    VersionCacheGuard(const VersionCacheGuard &) = delete;
    VersionCacheGuard &operator=(const VersionCacheGuard &) = delete;

    // Whether the path is the test's: the lock is held and nothing is left
    // at the path. A guard that could not get it has reported why.
    bool held() const { return held_; }

private:
    int lock_fd_ = -1;
    bool held_ = false;
    bool moved_aside_ = false;
    std::string aside_;
};

// Writes `text` at the cache path as a file of mode `mode`.
void plant_version_cache(const std::string &text, mode_t mode = 0644);
