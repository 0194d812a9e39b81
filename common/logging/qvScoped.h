// Changing a process-wide setting for a while: the old value comes back when
// the override ends, however the scope is left. Depends on nothing else of
// the system.
#pragma once

#include <utility>

namespace qvScoped {

template <class T>
class Override {
  public:
    Override(T& setting, T value)
        : setting_(setting), saved_(std::exchange(setting, std::move(value))) {}
    ~Override() { setting_ = std::move(saved_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

  private:
    T& setting_;
    T saved_;
};

}  // namespace qvScoped
