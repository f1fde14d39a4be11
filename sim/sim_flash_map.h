// A chip's contents as the card keeps them: its flash file in the state
// directory, mapped shared, so that what is programmed stays when the
// process dies, as on the card.
//
// A process keeps mapped only the block it works on: when the chip's
// accesses move on to another 64 KiB block, the pages mapped so far are let
// go. They stay in the file and come back from it when touched again, so a
// pass over the whole flash leaves no more of it resident in the process
// than the block it is at (and the kernel's page-cache folio around it),
// not the flash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash_parts.h"

namespace sim {

class FlashMap {
public:
    FlashMap() = default;
    ~FlashMap() { unmap(); }
    FlashMap(const FlashMap &) = delete;
    FlashMap &operator=(const FlashMap &) = delete;

    // Takes over the shared file mapping of `size` bytes at `bytes`.
    void adopt(void *bytes, size_t size);
    void unmap();
    uint8_t *bytes() const { return bytes_; }

    // Notes an access of the chip at `addr` (an offset into the contents):
    // the block that holds it becomes the one mapped.
    void enter(uint32_t addr) {
        const size_t block = addr / parts::kBlockSize;
        if (block != block_)
            move_to(block);
    }

private:
    static constexpr size_t kNoBlock = SIZE_MAX;
    void move_to(size_t block);

    uint8_t *bytes_ = nullptr;
    size_t size_ = 0;
    size_t block_ = kNoBlock;
};

} // namespace sim
