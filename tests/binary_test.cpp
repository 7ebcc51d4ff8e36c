// How the tool was built, read from the binary itself: what it needs from the loader at start
// and the hardening that a command run by root is expected to carry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include <string>
#include <vector>

#include "elf_file.h"
#include "paths.h"

namespace {

class ToolBinary : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto read = qvr_test::read_elf(qvr_test::tool_under_test(), why);
        ASSERT_TRUE(read.has_value()) << why;
        elf = *read;
    }
    qvr_test::Elf elf;
};

// The client is looked up at run time, and the C++ runtime is not needed: only the C library.
TEST_F(ToolBinary, NeedsOnlyTheCLibrary)
{
#ifdef QVR_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer runtimes bring libraries of their own";
#endif
    EXPECT_EQ(elf.dynamic_strings(DT_NEEDED), std::vector<std::string>{"libc.so.6"});
}

// Where the client comes from is the platform loader's decision, not a path baked into the tool.
TEST_F(ToolBinary, HasNoLibrarySearchPath)
{
    EXPECT_TRUE(elf.dynamic_strings(DT_RPATH).empty());
    EXPECT_TRUE(elf.dynamic_strings(DT_RUNPATH).empty());
}

TEST_F(ToolBinary, IsAPositionIndependentExecutable)
{
    EXPECT_EQ(elf.header.e_type, ET_DYN);
    EXPECT_NE(elf.segment(PT_INTERP), nullptr);
    auto flags_1 = elf.dynamic_values(DT_FLAGS_1);
    ASSERT_EQ(flags_1.size(), 1u);
    EXPECT_NE(flags_1[0] & DF_1_PIE, 0u);
}

TEST_F(ToolBinary, BindsAllImportsAtStartWithReadOnlyRelocations)
{
    auto flags = elf.dynamic_values(DT_FLAGS);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags[0] & DF_BIND_NOW, 0u);
    EXPECT_NE(elf.segment(PT_GNU_RELRO), nullptr);
}

TEST_F(ToolBinary, HasNoExecutableStack)
{
    const Elf64_Phdr *stack = elf.segment(PT_GNU_STACK);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->p_flags & PF_X, 0u);
}

// Packaging tools learn from this note that the tool loads libkervclient.so at run time.
TEST_F(ToolBinary, DeclaresTheClientInADlopenNote)
{
    auto header = elf.section_header(".note.dlopen");
    ASSERT_TRUE(header.has_value()) << "no .note.dlopen section";
    EXPECT_EQ(header->sh_type, uint32_t{SHT_NOTE});
    EXPECT_EQ(header->sh_addralign, 4u);
    std::vector<unsigned char> note = *elf.section(".note.dlopen");

    Elf64_Nhdr nhdr{};
    ASSERT_GE(note.size(), sizeof nhdr + 4);
    std::memcpy(&nhdr, note.data(), sizeof nhdr);
    EXPECT_EQ(nhdr.n_type, 0x407c0c0au);
    ASSERT_EQ(nhdr.n_namesz, 4u);
    EXPECT_EQ(std::memcmp(note.data() + sizeof nhdr, "FDO", 4), 0);

    // One note exactly: header, name, then the payload zero-padded to a multiple of 4.
    const size_t desc_at = sizeof nhdr + 4;
    const size_t padded = (size_t{nhdr.n_descsz} + 3) & ~size_t{3};
    ASSERT_EQ(note.size(), desc_at + padded);
    ASSERT_GE(nhdr.n_descsz, 1u);
    EXPECT_EQ(note[desc_at + nhdr.n_descsz - 1], 0) << "payload is not NUL-terminated";
    for (size_t i = desc_at + nhdr.n_descsz; i < note.size(); ++i)
        EXPECT_EQ(note[i], 0) << "padding byte " << i << " is not zero";

    std::string text(reinterpret_cast<const char *>(note.data() + desc_at));
    EXPECT_EQ(text.size(), nhdr.n_descsz - 1u) << "NUL inside the payload";
    auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "not JSON: " << text;
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    const auto &entry = json[0];
    EXPECT_EQ(entry.at("soname"), nlohmann::json::array({"libkervclient.so"}));
    EXPECT_EQ(entry.at("priority"), "recommended");
    EXPECT_TRUE(entry.at("feature").is_string() && !entry.at("feature").get<std::string>().empty());
    EXPECT_TRUE(entry.at("description").is_string() &&
                !entry.at("description").get<std::string>().empty());
}

} // namespace
