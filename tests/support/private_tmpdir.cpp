// Every test program gets a temporary directory of its own, made when the program starts and removed
// when it ends. ctest runs the cases of one program as parallel processes, so two cases that use the
// same file name below the temporary directory must never meet: TEST_TMPDIR (read by
// testing::TempDir()) and TMPDIR (read by std::filesystem::temp_directory_path()) point here.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateTmpDir {
public:
    PrivateTmpDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessalume-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;  // keep the inherited directory
        dir_ = pattern;
        ::setenv("TEST_TMPDIR", dir_.c_str(), 1);
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~PrivateTmpDir() {
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

const PrivateTmpDir private_tmpdir;

}  // namespace
