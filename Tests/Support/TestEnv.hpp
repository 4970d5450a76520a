#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace roomtrace::test {

// Sets an environment variable for the life of the object and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder for one test, removed with everything in it at the end. HOME and TZ point into it /
// at a fixed zone for as long as it lives, so nothing a test does reaches the real home folder.
class TempDir {
  public:
    explicit TempDir(const std::string& zone = "Europe/Berlin");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
    std::optional<ScopedEnv> home_, tz_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
void appendFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);
unsigned fileMode(const std::filesystem::path& path);

}  // namespace roomtrace::test

using roomtrace::test::ScopedEnv;
using roomtrace::test::TempDir;
