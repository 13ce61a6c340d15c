// The Linux half of FileUtils that reads property lists: a library's version
// from the property list in its ELF section, a bundle's executable from its
// Info.plist, and disk images attached and detached with the image tool,
// whose list of attached images is a property list.
//
// Property lists go through XMLParser's one guarded parse (its shape bounds,
// no entities, nothing fetched); an ELF section is read at most 1 MiB, with
// every offset checked against the file's size.
//
// Threads: no state is kept but libxml2's one-time initialisation; every
// function may run on any thread. The image tool runs as a child program
// (fileutils_detail::runProgram) and is waited for.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "utils/FileUtils.h"
#include "utils/FileUtilsInternal.h"
#include "utils/UniqueFd.h"
#include "utils/XMLParserInternal.h"

namespace TamberUtils {

using namespace fileutils_detail;

namespace {

const char kHdiutil[] = "/usr/bin/hdiutil";

// --- Property lists (XML form) ---

using XmlDoc = xml_internal::DocPtr;

// Through the one guarded parse of XMLParser: its shape bounds, no entities,
// nothing fetched.
XmlDoc parsePropertyList(const std::string &text) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    if (text.empty()) return XmlDoc();
    std::string error;
    return xml_internal::parseDocument(text, XMLParser::kParseOptions, error);
}

bool isElement(const xmlNode *node, const char *name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

const xmlNode *nextElement(const xmlNode *node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE)
        node = node->next;
    return node;
}

std::string nodeText(const xmlNode *node) {
    std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(node), xmlFree);
    return content ? reinterpret_cast<const char *>(content.get()) : std::string();
}

// The top-level <dict> of a <plist> document.
const xmlNode *rootDict(xmlDoc *doc) {
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (!isElement(root, "plist")) return nullptr;
    const xmlNode *dict = nextElement(root->children);
    return isElement(dict, "dict") ? dict : nullptr;
}

// The value element that follows <key>key</key> in a <dict>.
const xmlNode *dictValue(const xmlNode *dict, const char *key) {
    if (!isElement(dict, "dict")) return nullptr;
    for (const xmlNode *node = nextElement(dict->children); node != nullptr;
         node = nextElement(node->next)) {
        if (isElement(node, "key") && nodeText(node) == key) return nextElement(node->next);
    }
    return nullptr;
}

bool dictString(const xmlNode *dict, const char *key, std::string &value) {
    const xmlNode *node = dictValue(dict, key);
    if (!isElement(node, "string")) return false;
    value = nodeText(node);
    return true;
}

// --- ELF sections ---

