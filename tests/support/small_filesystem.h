// Runs a program where a directory holds a filesystem too small for a
// simulated card: a tmpfs of 1 MiB in a mount namespace of the program's
// own, made by root or, where the machine allows it, in a user namespace.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct SmallFilesystemRun {
    int wstatus;     // as waitpid gives it
    std::string out; // standard output
    std::string err; // standard error
};

// Runs `argv` (the program's path first) with the small filesystem mounted
// at the directory `mount_at`, made when missing; its output goes through
// files in `scratch_dir`. Nothing when no namespace can be made here.
std::optional<SmallFilesystemRun> run_on_a_small_filesystem(const std::string &mount_at,
                                                            const std::vector<std::string> &argv,
                                                            const std::string &scratch_dir);
