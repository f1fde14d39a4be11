// Concurrency: several programs on one card at once. Each run starts the
// biosflash tool several times on a fresh card in the same moment (writes
// of both flashes; a write with version queries and `info`; two writes of
// one flash), with a process of the library that tries the card once beside
// them. Every program must either succeed, a write with its own image in its
// own flash, or report the card busy; no flash may end up torn, the golden
// flash changes only by its own successful write, both protections are set
// again and no scratch file is left.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bios_sim.h"
#include "campaign.h"
#include "lib_bios.h"
#include "runs.h"

namespace campaign {

namespace {

constexpr uint32_t kPrimary = 0;
constexpr uint32_t kGolden = 1;
constexpr const char *kBusyCode = "0x40710036";
constexpr size_t kFullRunsPerScenario = 10;

// What one program of a run does.
enum class Act { WritePrimary, WritePrimaryAgain, WriteGolden, VersionPrimary, Info, TryVersion };

struct Scenario {
    const char *name;
    std::vector<Act> acts;
};

const Scenario kScenarios[] = {
    {"writes of both flashes", {Act::WritePrimary, Act::WriteGolden, Act::TryVersion}},
    {"a write with version queries and info",
     {Act::WritePrimary, Act::VersionPrimary, Act::Info, Act::TryVersion}},
    {"two writes of one flash", {Act::WritePrimary, Act::WritePrimaryAgain}},
};
constexpr size_t kScenarioCount = std::size(kScenarios);

// The images a run's writes program, each with a version of its own.
struct RunImages {
    bios_image::Bytes image[3]; // for WritePrimary, WritePrimaryAgain, WriteGolden
    std::string path[3];
    std::string version[3];
};

bios_image::Bytes image_of(const std::string &version, uint32_t seed) {
    bios_image::Recipe recipe;
    recipe.version = version;
    recipe.date = "06/30/2021";
    return bios_image::build(bios_image::pattern_payload(seed), recipe);
}

RunImages make_run_images(const std::string &work_dir) {
    RunImages images;
    const char *versions[3] = {"06.01", "06.02", "03.09"};
    for (unsigned i = 0; i < 3; ++i) {
        images.image[i] = image_of(versions[i], 31 + i);
        images.path[i] = work_dir + "/concurrent-" + std::to_string(i) + ".img";
        images.version[i] = std::string("v") + versions[i] + "(06/30/2021)";
        bios_image::save_file(images.image[i], images.path[i]);
    }
    return images;
}

int image_index(Act act) {
    switch (act) {
    case Act::WritePrimary: return 0;
    case Act::WritePrimaryAgain: return 1;
    case Act::WriteGolden: return 2;
    default: return -1;
    }
}

std::vector<std::string> tool_args(Act act, const RunImages &images) {
    switch (act) {
    case Act::WritePrimary: return {"write", "primary", images.path[0]};
    case Act::WritePrimaryAgain: return {"write", "primary", images.path[1]};
    case Act::WriteGolden: return {"--yes", "write", "golden", images.path[2]};
    case Act::VersionPrimary: return {"version", "primary"};
    case Act::Info: return {"info"};
    case Act::TryVersion: break;
    }
    return {};
}

// Starts the tool with `args` on the card in `dir`, its output in `out`.
pid_t start_tool(const Options &options, const std::string &dir, std::vector<std::string> args,
                 const std::string &out) {
    args.insert(args.begin(), {options.tool, "--log", out + ".log"});
    return start_program(args, {"BIOS_SIM_DIR=" + dir}, out);
}

// A process of the library that tries the card once for the version of the
// primary flash; writes the result code and the version to `out`.
pid_t start_try_version(const std::string &out) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    lib_bios_set_lock_wait_ms(0);
    char ver[LIB_BIOS_VERSION_LEN] = {};
    const uint32_t rc = lib_bios_get_version_flash(kPrimary, ver);
    std::fflush(stdout);
    char text[200];
    const int n = std::snprintf(text, sizeof text, "0x%08x %s\n", rc, ver);
    [[maybe_unused]] const ssize_t w = ::write(fd, text, static_cast<size_t>(n));
    ::_exit(0);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How one program of the run ended.
struct Outcome {
    Act act;
    Ended ended;
    std::string out;
    bool ok() const {
        if (!ended.exited || ended.status != 0)
            return false;
        // The one try exits 0 whatever it got; its output starts with the result code.
        return act != Act::TryVersion || out.rfind("0x00000000 ", 0) == 0;
    }
    bool busy() const {
        if (act == Act::TryVersion)
            return out.rfind(kBusyCode, 0) == 0;
        return ended.exited && ended.status == 1 && out.find(kBusyCode) != std::string::npos;
    }
};

const char *act_name(Act act) {
    switch (act) {
    case Act::WritePrimary: return "write primary";
    case Act::WritePrimaryAgain: return "second write primary";
    case Act::WriteGolden: return "write golden";
    case Act::VersionPrimary: return "version primary";
    case Act::Info: return "info";
    case Act::TryVersion: return "one try of the primary's version";
    }
    return "";
}

bool holds(uint32_t which, const bios_image::Bytes &bytes) {
    bios_image::Bytes flash(LIB_BIOS_FLASH_SIZE);
    return bios_sim_flash_read(which, 0, flash.data(), LIB_BIOS_FLASH_SIZE) == 0 && flash == bytes;
}

// Judges what the programs of a run did and what the card holds afterwards.
Verdict judge(const std::vector<Outcome> &outcomes, const Images &base, const RunImages &images,
              const Reference &reference, const Reference &before, const std::string &dir) {
    Verdict verdict;
    std::vector<const bios_image::Bytes *> primary_written;
    std::vector<std::string> primary_versions = {"v04.01(03/02/2015)"};
    bool any_write_ok = false;
    bool golden_written = false;
    for (const Outcome &o : outcomes) {
        if (o.ended.hung || !o.ended.exited) {
            verdict.unrecovered = 1;
            verdict.add(std::string(act_name(o.act)) + (o.ended.hung ? " hung" : " crashed"));
            continue;
        }
        if (!o.ok() && !o.busy()) {
            verdict.unrecovered = 1;
            verdict.add(std::string(act_name(o.act)) + " failed without the card being busy");
        }
        const int index = image_index(o.act);
        if (index < 0)
            continue;
        if (o.act != Act::WriteGolden)
            primary_versions.push_back(images.version[index]);
        if (!o.ok())
            continue;
        any_write_ok = true;
        if (o.act == Act::WriteGolden)
            golden_written = true;
        else
            primary_written.push_back(&images.image[index]);
    }

    // Two successful writes of one flash run one after the other: it holds
    // one of their images whole; with one success, that one's.
    bool primary_whole = primary_written.empty() && holds(kPrimary, base.old_primary);
    for (const bios_image::Bytes *bytes : primary_written)
        primary_whole = primary_whole || holds(kPrimary, *bytes);
    if (!primary_whole) {
        verdict.false_success = 1;
        verdict.add("the primary flash holds neither its old image nor that of a successful write");
    }
    if (!holds(kGolden, golden_written ? images.image[2] : base.golden)) {
        if (golden_written) {
            verdict.false_success = 1;
            verdict.add("the golden write succeeded but the golden flash lacks its image");
        } else {
            verdict.golden_change = 1;
            verdict.add("the golden flash changed without a successful write of it");
        }
    }
    // A written flash is protected as after a clean run; the other keeps
    // the status it had.
    const uint8_t status[2] = {primary_written.empty() ? before.status[0] : reference.status[0],
                               golden_written ? reference.status[0] : before.status[1]};
    if (any_write_ok && (bios_sim_fpga_reg() != reference.fpga ||
                         bios_sim_chip_status(0) != status[0] ||
                         bios_sim_chip_status(1) != status[1])) {
        verdict.false_success = 1;
        verdict.add("the protections were not set again after the writes");
    }
    for (const Outcome &o : outcomes) {
        if ((o.act != Act::VersionPrimary && o.act != Act::TryVersion) || !o.ok() || o.busy())
            continue;
        bool known = false;
        for (const std::string &version : primary_versions)
            known = known || o.out.find(version) != std::string::npos;
        if (!known) {
            verdict.false_success = 1;
            verdict.add(std::string(act_name(o.act)) + " gave a version no image has: " + o.out);
        }
    }
    if (scratch_files(dir) != 0) {
        verdict.leak = 1;
        verdict.add("scratch files left in the card's directory");
    }
    return verdict;
}

Verdict concurrent_run(const Options &options, const Images &base, const RunImages &images,
                       const Reference &reference, size_t index) {
    RunDir dir(options, "concurrency", index);
    prepare_card(dir.path(), base);
    const Reference before = {bios_sim_fpga_reg(), {bios_sim_chip_status(0), bios_sim_chip_status(1)}};
    const Scenario &scenario = kScenarios[index % kScenarioCount];
    // The programs start in a different order from run to run.
    std::vector<Act> acts = scenario.acts;
    std::rotate(acts.begin(), acts.begin() + static_cast<long>(index / kScenarioCount % acts.size()),
                acts.end());

    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (size_t i = 0; i < acts.size(); ++i) {
        outs.push_back(dir.path() + "/out." + std::to_string(i));
        pids.push_back(acts[i] == Act::TryVersion
                           ? start_try_version(outs.back())
                           : start_tool(options, dir.path(), tool_args(acts[i], images),
                                        outs.back()));
    }
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < acts.size(); ++i) {
        Ended ended = wait_for(pids[i], kRunBoundS);
        outcomes.push_back({acts[i], ended, read_text(outs[i])});
    }
    Verdict verdict = judge(outcomes, base, images, reference, before, dir.path());
    if (!verdict.clean())
        verdict.add(std::string("(run ") + std::to_string(index) + ": " + scenario.name + ")");
    return verdict;
}

} // namespace

Figures concurrency(const Options &options, std::ostream &notes) {
    if (options.tool.empty() || !std::filesystem::exists(options.tool))
        throw std::invalid_argument("the biosflash-sim tool is needed: " + options.tool);
    const Images base = make_images(options.work_dir);
    const RunImages images = make_run_images(options.work_dir);
    const Reference reference = reference_of(clean_run(options, base, kPrimary));
    const size_t count = options.full ? kFullRunsPerScenario * kScenarioCount : kScenarioCount;
    return run_jobs(
        options, count,
        [&](size_t i) { return concurrent_run(options, base, images, reference, i); }, notes);
}

} // namespace campaign
