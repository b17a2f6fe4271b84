/*
 * Tests open_user_file, read_user_file and output::open_for_append_in_place against tables of
 * paths made under dir_: regular files of chosen sizes, a missing path, the directory itself,
 * FIFOs, device files, a bound Unix socket, and symbolic and hard links. Each case gives either
 * the exact error text expected or none, meaning the open must succeed with a descriptor in
 * blocking mode. The fixture helpers create every entry before its table is built.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>

#include "core/output/files.hpp"
#include "core/user_files.hpp"
#include "tests/support/solver_test_support.hpp"

namespace fs = std::filesystem;
using namespace tessalume::core;

namespace {

class UserFiles : public tessalume::solver_test::TempDirTest {
protected:
    UserFiles() : TempDirTest("user-files-") {}
    fs::path file_of(const std::string& name, std::size_t bytes) {
        const fs::path p = dir_ / name;
        // The temporary stream is flushed and closed at the end of the statement, so the file
        // holds exactly that many bytes before the path is returned.
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'a');
        return p;
    }
    fs::path fifo(const std::string& name) {
        const fs::path p = dir_ / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        return p;
    }
    // A Unix socket bound at the name: opening it fails with ENXIO, unlike a FIFO or a device.
    fs::path socket_at(const std::string& name) {
        const fs::path p = dir_ / name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path and its terminating null must fit in the fixed sun_path array, or bind would
        // see a cut-off name.
        EXPECT_LT(p.native().size(), sizeof addr.sun_path);
        std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        return p;
    }
};

// O_NONBLOCK clear means reads and writes on fd may wait, so each successful open is checked to
// hand back a blocking descriptor.
bool blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST_F(UserFiles, OnlyRegularFilesWithinTheBoundAreRead) {
    // Each name ends at once, never waiting for a writer nor reading without end.
    struct Case {
        fs::path path;
        std::optional<std::uint64_t> bound;
        std::optional<std::string> error;  // none: read whole
    };
    const Case cases[] = {
        {file_of("ten", 10), 10, std::nullopt},
        {file_of("empty", 0), 0, std::nullopt},
        {file_of("eleven", 11), 10, "File too large: 11 bytes (at most 10 bytes are read)"},
        {file_of("big", 1 << 20), std::nullopt, std::nullopt},
        {dir_ / "missing", 10, "No such file or directory"},
        {dir_, 10, "Is a directory"},
        {fifo("fifo"), 10, "Not a regular file"},
        {"/dev/zero", std::nullopt, "Not a regular file"},
        {"/dev/null", 10, "Not a regular file"},
        {socket_at("socket"), 10, "Not a regular file"},
    };
    for (const Case& c : cases) {
        auto opened = open_user_file(c.path, c.bound);
        if (c.error) {
            ASSERT_FALSE(opened) << c.path;
            EXPECT_EQ(opened.error(), *c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(opened) << c.path << ": " << opened.error();
        EXPECT_EQ(opened->size(), fs::file_size(c.path));
        EXPECT_TRUE(blocking(opened->fd())) << c.path;
        if (c.bound) {
            auto read = read_user_file(c.path, *c.bound);
            ASSERT_TRUE(read) << c.path;
            EXPECT_EQ(read->size(), fs::file_size(c.path));
        }
    }
}

TEST_F(UserFiles, AppendInPlaceRefusesWhatIsNoFileOfItsOwn) {
    const fs::path plain = dir_ / "progress.jsonl";
    const fs::path target = file_of("target", 3);
    fs::create_symlink(target, dir_ / "symbolic");
    fs::create_hard_link(target, dir_ / "hard");
    const fs::path no_reader = fifo("no_reader");
    const fs::path with_reader = fifo("with_reader");
    // The O_NONBLOCK read end opens without waiting for a writer, so this FIFO has a reader and is
    // still refused.
    const int reader = ::open(with_reader.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        fs::path path;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {plain, std::nullopt},
        {dir_ / "symbolic", "it is a symbolic link, which is never followed"},
        {dir_ / "hard", "it has another name, a hard link, which is never written through"},
        {no_reader, "Not a regular file"},
        {with_reader, "Not a regular file"},
        {socket_at("socket"), "Not a regular file"},
        {dir_ / "no" / "such", "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto fd = output::open_for_append_in_place(c.path.string());
        if (c.error) {
            ASSERT_FALSE(fd) << c.path;
            EXPECT_EQ(fd.error(), *c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(fd) << c.path << ": " << fd.error();
        EXPECT_TRUE(blocking(*fd));
        EXPECT_EQ(::write(*fd, "x\n", 2), 2);
        ::close(*fd);
    }
    ::close(reader);
    // The appended write reached plain, which the opener created, while target kept its three
    // bytes, so neither link was written through.
    EXPECT_EQ(tessalume::solver_test::read_file(plain), "x\n");
    EXPECT_EQ(tessalume::solver_test::read_file(target), "aaa");
}

}  // namespace
