// A plugin library cut short, as an interrupted copy leaves it, is refused before the dynamic loader
// maps it (the loader would fault on the pages past the file's end).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "registry/dynamic_library.hpp"
#include "test_support.hpp"

namespace tessalume::registry {
namespace {

using test::ScratchDir;

// Reads the built test plugin as raw bytes. The tests write truncated or header-patched copies of
// it.
std::string library_bytes() {
    std::ifstream in(std::filesystem::path(TESSALUME_TEST_PLUGIN_DIR) / "tp_good.dll", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// memcpy copies the leading bytes into an aligned header struct. The caller's bytes must hold at
// least sizeof(Elf64_Ehdr).
Elf64_Ehdr header_of(const std::string& bytes) {
    Elf64_Ehdr h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

// Overwrites only the header region of a copy and leaves the rest of the file intact.
std::string with_header(std::string bytes, const Elf64_Ehdr& h) {
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

TEST(DynamicLibrary, FilesCutShortAreRefusedNamingTheFile) {
    ScratchDir dir;
    const std::string whole = library_bytes();
    // The whole file must exceed 4096 bytes so that the 3000-byte cut is really short of it.
    ASSERT_GT(whole.size(), 4096u);
    const Elf64_Ehdr h = header_of(whole);

    // With no section header table, the size check has to fall back to the ends of the loadable
    // segments, which the "segments" row exercises.
    Elf64_Ehdr no_sections = h;
    no_sections.e_shoff = 0;
    no_sections.e_shnum = 0;
    Elf64_Ehdr far_headers = h;
    far_headers.e_phoff = UINT64_MAX - 8;  // the table's end overflows 64 bits

    struct Case {
        const char* what;
        std::string bytes;
        std::string clause;
    };
    // Each row's clause must appear in the error. A 64-byte file is only the header, and the
    // program header table it places at byte 64 begins exactly where that file ends.
    const Case cut[] = {
        {"3000 bytes", whole.substr(0, 3000),
         "its ELF header places the section headers at bytes " + std::to_string(h.e_shoff)},
        {"the last byte", whole.substr(0, whole.size() - 1), "but the file holds " + std::to_string(whole.size() - 1)},
        {"the header alone", whole.substr(0, sizeof(Elf64_Ehdr)), "its ELF header places the program headers at bytes 64"},
        {"segments", with_header(whole, no_sections).substr(0, 3000), "its loadable segment "},
        {"a table past 2^64", with_header(whole, far_headers),
         "places the program headers at bytes from " + std::to_string(far_headers.e_phoff) + " but"},
    };
    for (const Case& c : cut) {
        dir.write("cut.dll", c.bytes);
        auto opened = LoadedLibrary::open("cut.dll");
        ASSERT_FALSE(opened.has_value()) << c.what;
        const std::string text = opened.error().to_string();
        // Every refusal is framed the same way: the library path, the reason in parentheses, and
        // advice to copy the library again.
        EXPECT_TRUE(text.starts_with("Library loading error for cut.dll: the file is cut short (")) << text;
        EXPECT_NE(text.find(c.clause), std::string::npos) << c.what << ": " << text;
        EXPECT_TRUE(text.ends_with("): copy the library again")) << text;
    }

    // The whole file loads; files that are no 64-bit ELF are left to the loader's own refusal.
    dir.write("whole.dll", whole);
    EXPECT_TRUE(LoadedLibrary::open("whole.dll").has_value());
    // 63 bytes is one short of a 64-bit header, 500 'x' bytes are no ELF file, and the third is
    // empty. All of them reach the loader and carry its "dlopen failed: " message.
    for (const std::string& other : {whole.substr(0, 63), std::string(500, 'x'), std::string()}) {
        dir.write("other.dll", other);
        auto opened = LoadedLibrary::open("other.dll");
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().to_string().starts_with("Library loading error for other.dll: dlopen failed: "))
            << opened.error().to_string();
    }
}

}  // namespace
}  // namespace tessalume::registry
