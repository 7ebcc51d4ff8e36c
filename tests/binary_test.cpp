// How the tool was built, read from the binary itself: what it needs from the loader at start
// and the hardening that a command run by root is expected to carry.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "paths.h"

namespace {

// The tool's binary, read with elfutils' libelf.
class ToolBinary : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = qvr_test::tool_under_test();
        // libelf wants the version agreed before any other call, or elf_begin refuses to work.
        ASSERT_NE(elf_version(EV_CURRENT), EV_NONE) << elf_errmsg(-1);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << path << ": " << strerror(errno);
        // The ELF handle reads through fd_, so the descriptor has to stay open for as long as elf_
        // is in use.
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        ASSERT_NE(elf_, nullptr) << path << ": " << elf_errmsg(-1);
        ASSERT_EQ(elf_kind(elf_), ELF_K_ELF) << path << " is not an ELF file";
        ASSERT_NE(gelf_getehdr(elf_, &header), nullptr) << elf_errmsg(-1);
    }
    // Runs even when an ASSERT in SetUp failed half way, hence the two checks; the handle is ended
    // before the descriptor that it reads from is closed.
    void TearDown() override
    {
        if (elf_ != nullptr)
            elf_end(elf_);
        if (fd_ >= 0)
            close(fd_);
    }

    // Returns copies of the program headers of one type, in file order. If the count cannot be
    // read the result is empty, which fails the tests that expect exactly one.
    std::vector<GElf_Phdr> segments(uint32_t type) const
    {
        std::vector<GElf_Phdr> found;
        size_t count = 0;
        if (elf_getphdrnum(elf_, &count) != 0)
            return found;
        for (size_t i = 0; i < count; ++i) {
            GElf_Phdr phdr;
            if (gelf_getphdr(elf_, static_cast<int>(i), &phdr) != nullptr && phdr.p_type == type)
                found.push_back(phdr);
        }
        return found;
    }

    // Finds a section by name. On success shdr holds that section's header; on nullptr it may be
    // unset or hold some other section's, so callers test the result before they use it.
    Elf_Scn *section(const std::string &name, GElf_Shdr &shdr) const
    {
        size_t names = 0;
        if (elf_getshdrstrndx(elf_, &names) != 0)
            return nullptr;
        for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr;
             scn = elf_nextscn(elf_, scn)) {
            const char *scn_name = gelf_getshdr(scn, &shdr) != nullptr
                                       ? elf_strptr(elf_, names, shdr.sh_name)
                                       : nullptr;
            if (scn_name != nullptr && name == scn_name)
                return scn;
        }
        return nullptr;
    }

    // The dynamic section's entries of one tag, as numbers.
    std::vector<GElf_Xword> dynamic(GElf_Sxword tag) const
    {
        std::vector<GElf_Xword> values;
        GElf_Shdr shdr;
        Elf_Scn *scn = section(".dynamic", shdr);
        Elf_Data *data = scn != nullptr ? elf_getdata(scn, nullptr) : nullptr;
        // The entry count is the section size over the entry size, for example 480 / 16 = 30. The
        // data check comes first because shdr means nothing when the section was not found, and
        // the sh_entsize check keeps the division from being by zero.
        for (size_t i = 0;
             data != nullptr && shdr.sh_entsize != 0 && i < shdr.sh_size / shdr.sh_entsize; ++i) {
            GElf_Dyn dyn;
            if (gelf_getdyn(data, static_cast<int>(i), &dyn) != nullptr && dyn.d_tag == tag)
                values.push_back(dyn.d_un.d_val);
        }
        return values;
    }

    // The same, for tags whose values name strings (DT_NEEDED, DT_RPATH, DT_RUNPATH).
    std::vector<std::string> dynamic_strings(GElf_Sxword tag) const
    {
        std::vector<std::string> strings;
        GElf_Shdr shdr;
        // The header is needed here for sh_link, the index of the string table into which the
        // values from dynamic() are offsets.
        if (section(".dynamic", shdr) == nullptr)
            return strings;
        for (GElf_Xword offset : dynamic(tag)) {
            const char *text = elf_strptr(elf_, shdr.sh_link, offset);
            // A name that cannot be read stays in the list as a marker, so that a comparison fails
            // on it instead of missing an entry.
            strings.emplace_back(text != nullptr ? text : "(unreadable)");
        }
        return strings;
    }

    GElf_Ehdr header{};

private:
    int fd_ = -1;
    Elf *elf_ = nullptr;
};

// The client is looked up at run time, and the C++ runtime is not needed: only the C library.
TEST_F(ToolBinary, NeedsOnlyTheCLibrary)
{
#ifdef QVR_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer runtimes bring libraries of their own";
#endif
    // The whole list is compared, so an additional library fails the test just as a missing one
    // does.
    EXPECT_EQ(dynamic_strings(DT_NEEDED), std::vector<std::string>{"libc.so.6"});
}

