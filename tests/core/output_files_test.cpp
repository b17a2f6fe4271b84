// The output directory's files: whole-or-absent files, appended CSV rows, the directory lock and the
// emptying of a solver's own files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/output/output.hpp"
#include "core/run_control.hpp"
#include "tests/support/solver_test_support.hpp"

namespace fs = std::filesystem;
namespace out = tessalume::core::output;

namespace {

using tessalume::solver_test::read_file;

void put(const fs::path& p, const std::string& text) {
    std::ofstream o(p, std::ios::binary);
    o << text;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

bool has_temporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (out::is_temporary_name(e.path().filename().string())) return true;
    return false;
}

class OutputFiles : public testing::Test {
protected:
    void SetUp() override {
        root_ = tessalume::solver_test::fresh_test_dir("out-");
        dir_ = root_ / "run";
        fs::create_directories(dir_);
        outside_ = root_ / "precious.txt";
        put(outside_, "keep me\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A link at `name` in the run directory pointing at the file outside it.
    void plant_link(const std::string& name) { fs::create_symlink(outside_, dir_ / name); }

    fs::path root_, dir_, outside_;
};

// Lowers the file size limit for one scope, so that writes past it fail with EFBIG (a full disk as
// far as the writer can tell).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace

TEST_F(OutputFiles, WholeFileReplacesAPlantedLinkAndLeavesNoTemporary) {
    plant_link("status.txt");
    ASSERT_TRUE(out::write_file((dir_ / "status.txt").string(), "step: 3\n"));
    EXPECT_EQ(read_file(outside_), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(dir_ / "status.txt"));
    EXPECT_EQ(read_file(dir_ / "status.txt"), "step: 3\n");
    EXPECT_EQ(names(dir_), std::set<std::string>{"status.txt"});

    // Large text through the buffer and around it.
    std::string big(3'000'000, 'x');
    auto f = out::AtomicFile::create((dir_ / "big.txt").string());
    ASSERT_TRUE(f);
    f->write("head\n");
    f->write(big);
    f->write('\n');
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(read_file(dir_ / "big.txt"), "head\n" + big + "\n");
}

TEST_F(OutputFiles, UncommittedWriterLeavesTheFinalNameAsItWas) {
    put(dir_ / "summary.json", "old\n");
    {
        auto f = out::AtomicFile::create((dir_ / "summary.json").string());
        ASSERT_TRUE(f);
        f->write(std::string(1'000'000, 'n'));
        EXPECT_TRUE(has_temporary(dir_));
    }  // dropped without commit
    EXPECT_EQ(read_file(dir_ / "summary.json"), "old\n");
    EXPECT_FALSE(has_temporary(dir_));

    // A file that cannot be created reports the system's reason and the file's name.
    const std::string path = (dir_ / "no" / "such" / "dir.txt").string();
    const auto missing = out::write_file(path, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "I/O error: '" + path + "': No such file or directory");
}

TEST_F(OutputFiles, ASignalEndingTheProcessRemovesTheFilesBeingWritten) {
    const fs::path dir = dir_;
    EXPECT_EXIT(
        {
            tessalume::core::install_stop_handlers();
            if (!out::write_file((dir / "done.csv").string(), "1\n")) std::_Exit(1);
            auto vti = out::AtomicFile::create((dir / "phi_000100.vti").string());
            auto status = out::AtomicFile::create((dir / "status.txt").string());
            if (!vti || !status) std::_Exit(1);
            vti->write(std::string(1000, 'v'));
            std::raise(SIGTERM);  // no run is under way: the signal ends the process at once
            std::_Exit(2);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(names(dir_), std::set<std::string>{"done.csv"});
}

TEST_F(OutputFiles, FailedWriteLeavesNothingUnderTheFinalName) {
    put(dir_ / "kept.vti", "earlier complete file\n");
    {
        FileSizeLimit limit(100'000);
        const auto r = out::write_file((dir_ / "new.vti").string(), std::string(400'000, 'v'));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "I/O error: '" + (dir_ / "new.vti").string() + "': File too large");
        const auto r2 = out::write_file((dir_ / "kept.vti").string(), std::string(400'000, 'v'));
        ASSERT_FALSE(r2);
    }
    EXPECT_FALSE(fs::exists(dir_ / "new.vti"));
    EXPECT_EQ(read_file(dir_ / "kept.vti"), "earlier complete file\n");
    EXPECT_FALSE(has_temporary(dir_));
}

TEST_F(OutputFiles, CsvRowsAppendWholeAndNeverThroughALink) {
    const std::string path = (dir_ / "stats.csv").string();
    plant_link("stats.csv");
    ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "0,1.5\n"));
    ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "10,1.25\n"));
    EXPECT_EQ(read_file(outside_), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), "# step,avg\n0,1.5\n10,1.25\n");

    // A row that does not fit is cut off again: the file ends with whole rows.
    const std::uintmax_t size = fs::file_size(path);
    {
        FileSizeLimit limit(size + 10);
        const auto r = out::append_csv_row(path, "# step,avg\n", "20," + std::string(100, '7') + "\n");
        ASSERT_FALSE(r);
    }
    EXPECT_EQ(read_file(path), "# step,avg\n0,1.5\n10,1.25\n");
    EXPECT_FALSE(has_temporary(dir_));
}

TEST_F(OutputFiles, CsvRowsGoOnlyIntoTheRunsOwnFile) {
    // Whatever the name leads to when a run starts (an earlier run's file, a hard link or a symbolic
    // link to a file elsewhere, or such a link planted after the run's first row), that file keeps its
    // bytes and its one name; the rows go to a file of the run, which then takes the later rows in place.
    const std::string path = (dir_ / "stats.csv").string();
    const std::string earlier = "# step,avg\n0,1.5\n";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string held;  // the rows the run's file starts from
    };
    const Case cases[] = {
        {"an earlier run's file", [&] { put(path, earlier); }, earlier},
        {"a hard link with comments only", [&] { put(outside_, "# keep me\n"); fs::create_hard_link(outside_, path); },
         "# keep me\n"},
        {"a hard link with rows", [&] { put(outside_, earlier); fs::create_hard_link(outside_, path); }, earlier},
        {"a symbolic link", [&] { plant_link("stats.csv"); }, "# step,avg\n"},
    };
    for (const Case& c : cases) {
        for (const bool after_first_row : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (after_first_row ? ", planted after the first row" : ""));
            fs::remove(path);
            put(outside_, "keep me\n");
            auto lock = out::DirectoryLock::acquire(dir_.string());  // a new run into the directory
            ASSERT_TRUE(lock);
            testing::internal::CaptureStderr();
            if (after_first_row) {
                ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "5,1\n"));
                fs::remove(path);
            }
            c.plant();
            const std::string outside_before = read_file(outside_);
            ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "10,1.25\n"));
            struct stat first{};
            ASSERT_EQ(::stat(path.c_str(), &first), 0);
            ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "20,1.125\n"));
            (void)testing::internal::GetCapturedStderr();
            struct stat second{};
            ASSERT_EQ(::stat(path.c_str(), &second), 0);

            EXPECT_EQ(read_file(outside_), outside_before);
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_EQ(first.st_nlink, 1u);
            EXPECT_EQ(first.st_ino, second.st_ino) << "the run's own file takes later rows in place";
            EXPECT_EQ(read_file(path), c.held + "10,1.25\n20,1.125\n");
            EXPECT_FALSE(has_temporary(dir_));
        }
    }
}

