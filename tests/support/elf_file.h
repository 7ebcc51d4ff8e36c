// Just enough of an ELF reader to check how the tool was built, straight from the binary.
#ifndef QVR_TESTS_ELF_FILE_H
#define QVR_TESTS_ELF_FILE_H

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvr_test {

struct Elf {
    std::vector<unsigned char> bytes;
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;

    // The named section's contents, or nothing when there is no such section.
    std::optional<std::vector<unsigned char>> section(const std::string &name) const;
    std::optional<Elf64_Shdr> section_header(const std::string &name) const;
    // The dynamic section's entries of one tag: numbers, or names for string-valued tags.
    std::vector<uint64_t> dynamic_values(int64_t tag) const;
    std::vector<std::string> dynamic_strings(int64_t tag) const;
    const Elf64_Phdr *segment(uint32_t type) const;
};

// Reads a 64-bit little-endian ELF file; `why` says what was wrong when it returns nothing.
std::optional<Elf> read_elf(const std::string &path, std::string &why);

} // namespace qvr_test

#endif
