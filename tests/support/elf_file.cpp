/*
 * Copies a whole ELF file into memory and answers later questions from that copy. `read_elf` fills
 * the bytes, header and both tables, and the lookups depend on it: on a default `Elf` they find
 * nothing. Named lookups go through `section_header`, and the dynamic ones start from the section
 * called ".dynamic".
 */
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qvr_test {
namespace {

template <typename T> bool read_at(const std::vector<unsigned char> &bytes, uint64_t offset, T &out)
{
    // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file a 64-byte
    // header fits at offset 36 (64 bytes left) but not at 37.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    // Copied rather than cast, as the offset need not be aligned for T.
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

template <typename T>
bool read_table(const std::vector<unsigned char> &bytes, uint64_t offset, unsigned count,
                unsigned entry_size, std::vector<T> &out)
{
    for (unsigned i = 0; i < count; ++i) {
        T entry{};
        // The stride is the entry size that the file states, not sizeof(T). Widening `i` first
        // makes the product 64-bit, so it cannot wrap.
        if (!read_at(bytes, offset + uint64_t{i} * entry_size, entry))
            return false;
        out.push_back(entry);
    }
    return true;
}

std::string string_at(const std::vector<unsigned char> &bytes, const Elf64_Shdr &table,
                      uint64_t index)
{
    std::string text;
    // Stops at the table's or the file's end too, so an unterminated name comes back cut short.
    for (uint64_t i = table.sh_offset + index;
         i < table.sh_offset + table.sh_size && i < bytes.size(); ++i) {
        if (bytes[i] == 0)
            break;
        text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

} // namespace

std::optional<Elf> read_elf(const std::string &path, std::string &why)
{
    Elf elf;
    std::ifstream file(path, std::ios::binary);
    elf.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and fails here, with the same message.
    if (!read_at(elf.bytes, 0, elf.header) ||
        std::memcmp(elf.header.e_ident, ELFMAG, SELFMAG) != 0 ||
        elf.header.e_ident[EI_CLASS] != ELFCLASS64 || elf.header.e_ident[EI_DATA] != ELFDATA2LSB) {
        why = path + " is not a 64-bit little-endian ELF file";
        return std::nullopt;
    }
    if (!read_table(elf.bytes, elf.header.e_phoff, elf.header.e_phnum, elf.header.e_phentsize,
                    elf.segments)) {
        why = "truncated program header table";
        return std::nullopt;
    }
    if (!read_table(elf.bytes, elf.header.e_shoff, elf.header.e_shnum, elf.header.e_shentsize,
                    elf.sections)) {
        why = "truncated section header table";
        return std::nullopt;
    }
    return elf;
}

std::optional<Elf64_Shdr> Elf::section_header(const std::string &name) const
{
    if (header.e_shstrndx >= sections.size())
        return std::nullopt;
    for (const auto &candidate : sections) {
        if (string_at(bytes, sections[header.e_shstrndx], candidate.sh_name) == name)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::vector<unsigned char>> Elf::section(const std::string &name) const
{
    auto found = section_header(name);
    // A SHT_NOBITS section such as .bss has a size but no bytes in the file, so it gives nothing,
    // as does one running past the file's end.
    if (!found || found->sh_type == SHT_NOBITS || found->sh_offset > bytes.size() ||
        bytes.size() - found->sh_offset < found->sh_size)
        return std::nullopt;
    auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(found->sh_offset);
    return std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(found->sh_size));
}

std::vector<uint64_t> Elf::dynamic_values(int64_t tag) const
{
    std::vector<uint64_t> values;
    auto dynamic = section_header(".dynamic");
    if (!dynamic)
        return values;
    for (uint64_t at = dynamic->sh_offset;
         at + sizeof(Elf64_Dyn) <= dynamic->sh_offset + dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry{};
        // DT_NULL ends the array, so entries after it are not seen.
        if (!read_at(bytes, at, entry) || entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == tag)
            values.push_back(entry.d_un.d_val);
    }
    return values;
}

std::vector<std::string> Elf::dynamic_strings(int64_t tag) const
{
    std::vector<std::string> names;
    auto dynamic = section_header(".dynamic");
    if (!dynamic || dynamic->sh_link >= sections.size())
        return names;
    // Each value is an offset into the string table that .dynamic's sh_link selects.
    for (uint64_t offset : dynamic_values(tag))
        names.push_back(string_at(bytes, sections[dynamic->sh_link], offset));
    return names;
}

// Gives the first match only, null if none. The pointer is into `segments`, so it must not outlive
// this object.
const Elf64_Phdr *Elf::segment(uint32_t type) const
{
    for (const auto &candidate : segments) {
        if (candidate.p_type == type)
            return &candidate;
    }
    return nullptr;
}

} // namespace qvr_test