TEST_F(OutputFiles, ARunAppendingToRowsOfAnEarlierRunSaysSoOnce) {
    const std::string path = (dir_ / "s_statistics.csv").string();
    const std::string warning = "[WARN] '" + path +
                                "' already holds rows of an earlier run; this run's rows are appended after them "
                                "(remove the file to start afresh)\n";
    struct Case {
        const char* what;
        std::function<void()> before;  // what the directory holds when the run starts
        bool warned;
    };
    const Case cases[] = {
        {"no file", [&] { fs::remove(path); }, false},
        {"a header only", [&] { put(path, "# step,avg\n"); }, false},
        {"an empty file", [&] { put(path, ""); }, false},
        {"rows of an earlier run", [&] { put(path, "# step,avg\n0,1.5\n"); }, true},
        {"the rows of the case before", [] {}, true},
        {"rows without a header", [&] { put(path, "0,1.5\n"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        auto lock = out::DirectoryLock::acquire(dir_.string());  // a new run into the directory
        ASSERT_TRUE(lock);
        testing::internal::CaptureStderr();
        for (int row = 0; row < 3; ++row) ASSERT_TRUE(out::append_csv_row(path, "# step,avg\n", "10,1.25\n"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warned ? warning : "");
    }
}

TEST_F(OutputFiles, EveryFileWrittenGivesBackItsSignalSafeRecord) {
    // More files than the signal handler has slots for: a record never given back would leave later
    // temporaries unrecorded (and a second signal would leave them behind).
    namespace core = tessalume::core;
    const std::size_t before = core::recorded_temporary_files();
    for (int i = 0; i < 100; ++i) {
        std::string name = "f";  // appended, not prepended: g++ 12 warns of the latter at -O3
        name += std::to_string(i) + ".txt";
        const std::string path = (dir_ / name).string();
        auto f = out::AtomicFile::create(path);
        ASSERT_TRUE(f);
        EXPECT_EQ(core::recorded_temporary_files(), before + 1);
        f->write("x\n");
        switch (i % 5) {
            case 0: ASSERT_TRUE(f->commit()); break;
            case 1: f->discard(); break;
            case 2: break;  // dropped uncommitted
            case 3: {
                auto moved = std::move(*f);  // the record goes with the file
                EXPECT_EQ(core::recorded_temporary_files(), before + 1);
                ASSERT_TRUE(moved.commit());
                break;
            }
            case 4: {
                FileSizeLimit limit(1);
                f->write(std::string(100, 'y'));
                ASSERT_FALSE(f->commit());  // a failed commit removes the file and its record
                break;
            }
        }
    }
    EXPECT_EQ(core::recorded_temporary_files(), before);
    EXPECT_FALSE(has_temporary(dir_));
}

TEST_F(OutputFiles, EmptyingRemovesOwnFilesAndLinksOnly) {
    put(dir_ / "phi_000000.vti", "a");
    put(dir_ / "phi_1234567.vti", "b");
    put(dir_ / "phi_statistics.csv", "c");
    plant_link("phi_000010.vti");
    put(dir_ / "phi_00001.vti", "too few digits");
    put(dir_ / "notes.txt", "user's");
    fs::create_directory(dir_ / "phi_000020.vti");  // a directory with an own name stays
    put(dir_ / (std::string(out::kTemporaryPrefix) + "phi_000030.vti.123.0"), "cut off");
    out::empty_own_files(dir_.string(), [](std::string_view n) {
        return n == "phi_statistics.csv" || out::is_numbered_name(n, "phi_", ".vti");
    });
    EXPECT_EQ(names(dir_), (std::set<std::string>{"phi_00001.vti", "notes.txt", "phi_000020.vti"}));
    EXPECT_EQ(read_file(outside_), "keep me\n");
    out::empty_own_files((root_ / "missing").string(), [](std::string_view) { return true; });  // nothing to do
}

TEST(OutputNames, NumberedNames) {
    struct Row {
        const char* name;
        bool own;
    };
    const Row rows[] = {{"eta_000000.vti", true}, {"eta_12345678.vti", true}, {"eta_00000.vti", false},
                        {"eta_00000a.vti", false}, {"eta_000000.vtk", false}, {"xeta_000000.vti", false},
                        {"eta_.vti", false}};
    for (const Row& r : rows) EXPECT_EQ(out::is_numbered_name(r.name, "eta_", ".vti"), r.own) << r.name;
    EXPECT_TRUE(out::is_numbered_name("p_7.csv", "p_", ".csv", 1));
    EXPECT_EQ(out::join_path("", "a.csv"), "a.csv");
    EXPECT_EQ(out::join_path("out/x", "a.csv"), "out/x/a.csv");
}

TEST_F(OutputFiles, SecondRunIntoALockedDirectoryFailsAndChangesNothing) {
    const std::string dir = dir_.string();
    auto lock = out::DirectoryLock::acquire(dir);
    ASSERT_TRUE(lock);
    put(dir_ / "phi_000000.vti", "first run's file");
    const std::string temp = std::string(out::kTemporaryPrefix) + "phi_000010.vti.1.0";
    put(dir_ / temp, "first run's file in progress");
    const auto before = names(dir_);

    // Another process: fails at once with the message, exit code 3 as the program would give.
    const pid_t child = fork();
    if (child == 0) {
        auto second = out::DirectoryLock::acquire(dir);
        const bool right = !second && second.error().to_string() ==
                                          "Execution error: Output directory '" + dir + "' is in use by another run";
        _exit(right ? 3 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The same process trying again (a second solver of one framework file) is refused as well.
    EXPECT_FALSE(out::DirectoryLock::acquire(dir));
    EXPECT_EQ(names(dir_), before);
    EXPECT_EQ(read_file(dir_ / temp), "first run's file in progress");

    // Released: the lock file is gone and the next run gets the directory (and clears the temporary).
    lock->release();
    EXPECT_FALSE(fs::exists(dir_ / std::string(out::kLockFileName)));
    auto next = out::DirectoryLock::acquire(dir);
    ASSERT_TRUE(next);
    EXPECT_FALSE(fs::exists(dir_ / temp));
    EXPECT_EQ(out::directory_in_use_message(""), "Output directory '.' is in use by another run");
}

TEST_F(OutputFiles, KilledHolderLeavesNoStaleLock) {
    const std::string dir = (dir_ / "made" / "by" / "lock").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        auto lock = out::DirectoryLock::acquire(dir);
        char c = lock ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(out::DirectoryLock::acquire(dir));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(out::DirectoryLock::acquire(dir));
}

TEST_F(OutputFiles, LinkAtTheLockNameIsReplacedNotFollowed) {
    plant_link(std::string(out::kLockFileName));
    {
        auto lock = out::DirectoryLock::acquire(dir_.string());
        ASSERT_TRUE(lock);
        EXPECT_FALSE(fs::is_symlink(dir_ / std::string(out::kLockFileName)));
    }
    EXPECT_EQ(read_file(outside_), "keep me\n");
    EXPECT_TRUE(names(dir_).empty());
}

// Every I/O failure says which file or directory it concerns: a full disk (a file size limit stands
// in for it), a name too long, a lock name taken by a directory, socket or FIFO, a directory path
// through a file.
TEST_F(OutputFiles, IoErrorsNameThePath) {
    const std::string dir = dir_.string();
    const std::string lock = (dir_ / std::string(out::kLockFileName)).string();
    auto bound_socket = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", lock.c_str());
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    };
    struct Case {
        const char* what;
        std::function<tessalume::core::CoreResult<>()> act;
        std::string message;
    };
    const std::string long_name = (dir_ / std::string(300, 'n')).string();
    const Case cases[] = {
        {"full disk",
         [&]() -> tessalume::core::CoreResult<> {
             FileSizeLimit limit(1000);
             return out::write_file((dir_ / "big.vti").string(), std::string(5000, 'v'));
         },
         "'" + (dir_ / "big.vti").string() + "': File too large"},
        {"full disk, appended row",
         [&]() -> tessalume::core::CoreResult<> {
             put(dir_ / "s.csv", "# h\n");
             FileSizeLimit limit(10);
             return out::append_csv_row((dir_ / "s.csv").string(), "# h\n", std::string(100, 'r') + "\n");
         },
         "'" + (dir_ / "s.csv").string() + "': File too large"},
        {"name too long", [&] { return out::write_file(long_name, "x"); }, "'" + long_name + "': File name too long"},
        {"lock name is a directory",
         [&]() -> tessalume::core::CoreResult<> {
             fs::create_directory(lock);
             auto r = out::DirectoryLock::acquire(dir);
             fs::remove(lock);
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + lock + "': Is a directory"},
        {"lock name is a socket",
         [&]() -> tessalume::core::CoreResult<> {
             const int fd = bound_socket();
             auto r = out::DirectoryLock::acquire(dir);
             close(fd);
             fs::remove(lock);
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + lock + "': No such device or address"},
        {"lock name is a FIFO",
         [&]() -> tessalume::core::CoreResult<> {
             mkfifo(lock.c_str(), 0644);
             auto r = out::DirectoryLock::acquire(dir);
             fs::remove(lock);
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + lock + "': Not a regular file"},
        {"directory through a file",
         [&]() -> tessalume::core::CoreResult<> {
             auto r = out::DirectoryLock::acquire((fs::path(outside_) / "run").string());
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + (fs::path(outside_) / "run").string() + "': Not a directory"},
        {"directory at a link to nothing",
         [&]() -> tessalume::core::CoreResult<> {
             fs::create_symlink("gone/run", dir_ / "dangling");
             auto r = out::DirectoryLock::acquire((dir_ / "dangling").string());
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + (dir_ / "dangling").string() + "': '" + (dir_ / "dangling").string() +
             "' is a symbolic link to 'gone/run', which does not exist"},
        {"directory below a link to nothing",
         [&]() -> tessalume::core::CoreResult<> {
             auto r = out::DirectoryLock::acquire((dir_ / "dangling" / "deeper").string());
             if (!r) return std::unexpected(r.error());
             return {};
         },
         "'" + (dir_ / "dangling" / "deeper").string() + "': '" + (dir_ / "dangling").string() +
             "' is a symbolic link to 'gone/run', which does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = c.act();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "I/O error: " + c.message);
        EXPECT_FALSE(has_temporary(dir_));
    }
}

// The lock file that a killed run of another user left behind, met by a user who may write the
// directory: one of mode 0644 is taken over (and removed on release); one of mode 0600 cannot be opened,
// and the error names it as a possible stale lock to remove. A directory the user may not write gets
// the plain reason.
TEST_F(OutputFiles, LockFileOfAnotherUsersKilledRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to switch users";
    char shared[] = "/tmp/tessalume-lock-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    const fs::path lock = fs::path(shared) / std::string(out::kLockFileName);
    struct Case {
        const char* what;
        mode_t dir_mode;
        int lock_mode;  // -1: no lock file
        std::string outcome;
    };
    const Case cases[] = {
        {"readable lock", 0777, 0644, "taken over"},
        {"unreadable lock", 0777, 0600,
         "I/O error: '" + lock.string() + "': Permission denied (it may be a stale lock left by another user's run: "
         "remove '" + lock.string() + "' if no run is using the directory)"},
        {"directory not writable", 0755, -1, "I/O error: '" + lock.string() + "': Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chmod(shared, c.dir_mode);
        fs::remove(lock);
        if (c.lock_mode >= 0) {
            put(lock, "");
            chmod(lock.c_str(), static_cast<mode_t>(c.lock_mode));
        }
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            std::string outcome;
            if (auto held = out::DirectoryLock::acquire(shared)) {
                held->release();
                outcome = fs::exists(lock) ? "lock file left" : "taken over";
            } else {
                outcome = held.error().to_string();
            }
            if (outcome == c.outcome) _exit(0);
            std::fprintf(stderr, "%s\n", outcome.c_str());
            _exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    fs::remove_all(shared);
}
