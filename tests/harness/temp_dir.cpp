// A directory of a test's own.
#include "harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace harness {

// Makes a directory under TMPDIR, or under /tmp when that is unset or empty, and removes it with
// everything in it at destruction.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/commands-host-test.XXXXXX";
    // mkdtemp writes over the X's in `name` itself, so path_ is set only afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        std::perror(("mkdtemp " + name).c_str());
        std::abort();
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

} // namespace harness
