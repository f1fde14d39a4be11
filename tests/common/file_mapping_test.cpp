// File mapping helpers: shared mappings of a file, and what a failed open,
// map, unmap or close leaves behind and says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "sim_card.h"

namespace {

// Standard output with the helpers' prefixes as "[<function>] ".
std::string shown(const std::string &out) {
    // The file name and line number are matched but only the function name is captured, so the
    // expected texts hold when lines move in the helper's source. Text without such a prefix
    // passes through unchanged.
    static const std::regex prefix("lib_bios_utils_mmap\\.cpp:(lib_bios_\\w+):[0-9]+: ");
    return std::regex_replace(out, prefix, "[$1] ");
}

// F_GETFD changes nothing and fails with EBADF on a closed number. It says only that the number is
// in use, not which file it belongs to.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class FileMappingTest : public SimCardTest {};

TEST_F(FileMappingTest, AMissingFileIsNotOpened) {
    const std::string path = test_path("missing");
    // Marker value: a failed open must leave the caller's pointer untouched, unlike a failed map,
    // which stores MAP_FAILED. fd starts at 0 so that the negative result below must have been
    // written by the call.
    void *map = reinterpret_cast<void *>(0x1234);
    int fd = 0;
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_mmap(path.c_str(), 4096, O_RDONLY, 0, &map, &fd), LIB_BIOS_E_OPEN);
    EXPECT_EQ(shown(capture.text()), "[lib_bios_mmap] Unable to open file " + path + " err 2\n");
    EXPECT_LT(fd, 0);
    EXPECT_EQ(map, reinterpret_cast<void *>(0x1234));
}

TEST_F(FileMappingTest, AMapThatFailsClosesTheFile) {
    const std::string path = test_path("data");
    write_file(path, std::string(8192, 'a'));
    struct Case {
        const char *what;
        uint32_t len;
        uint32_t off;
    };
    // Both cases pass the open and fail in mmap with EINVAL, the 22 in the message: a length of 0
    // is refused, and offset 100 is not a multiple of the page size.
    for (const Case &c : {Case{"length 0", 0, 0}, Case{"offset not page-aligned", 4096, 100}}) {
        SCOPED_TRACE(c.what);
        void *map = nullptr;
        int fd = -1;
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_mmap(path.c_str(), c.len, O_RDWR, c.off, &map, &fd), LIB_BIOS_E_MMAP);
        EXPECT_EQ(map, MAP_FAILED);
        // The caller gets the number the file had, although it is already closed. Closing it again
        // could hit a descriptor opened since.
        EXPECT_GE(fd, 0);
        EXPECT_FALSE(is_open(fd));
        EXPECT_EQ(shown(capture.text()), "[lib_bios_mmap] could not mmap file " + path + " err 22\n");
    }
}

TEST_F(FileMappingTest, AStoreThroughAReadWriteMappingReachesTheFile) {
    const std::string path = test_path("data");
    write_file(path, std::string(4096, 'a'));
    void *map = nullptr;
    int fd = -1;
    ASSERT_EQ(lib_bios_mmap(path.c_str(), 4096, O_RDWR, 0, &map, &fd), LIB_BIOS_OK);
    static_cast<char *>(map)[10] = 'b';
    EXPECT_EQ(lib_bios_unmap(map, 4096, fd), LIB_BIOS_OK);
    EXPECT_FALSE(is_open(fd));
    // Offset 10 is the eleventh byte, so 10 + 1 + 4085 gives the unchanged size of 4096.
    EXPECT_EQ(read_file(path), std::string(10, 'a') + "b" + std::string(4085, 'a'));
}

// The permissions of the mapping at `addr` as /proc/self/maps shows them ("r--s").
std::string permissions_at(const void *addr) {
    char start[32];
    // The dash is part of the search text so that the whole start address has to match, not just
    // its leading digits.
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(addr));
    // A line reads "start-end perms ...", so the four characters after the first space are the
    // permissions. An address at which no mapping starts gives an empty string.
    for (const std::string &line : split_lines(read_file("/proc/self/maps")))
        if (line.rfind(start, 0) == 0)
            return line.substr(line.find(' ') + 1, 4);
    return "";
}

TEST_F(FileMappingTest, TheOpenFlagsChooseTheProtection) {
    const std::string path = test_path("data");
    write_file(path, std::string(4096, 'r'));
    for (const auto &[oflag, perms] : {std::pair{O_RDONLY, "r--s"}, std::pair{O_RDWR, "rw-s"}}) {
        SCOPED_TRACE(perms);
        void *map = nullptr;
        int fd = -1;
        ASSERT_EQ(lib_bios_mmap(path.c_str(), 4096, oflag, 0, &map, &fd), LIB_BIOS_OK);
        EXPECT_EQ(permissions_at(map), perms);
        EXPECT_EQ(lib_bios_unmap(map, 4096, fd), LIB_BIOS_OK);
    }
}

TEST_F(FileMappingTest, FailedUnmapAndCloseAreLoggedAndNotReported) {
    const std::string path = test_path("data");
    write_file(path, std::string(4096, 'a'));
    void *map = nullptr;
    int fd = -1;
    ASSERT_EQ(lib_bios_mmap(path.c_str(), 4096, O_RDONLY, 0, &map, &fd), LIB_BIOS_OK);
    StdoutCapture capture; // before the close, so that it cannot take the closed number
    ASSERT_EQ(close(fd), 0);
    // Both steps fail: an address one past the page start is unaligned (EINVAL, 22), and fd is
    // already closed (EBADF, 9). The second message shows that the close is still tried after the
    // failed unmap.
    EXPECT_EQ(lib_bios_unmap(static_cast<char *>(map) + 1, 4096, fd), LIB_BIOS_OK);
    EXPECT_EQ(shown(capture.text()),
              "[lib_bios_unmap] Could not unmap err 22\n[lib_bios_unmap] close failed err 9\n");
    // The failed call left the page mapped, so it is released here by its real start address.
    EXPECT_EQ(munmap(map, 4096), 0);
}

} // namespace