// Where the client comes from is the platform loader's decision, not a path baked into the tool.
TEST_F(ToolBinary, HasNoLibrarySearchPath)
{
    // Either tag would add directories to the loader's search, so both have to be absent.
    EXPECT_EQ(dynamic_strings(DT_RPATH), std::vector<std::string>{});
    EXPECT_EQ(dynamic_strings(DT_RUNPATH), std::vector<std::string>{});
}

TEST_F(ToolBinary, IsAPositionIndependentExecutable)
{
    // Shared libraries are ET_DYN too; the interpreter segment and the DF_1_PIE flag are what mark
    // this one as a program.
    EXPECT_EQ(header.e_type, ET_DYN);
    EXPECT_EQ(segments(PT_INTERP).size(), 1u);
    auto flags_1 = dynamic(DT_FLAGS_1);
    ASSERT_EQ(flags_1.size(), 1u);
    EXPECT_NE(flags_1[0] & DF_1_PIE, 0u);
}

TEST_F(ToolBinary, BindsAllImportsAtStartWithReadOnlyRelocations)
{
    auto flags = dynamic(DT_FLAGS);
    ASSERT_EQ(flags.size(), 1u);
    // With every import resolved before main, the loader can make the relocated tables read-only,
    // and the PT_GNU_RELRO segment says which range that is.
    EXPECT_NE(flags[0] & DF_BIND_NOW, 0u);
    EXPECT_EQ(segments(PT_GNU_RELRO).size(), 1u);
}

TEST_F(ToolBinary, HasNoExecutableStack)
{
    auto stack = segments(PT_GNU_STACK);
    // The header must be present and not just harmless: without it the stack's permissions are
    // left to the platform's default.
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].p_flags & PF_X, 0u);
}

// Packaging tools learn from this note that the tool loads libkervclient.so at run time.
TEST_F(ToolBinary, DeclaresTheClientInADlopenNote)
{
    GElf_Shdr shdr;
    Elf_Scn *scn = section(".note.dlopen", shdr);
    ASSERT_NE(scn, nullptr) << "no .note.dlopen section";
    EXPECT_EQ(shdr.sh_type, uint32_t{SHT_NOTE});
    EXPECT_EQ(shdr.sh_addralign, 4u);
    Elf_Data *data = elf_getdata(scn, nullptr);
    ASSERT_NE(data, nullptr) << elf_errmsg(-1);
    const auto *bytes = static_cast<const unsigned char *>(data->d_buf);

    // One note exactly, its payload zero-padded to a multiple of 4.
    GElf_Nhdr nhdr;
    size_t name_at = 0;
    size_t desc_at = 0;
    // Returns the offset just past the note, or 0 if none can be read. The header takes 12 bytes
    // and the name 4, so the payload starts at 16; one of 150 bytes would be padded to 152, giving
    // next = 168 with bytes 166 and 167 as padding.
    size_t next = gelf_getnote(data, 0, &nhdr, &name_at, &desc_at);
    ASSERT_NE(next, 0u) << "no readable note";
    EXPECT_EQ(next, data->d_size) << "more than one note";
    EXPECT_EQ(nhdr.n_type, 0x407c0c0au);
    ASSERT_EQ(nhdr.n_namesz, 4u);
    EXPECT_EQ(std::memcmp(bytes + name_at, "FDO", 4), 0);
    // An empty payload would make the next check read the byte before it.
    ASSERT_GE(nhdr.n_descsz, 1u);
    EXPECT_EQ(bytes[desc_at + nhdr.n_descsz - 1], 0) << "payload is not NUL-terminated";
    for (size_t i = desc_at + nhdr.n_descsz; i < next; ++i)
        EXPECT_EQ(bytes[i], 0) << "padding byte " << i << " is not zero";

    std::string text(reinterpret_cast<const char *>(bytes + desc_at));
    // The string was built up to the first NUL, so its length matches only if that NUL is the
    // payload's last byte.
    EXPECT_EQ(text.size(), nhdr.n_descsz - 1u) << "NUL inside the payload";
    // The false turns exceptions off: bad JSON comes back as a discarded value, which the next
    // line reports with the text.
    auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "not JSON: " << text;
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    const auto &entry = json[0];
    // A missing key makes at() throw, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(entry.at("soname"), nlohmann::json::array({"libkervclient.so"}));
    EXPECT_EQ(entry.at("priority"), "recommended");
    EXPECT_TRUE(entry.at("feature").is_string() && !entry.at("feature").get<std::string>().empty());
    EXPECT_TRUE(entry.at("description").is_string() &&
                !entry.at("description").get<std::string>().empty());
}

} // namespace
