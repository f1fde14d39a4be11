// biosflash-sim after a write that did not end well: the next write sets the
// protections a killed run left off, even when it finds the image in place;
// a failed write sets them again or says what is off and how to set it; and
// --fallback goes by what the primary flash holds, wherever the write
// failed, and says what each flash holds afterwards.
#include <csignal>
#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace {

using json = nlohmann::json;

class BiosflashWayBack : public CliTest {
protected:
    json parsed(const CliResult &r) {
        const json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
        return doc;
    }

    static bool primary_protected() { return (bios_sim_fpga_reg() & kFpgaWpPrimary) != 0; }
};

TEST_F(BiosflashWayBack, AfterAKillThatLeftTheImageInPlaceTheNextWriteProtectsTheFlash) {
    load(0, "05.00", 3);
    const std::string image = make_image("bios.img");
    bool killed = false;
    // Killed once the last block is programmed: the run reads the flash back
    // with both protections lifted.
    run_watching({"write", "primary", image}, [&](const std::string &line, pid_t pid) {
        if (!killed && has(line, "100 % (done")) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    });
    ASSERT_TRUE(killed);
    ASSERT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    ASSERT_FALSE(primary_protected()) << "the kill came after the run set the protection";

    const CliResult next = run({"write", "primary", image, "--json"});

    EXPECT_EQ(next.status, 0) << next.err;
    const json doc = parsed(next);
    EXPECT_EQ(doc.at("changed"), false);
    // The library's run, finding the image in place, set the FPGA write
    // protect itself: the tool's own check after it finds nothing to set.
    EXPECT_EQ(doc.at("protection").at("set_again"), false);
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(primary_protected());
    EXPECT_EQ(bios_sim_chip_status(0) & 0x3c, 0x3c);
}

// The 10th FPGA write of a changed-blocks run that fails at its 300th
// program cycle is the one that sets the write protection again.
TEST_F(BiosflashWayBack, AFailedWriteSetsTheProtectionsAgainOrSaysHowTo) {
    load(0, "05.00", 3);
    const std::string image = make_image("bios.img");
    write_file(card_file("faults"), "program error at 300\n");
    const CliResult set = run({"write", "primary", image});
    EXPECT_EQ(set.status, 1);
    EXPECT_TRUE(has(set.err, "biosflash-sim: the primary flash is write-protected again (its FPGA "
                             "write protect was off)\n"))
        << set.err;
    EXPECT_TRUE(primary_protected());

    write_file(card_file("faults"), "program error at 300\nfpga_write fail at 10\n");
    const CliResult unset = run({"write", "primary", image, "--json"});
    EXPECT_EQ(unset.status, 1);
    EXPECT_TRUE(has(unset.err, "biosflash-sim: the primary flash could not be write-protected "
                               "again: "
                               "0x40710035 (")) << unset.err;
    EXPECT_TRUE(has(unset.err, "its FPGA write protect is off: run 'biosflash-sim protect primary' "
                               "once the card answers\n")) << unset.err;
    const json doc = parsed(unset);
    EXPECT_EQ(doc.at("protection").at("fpga_write_protect"), false);
    EXPECT_EQ(doc.at("protection").at("error").at("code"), 0x40710035);
    EXPECT_FALSE(primary_protected());
}

// Wherever the fault strikes, a primary flash left without a valid image
// is programmed from the golden flash, and the document says what each
// flash holds.
TEST_F(BiosflashWayBack, FallbackGoesByWhatThePrimaryFlashHolds) {
    const std::string golden = load(1, "04.01", 5);
    const std::string image = make_image("bios.img");
    for (const int cycle : {5, 500, 130000}) {
        load(0, "05.00", 3);
        write_file(card_file("faults"), "program error at " + std::to_string(cycle) + "\n");

        const CliResult r = run({"write", "primary", image, "--fallback", "--json"});

        EXPECT_EQ(r.status, 1) << cycle;
        const json doc = parsed(r);
        EXPECT_EQ(doc.at("fallback").at("needed"), true) << cycle;
        EXPECT_EQ(doc.at("fallback").at("done"), true) << cycle;
        EXPECT_EQ(doc.at("after"),
                  json({{"primary", {{"valid", true}, {"version", "v04.01(08/14/2015)"}}},
                        {"golden", {{"valid", true}, {"version", "v04.01(08/14/2015)"}}}}))
            << cycle;
        EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), golden) << cycle;
        EXPECT_TRUE(primary_protected()) << cycle;
    }
}

} // namespace
