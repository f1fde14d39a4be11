#include "sim_flash_map.h"

#include <sys/mman.h>

namespace sim {

void FlashMap::adopt(void *bytes, size_t size) {
    unmap();
    bytes_ = static_cast<uint8_t *>(bytes);
    size_ = size;
}

void FlashMap::unmap() {
    if (bytes_ != nullptr)
        ::munmap(bytes_, size_);
    bytes_ = nullptr;
    size_ = 0;
    block_ = kNoBlock;
}

// The whole mapping is let go, not the block left only: the kernel may
// have mapped more around a page touched than the page, and the control
// API reaches the contents without entering blocks. Letting go of a shared
// file mapping's pages loses nothing: they are the file's.
void FlashMap::move_to(size_t block) {
    ::madvise(bytes_, size_, MADV_DONTNEED);
    block_ = block;
}

} // namespace sim
