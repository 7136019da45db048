#pragma once
// A shared library opened at run time, so a program can use it where it exists and start
// where it does not.

#include <string>

namespace tazmer::telemetry {

class DynamicLibrary {
  public:
    // Opens `path` (a file name searched as the dynamic loader does, or a path). On failure
    // the object is closed and error() holds the loader's text.
    explicit DynamicLibrary(const std::string& path);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool is_open() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The address of a symbol, or null when it is missing (or the library is closed).
    void* symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace tazmer::telemetry
