// Writes the hostile XML table, at a scale that fits 64 KiB inputs, as seed
// inputs of the targets that read XML:
//   hostile_seeds <folder>
// gives <folder>/<target>/<row number>, in each target's input form.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tests/utils/xml_hostile_table.h"

namespace {

struct Target {
    const char *name;
    // Selector bytes put in front of the document (none: the document alone).
    std::vector<std::string> prefixes;
};

bool writeFile(const std::string &path, const std::string &content) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    // Selectors: process_message_fuzz 0 = the host's registration, 4 = launchApp;
    // tarvik_callback_fuzz 0 = registration, 5 = capability query, 6 = applet message.
    const std::vector<Target> targets = {
        {"message_object_fuzz", {""}},
        {"process_message_fuzz", {std::string(1, '\0'), std::string(1, '\4')}},
        {"tarvik_callback_fuzz",
         {std::string(1, '\0'), std::string(1, '\5'), std::string(1, '\6')}},
    };
    const std::string folder = argv[1];
    ::mkdir(folder.c_str(), 0755);
    const auto rows = plexor_test::hostileXmlTable(plexor_test::kSeedScale);
    for (const Target &target : targets) {
        const std::string dir = folder + "/" + target.name;
        ::mkdir(dir.c_str(), 0755);
        for (size_t row = 0; row < rows.size(); ++row)
            for (size_t p = 0; p < target.prefixes.size(); ++p) {
                const std::string path =
                    dir + "/hostile-" + std::to_string(row) + "-" + std::to_string(p);
                if (!writeFile(path, target.prefixes[p] + rows[row].text)) {
                    std::perror(path.c_str());
                    return 1;
                }
            }
    }
    return 0;
}
