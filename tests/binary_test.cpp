// How the tool was built, read from the binary itself: what it needs from the loader at start
// and the hardening that a command run by root is expected to carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_file.h"

namespace {

class ToolBinary : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto read = qvr_test::read_elf(QVR_TOOL, why);
        ASSERT_TRUE(read.has_value()) << why;
        elf = *read;
    }
    qvr_test::Elf elf;
};

// The client is looked up at run time, and the C++ runtime is not needed: only the C library.
TEST_F(ToolBinary, NeedsOnlyTheCLibrary)
{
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

} // namespace
