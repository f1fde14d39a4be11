// Runs the campaigns against the simulated card and prints their figures:
//   bios_campaign [--full] [--jobs N] [--work DIR] [--tool PATH] [--seed N]
//                 [--replay FILE] CAMPAIGN...
// CAMPAIGN is sweep, power-cut, kill, concurrency, model or way-back; --seed and
// --replay (a file of step lines that the model campaign printed) are the
// model campaign's. One line per finding, then one line
// per campaign with its figures; the last line sums them. The exit status
// is 0 when nothing was found.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

using Campaign = campaign::Figures (*)(const campaign::Options &, std::ostream &);

Campaign campaign_named(const std::string &name) {
    if (name == "sweep")
        return campaign::fault_sweep;
    if (name == "power-cut")
        return campaign::power_cuts;
    if (name == "kill")
        return campaign::kills;
    if (name == "concurrency")
        return campaign::concurrency;
    if (name == "model")
        return campaign::model_campaign;
    if (name == "way-back")
        return campaign::way_back;
    return nullptr;
}

int usage() {
    std::cerr << "usage: bios_campaign [--full] [--jobs N] [--work DIR] [--tool PATH] "
                 "[--seed N] [--replay FILE] sweep|power-cut|kill|concurrency|model|way-back...\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    campaign::Options options;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--full")
            options.full = true;
        else if (arg == "--jobs" && has_value)
            options.jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--work" && has_value)
            options.work_dir = argv[++i];
        else if (arg == "--tool" && has_value)
            options.tool = argv[++i];
        else if (arg == "--seed" && has_value)
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--replay" && has_value)
            options.replay = argv[++i];
        else if (campaign_named(arg) != nullptr)
            names.push_back(arg);
        else
            return usage();
    }
    if (names.empty() || options.jobs == 0)
        return usage();
    std::string work = options.work_dir.empty() ? std::filesystem::temp_directory_path().string()
                                                : options.work_dir;
    std::string tmpl = work + "/bios-campaign.XXXXXX";
    std::filesystem::create_directories(work);
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::cerr << "bios_campaign: cannot make a directory in " << work << '\n';
        return 1;
    }
    options.work_dir = tmpl;

    campaign::Figures total;
    int status = 0;
    try {
        for (const std::string &name : names) {
            campaign::Figures figures = campaign_named(name)(options, std::cout);
            std::cout << name << ": " << campaign::figures_text(figures) << std::endl;
            total += figures;
        }
    } catch (const std::exception &e) {
        std::cerr << "bios_campaign: " << e.what() << '\n';
        status = 1;
    }
    std::filesystem::remove_all(options.work_dir);
    std::cout << "total: " << campaign::figures_text(total) << std::endl;
    return status != 0 ? status : total.clean() ? 0 : 1;
}
