// The plug-in's export surface: the dynamic symbol table of libplexor.so
// defines exactly the three C entry points, the C release function for
// answers and the two C++ functions handed out as pointers — nothing else,
// not even instantiations of library templates. Read straight from the ELF file, so no external
// tool is needed.
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "TestPaths.h"

namespace {

// The names of the defined symbols in .dynsym of a 64-bit ELF file; `error`
// says why when the file cannot be read.
std::set<std::string> definedDynamicSymbols(const std::string &image, std::string &error) {
    std::set<std::string> names;
    auto fits = [&](uint64_t offset, uint64_t size) {
        return offset <= image.size() && size <= image.size() - offset;
    };
    if (!fits(0, sizeof(Elf64_Ehdr)) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
        error = "not a 64-bit ELF file";
        return names;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    auto section = [&](unsigned index, Elf64_Shdr &out) {
        uint64_t at = header.e_shoff + uint64_t(index) * header.e_shentsize;
        if (index >= header.e_shnum || header.e_shentsize < sizeof(Elf64_Shdr) ||
            !fits(at, sizeof(Elf64_Shdr)))
            return false;
        std::memcpy(&out, image.data() + at, sizeof(out));
        return true;
    };
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols;
        Elf64_Shdr strings;
        if (!section(i, symbols) || symbols.sh_type != SHT_DYNSYM) continue;
        if (!section(symbols.sh_link, strings) || !fits(symbols.sh_offset, symbols.sh_size) ||
            !fits(strings.sh_offset, strings.sh_size) || symbols.sh_entsize < sizeof(Elf64_Sym)) {
            error = "malformed .dynsym";
            return names;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += symbols.sh_entsize) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + symbols.sh_offset + at, sizeof(symbol));
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size) continue;
            const char *name = image.data() + strings.sh_offset + symbol.st_name;
            size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            if (length > 0) names.insert(std::string(name, length));
        }
        return names;
    }
    error = "no .dynsym section";
    return names;
}

TEST(Exports, PluginDefinesExactlyItsSixSymbols) {
    const std::string path = plexor_test::binDir() + "/libplexor.so";
    const std::string image = plexor_test::readFile(path);
    ASSERT_FALSE(image.empty()) << "cannot read " << path;

    std::string error;
    const std::set<std::string> defined = definedDynamicSymbols(image, error);
    ASSERT_TRUE(error.empty()) << path << ": " << error;

    const std::set<std::string> expected = {
        "initialize",
        "processMessage",
        "finalize",
        "plexorFreeAnswer",
        // tamber::logMessage(int, char const*, char const*, char const*, char const*,
        //                    char const*, ...)
        "_ZN6tamber10logMessageEiPKcS1_S1_S1_S1_z",
        // receiveTarvikMsg(TarvikWrapperMsg*)
        "_Z16receiveTarvikMsgP16TarvikWrapperMsg",
    };
    EXPECT_EQ(defined, expected);
}

}  // namespace
