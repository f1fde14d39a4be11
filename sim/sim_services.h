// In-process records of the simulated platform services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bios_sim.h"

namespace sim {

void reset_service_records();
const std::vector<uint32_t> &fpga_writes();
size_t ipcx_count();
bool ipcx_get(size_t index, bios_sim_ipcx_msg_t &out);
void ipcx_listen(bios_sim_ipcx_listener_t fn, void *ctx);
void ipcx_reply(int mode, const void *payload, uint32_t len);

} // namespace sim
