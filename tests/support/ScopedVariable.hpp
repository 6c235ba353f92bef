#pragma once
// An environment variable set, or removed, for as long as a test needs it.

#include <cstdlib>
#include <optional>
#include <string>

namespace tilemint::test {

// Sets Name to Value (removes it when Value is empty) and puts back what was there when it goes. The
// environment is the process's: use it only where no other thread reads the environment meanwhile.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~ScopedVariable() { Set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tilemint::test