class ElfFile {
public:
    explicit ElfFile(const std::string &path) : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat info;
        if (mFd.get() >= 0 && fstat(mFd.get(), &info) == 0 && S_ISREG(info.st_mode))
            mSize = static_cast<uint64_t>(info.st_size);
    }

    // The contents of the named section, at most kMaxSection bytes.
    bool section(const char *name, std::string &contents) {
        unsigned char ident[EI_NIDENT];
        if (!readAt(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
            return false;
        if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
        mBigEndian = ident[EI_DATA] == ELFDATA2MSB;
        if (ident[EI_CLASS] == ELFCLASS64)
            return findSection<Elf64_Ehdr, Elf64_Shdr>(name, contents);
        if (ident[EI_CLASS] == ELFCLASS32)
            return findSection<Elf32_Ehdr, Elf32_Shdr>(name, contents);
        return false;
    }

private:
    static constexpr uint64_t kMaxSection = 1 << 20;

    bool readAt(uint64_t offset, void *buffer, uint64_t size) const {
        if (mFd.get() < 0 || offset > mSize || size > mSize - offset) return false;
        auto *bytes = static_cast<char *>(buffer);
        while (size > 0) {
            const ssize_t got = pread(mFd.get(), bytes, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            offset += static_cast<uint64_t>(got);
            size -= static_cast<uint64_t>(got);
        }
        return true;
    }

    template <typename T>
    T fix(T value) const {
        if (!mBigEndian) return value;
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            swapped = static_cast<T>((swapped << 8) | (value & 0xFF));
            value = static_cast<T>(value >> 8);
        }
        return swapped;
    }

    template <typename Ehdr, typename Shdr>
    bool findSection(const char *name, std::string &contents) {
        Ehdr header;
        if (!readAt(0, &header, sizeof header)) return false;
        const uint64_t tableOffset = fix(header.e_shoff);
        const uint16_t entrySize = fix(header.e_shentsize);
        const uint16_t count = fix(header.e_shnum);
        const uint16_t namesIndex = fix(header.e_shstrndx);
        if (entrySize < sizeof(Shdr) || count == 0 || namesIndex >= count) return false;
        const auto sectionHeader = [&](uint16_t index, Shdr &out) {
            return readAt(tableOffset + uint64_t{index} * entrySize, &out, sizeof out);
        };
        Shdr namesHeader;
        if (!sectionHeader(namesIndex, namesHeader)) return false;
        std::string names;
        if (!readSection(namesHeader, names)) return false;
        for (uint16_t i = 0; i < count; ++i) {
            Shdr candidate;
            if (!sectionHeader(i, candidate)) return false;
            const uint64_t nameOffset = fix(candidate.sh_name);
            if (nameOffset >= names.size()) continue;
            if (std::strcmp(names.c_str() + nameOffset, name) != 0) continue;
            return fix(candidate.sh_type) != SHT_NOBITS && readSection(candidate, contents);
        }
        return false;
    }

    template <typename Shdr>
    bool readSection(const Shdr &header, std::string &contents) const {
        const uint64_t size = fix(header.sh_size);
        if (size > kMaxSection) return false;
        std::string data(static_cast<size_t>(size), '\0');
        if (!readAt(fix(header.sh_offset), &data[0], size)) return false;
        contents.swap(data);
        return true;
    }

    UniqueFd mFd;
    uint64_t mSize = 0;
    bool mBigEndian = false;
};

bool readTextFile(const std::string &path, std::string &text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

}  // namespace

bool FileUtils::MountDmgAtPath(const std::string &imagePath, std::string &mountPoint,
                               bool &alreadyMounted, void *logger) {
    alreadyMounted = false;
    int status = -1;
    if (runProgram(kHdiutil,
                   {"attach", operandPath(imagePath), "-noverify", "-noautoopen", "-nobrowse",
                    "-noautofsck", "-readonly", "-quiet", "-mountpoint", operandPath(mountPoint)},
                   false, status, nullptr) &&
        status == 0)
        return true;

    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR,
                   "NOTE Failed to mount the package dmg. checking if already mounted...");
    std::string info;
    std::string standardImage = imagePath;
    ConvertPathToOSPath(standardImage);
    if (runProgram(kHdiutil, {"info", "-plist"}, false, status, &info) && status == 0) {
        XmlDoc doc = parsePropertyList(info);
        const xmlNode *images = doc ? dictValue(rootDict(doc.get()), "images") : nullptr;
        if (isElement(images, "array")) {
            for (const xmlNode *image = nextElement(images->children); image != nullptr;
                 image = nextElement(image->next)) {
                std::string path;
                if (!dictString(image, "image-path", path) || path != standardImage) continue;
                const xmlNode *entities = dictValue(image, "system-entities");
                if (!isElement(entities, "array")) continue;
                for (const xmlNode *entity = nextElement(entities->children); entity != nullptr;
                     entity = nextElement(entity->next)) {
                    std::string found;
                    if (dictString(entity, "mount-point", found)) {
                        mountPoint = found;
                        alreadyMounted = true;
                        return true;
                    }
                }
            }
        }
    }
    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR,
                   "Error Failed to find the already mounted location ....");
    return false;
}

bool FileUtils::UnmountDmgAtPath(const std::string &mountPoint, void *logger) {
    int status = -1;
    if (runProgram(kHdiutil, {"detach", operandPath(mountPoint), "-quiet"}, false, status,
                   nullptr) &&
        status == 0)
        return true;
    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR, "Error Failed to unmount");
    return false;
}

bool FileUtils::GetDynamicLibraryVersion(const std::string &libraryPath,
                                         StringUtils::PackageVersion &version, void *) {
    ElfFile elf(libraryPath);
    std::string plist;
    if (!elf.section("__info_plist", plist)) return false;
    // A section filled from a C string carries its terminator (and padding).
    const size_t end = plist.find('\0');
    if (end != std::string::npos) plist.resize(end);
    XmlDoc doc = parsePropertyList(plist);
    std::string text;
    if (!doc || !dictString(rootDict(doc.get()), "CFBundleVersion", text)) return false;
    return StringUtils::GetPackageVersionFromPackageVersionString(text, version);
}

bool FileUtils::GetBundleExecutablePath(const std::string &bundlePath, std::string &out) {
    if (bundlePath.empty()) return false;
    std::string contents = bundlePath;
    AppendPath(contents, "Contents");
    std::string text;
    if (!readTextFile(contents + "/Info.plist", text)) return false;
    XmlDoc doc = parsePropertyList(text);
    std::string executable;
    if (!doc || !dictString(rootDict(doc.get()), "CFBundleExecutable", executable) ||
        executable.empty())
        return false;
    out = contents + "/MacOS/" + executable;
    return true;
}

}  // namespace TamberUtils
