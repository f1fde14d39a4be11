// What the fuzz targets share: a private simulated card and scratch
// directory for the process, standard output kept off the fuzzer's, and a
// check that stops the fuzzer when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes a fresh simulated card in a private directory of the process
// (removed when the process exits), sends standard output (the library's
// trace) to /dev/null and returns the directory. Called once, from
// LLVMFuzzerInitialize.
std::string set_up();
// The directory set_up made.
const std::string &dir();

// Ends the process with a report on standard error when `ok` is false, so
// the fuzzer keeps the input that did it.
void require(bool ok, const char *what);

// The bytes of a fuzz input as text.
inline std::string text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

} // namespace fuzz
