// SPI flash controller driver, internal interface shared by its source files.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_bios.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"

// Driver statistics: most busy polls seen by a wait that did not time out,
// and its unused companion printed beside it.
extern uint32_t max_read_loops;
extern uint32_t max_write_loops;

// The exported driver operations work only inside an open flash context;
// called without one they refuse (0x4071002a) instead of touching registers
// that are not mapped.
uint32_t lib_bios_spi_check_context(const lib_bios_state_t *state);

// An open flash context reached with the card held: the first parameter of
// every driver operation run inside an operation that holds the card. Made
// by an open FlashSession, and by an exported driver function once it holds
// the card and has checked the context its caller gave. The exported
// driver functions of the same names take the record itself and are the
// ABI's; these overloads take nothing, so nothing takes the card twice.
class SpiContext {
public:
    explicit SpiContext(lib_bios_state_t *state) : state_(state) {}
    lib_bios_state_t *state() const { return state_; }

private:
    lib_bios_state_t *state_;
};

// The way of an exported driver operation `who` to the card, after its
// pointer arguments are checked: the card taken, then the context checked
// (lib_bios_spi_check_context), then `op` run on it.
template <typename Op>
uint32_t lib_bios_with_context(lib_bios_state_t *state, Op &&op, const char *who = BIOS_CALLER) {
    return lib_bios_with_card(
        [&] {
            const uint32_t open = lib_bios_spi_check_context(state);
            return open != LIB_BIOS_OK ? open : op(SpiContext(state));
        },
        who);
}

// The single controller cycles and their waits, run inside an open context
// as every other driver operation is.
void lib_bios_soft_seq_reg_dump(SpiContext ctx);
uint32_t lib_bios_wait_for_sequencing_done(SpiContext ctx);

// The work a cycle leaves the flash chip busy with.
enum class ChipWork { Program, Erase, WriteStatus };
// The wait for the end of a cycle that started `work` (a program of `bytes`
// bytes): as lib_bios_wait_for_sequencing_done, after a sleep through most
// of the chip's typical time for it when the process asked for the sleeping
// wait and the chip's part is known.
uint32_t lib_bios_wait_for_chip(SpiContext ctx, ChipWork work, uint32_t bytes = 0);
// The chip's part, from the identification the context's open has read;
// forgotten when the context closes or its open fails.
void lib_bios_spi_know_part(const uint32_t (&id)[3]);
void lib_bios_spi_forget_part();
uint32_t lib_bios_spi_status_read(SpiContext ctx, uint8_t *status);
uint32_t lib_bios_spi_data_write(SpiContext ctx, uint32_t addr, const uint8_t *data,
                                 uint32_t size);
// One data read cycle, as lib_bios_spi_data_read makes it, for the driver's
// and the platform layer's own read loops: they run inside an operation that
// holds the card already, so no cycle of theirs takes the card lock again.
uint32_t lib_bios_spi_read_cycle(SpiContext ctx, uint32_t addr, uint8_t *buf, uint32_t size,
                                 const char *op = BIOS_CALLER);

// The exported driver operations as they run with the card held and the
// context open.
uint32_t lib_bios_spi_id_read(SpiContext ctx, uint32_t id[3]);
uint32_t lib_bios_spi_init_reset_flash(SpiContext ctx);
uint32_t lib_bios_spi_protect_flash(SpiContext ctx, uint8_t level);
uint32_t lib_bios_spi_unprotect_flash(SpiContext ctx);
uint32_t lib_bios_spi_read_flash(SpiContext ctx, uint32_t offset, const char *path, uint32_t size);
uint32_t lib_bios_spi_verify_flash(SpiContext ctx, const uint8_t *image, uint32_t offset,
                                   uint32_t size);
uint32_t lib_bios_spi_erase_flash(SpiContext ctx);
uint32_t lib_bios_spi_flash_erase_sector(SpiContext ctx, uint32_t address);
uint32_t lib_bios_spi_write_flash(SpiContext ctx, uint32_t offset, const char *path,
                                  uint32_t size);
// The writes of an image held in memory, as the two writes of a file make
// them: the platform layer programs the bytes it has validated.
uint32_t lib_bios_spi_write_flash(SpiContext ctx, uint32_t offset, const uint8_t *image,
                                  uint32_t size);
uint32_t lib_bios_spi_write_flash_pr(SpiContext ctx, const uint8_t *image, uint32_t size,
                                     uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                     uint8_t flag, lib_bios_progress_t *progress);

// Block erase and programming loops
uint32_t lib_bios_spi_block_erase(SpiContext ctx, uint32_t address);
uint32_t lib_bios_spi_block_write_enable(SpiContext ctx, uint32_t address,
                                         uint32_t enable);
uint32_t lib_bios_spi_program_flash(SpiContext ctx, const uint8_t *image,
                                    uint32_t offset, uint32_t size);
uint32_t lib_bios_spi_program_flash_pr(SpiContext ctx, const uint8_t *image,
                                       uint32_t size, uint32_t queue, lib_bios_ipc_addr_t addr,
                                       uint32_t tag, uint8_t flag, lib_bios_progress_t *progress);

// One block of a programming loop: write enable, erase and blank check,
// the block's write cycles up to `end`, write disable. `block_image` holds
// the bytes destined for flash address `block`; `op` names its lines.
uint32_t lib_bios_spi_program_block(SpiContext ctx, const uint8_t *block_image,
                                    uint32_t block, uint32_t end, const char *op = BIOS_CALLER);

// The code every progress report carries as its third word.
constexpr uint32_t LIB_BIOS_SPI_PROGRESS_CODE = 1024;

// Where a progress report goes and what it carries besides the value.
struct ProgressTarget {
    uint32_t queue;
    lib_bios_ipc_addr_t addr;
    uint32_t tag;
    lib_bios_progress_t *progress;
};
// Progress after `pos_kb` KiB of `total_kb`, on the run's share of the scale.
uint32_t lib_bios_spi_progress_value(const lib_bios_progress_t *progress, uint32_t pos_kb,
                                     uint32_t total_kb);
void lib_bios_spi_send_progress(const ProgressTarget &target, uint32_t value);
// The last report of a run, which adds the run's share to the base.
void lib_bios_spi_send_final_progress(const ProgressTarget &target, uint32_t total_kb);

// The start addresses of the 64 KiB blocks of the flash whose bytes differ
// from the first `size` bytes of `image`, appended to `blocks`; a block is
// read only up to its first chunk that differs.
uint32_t lib_bios_spi_differing_blocks(SpiContext ctx, const uint8_t *image, uint32_t size,
                                       std::vector<uint32_t> *blocks);
// Programs the blocks at `blocks` (start addresses, in order) with the
// image's bytes for them, a progress report before each over the blocks
// programmed and one at the end; then reads the whole flash back and
// compares it with the image.
uint32_t lib_bios_spi_write_blocks_pr(SpiContext ctx, const uint8_t *image, uint32_t size,
                                      const std::vector<uint32_t> &blocks,
                                      const ProgressTarget &target);
// The one report of a run that programs no block: its end.
void lib_bios_spi_send_no_blocks_progress(const ProgressTarget &target);
