// The quick forms of the campaigns: a sample of the fault sweep, a few power
// cuts and a few kills of the biosflash tool during a write, programs on one
// card at once, a few interrupted writes and the writes after them, and a
// few hundred steps of the model campaign, each judged as
// the full campaigns of scripts/campaigns judge theirs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "campaign.h"

namespace {

class Campaigns : public ::testing::Test {
protected:
    void SetUp() override {
        const char *base = std::getenv("BIOS_TEST_BINARY_DIR");
        std::string root = std::string(base != nullptr ? base : "/tmp") + "/campaigns";
        std::filesystem::create_directories(root);
        std::string tmpl = root + "/run.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        options_.work_dir = tmpl;
        options_.jobs = 2;
        options_.tool = BIOS_CAMPAIGN_TOOL;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(options_.work_dir, ec);
    }
    void expect_nothing_found(const campaign::Figures &figures, size_t runs) {
        EXPECT_EQ(figures.runs, runs);
        EXPECT_EQ(figures.false_successes, 0u);
        EXPECT_EQ(figures.golden_changes, 0u);
        EXPECT_EQ(figures.leaks, 0u);
        EXPECT_EQ(figures.unrecovered, 0u);
        EXPECT_EQ(notes_.str(), "");
    }

    campaign::Options options_;
    std::ostringstream notes_;
};

// Twelve faults that strike mid-run, and one of each kind from its first
// occurrence on.
TEST_F(Campaigns, FaultSweepSample) {
    expect_nothing_found(campaign::fault_sweep(options_, notes_), 26);
}

TEST_F(Campaigns, PowerCutsAtTheFirstEraseMidwayAndTheLastWriteCycle) {
    expect_nothing_found(campaign::power_cuts(options_, notes_), 3);
}

TEST_F(Campaigns, ToolKilledWhileItProgramsAndReadsBack) {
    expect_nothing_found(campaign::kills(options_, notes_), 4);
}

// A card named in the campaign's own environment is not the one a run
// judges: the tool a run starts writes on the run's card, and the other
// card is left alone.
TEST_F(Campaigns, ToolKilledOnTheRunsCardWhicheverCardTheEnvironmentNames) {
    const std::string other = options_.work_dir + "/other-card";
    std::filesystem::create_directories(other);
    setenv("BIOS_SIM_DIR", other.c_str(), 1);
    expect_nothing_found(campaign::kills(options_, notes_), 4);
    EXPECT_TRUE(std::filesystem::is_empty(other));
}

TEST_F(Campaigns, ProgramsOnOneCardAtOnce) {
    expect_nothing_found(campaign::concurrency(options_, notes_), 3);
}

// The tool's write killed while it programs, and signalled before its
// second block, while it programs and after its last block; each then
// followed by the next write and a write --fallback that fails.
TEST_F(Campaigns, InterruptedWritesAndTheNextWriteAndFallback) {
    expect_nothing_found(campaign::way_back(options_, notes_), 4);
}

// Six sequences of 50 random steps from the campaign's fixed seed.
TEST_F(Campaigns, RandomStepsAgainstTheModelOfTheCard) {
    expect_nothing_found(campaign::model_campaign(options_, notes_), 300);
}

} // namespace
