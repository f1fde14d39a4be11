// The simulated card reads its parts and its fault rules from the one table
// of each (flash_parts.h, sim_fault_kinds.h) that the tool and the
// campaigns read too: every part of the table is a chip the card can carry,
// and every kind and effect of the table, and no other, makes a rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_parts.h"
#include "sim_card.h"
#include "sim_fault_kinds.h"

namespace {

class Tables : public SimCardTest {};

TEST_F(Tables, EveryPartOfTheTableIsAChipTheCardCarries) {
    for (const parts::FlashPart &part : parts::kFlashParts) {
        SCOPED_TRACE(part.name);
        ASSERT_EQ(bios_sim_config_set("golden_part", part.name), 0);
        uint32_t id[3] = {};
        EXPECT_EQ(quietly([&] { return lib_bios_pfm_read_flash_id(1, kSimCardId, id); }),
                  LIB_BIOS_OK);
        EXPECT_EQ(parts::find_part_by_id(id), &part);
        uint8_t byte = 0;
        EXPECT_EQ(bios_sim_flash_read(1, part.size - 1, &byte, 1), 0);
        EXPECT_EQ(bios_sim_flash_read(1, part.size, &byte, 1), -1);
    }
    EXPECT_EQ(bios_sim_config_set("golden_part", "SIM00Q00"), -1);
}

TEST_F(Tables, EveryKindAndEffectOfTheTableMakesARuleAndNoOther) {
    for (const sim::FaultKindInfo &kind : sim::kFaultKindTable) {
        for (const sim::FaultEffectName &effect : sim::kFaultEffectNames) {
            const std::string rule = std::string(kind.name) + " " + effect.name;
            SCOPED_TRACE(rule);
            bool listed = false;
            for (sim::FaultEffect e : kind.effects)
                listed = listed || e == effect.effect;
            EXPECT_EQ(bios_sim_fault_set(rule.c_str()), listed ? 0 : -1);
        }
    }
    bios_sim_faults_clear();
    EXPECT_EQ(bios_sim_fault_set("voltage drop"), -1);
}

} // namespace
