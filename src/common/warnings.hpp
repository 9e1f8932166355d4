#pragma once
// Warnings the core raises for its caller. Core code runs without the interpreter, often on
// the calling thread of a call whose interpreter lock is released, so it cannot issue Python
// warnings itself: it records them in the calling thread's Collector, and the binding issues
// them as Python warnings once the work is done. Without a collector they are dropped (the
// console log carries its own lines where the text asks for them).
#include <string>
#include <vector>

namespace kav::warnings {

enum class Category {
    User,     // a usage the caller should reconsider (Python UserWarning)
    Runtime,  // something went wrong that did not stop the call (Python RuntimeWarning)
};

struct Warning {
    Category category;
    std::string message;
};

// Collects the warnings raised on this thread while it lives. Collectors nest; a warning goes
// to the innermost one.
class Collector {
  public:
    Collector();
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    const std::vector<Warning>& warnings() const { return warnings_; }

  private:
    friend void warn(Category category, std::string message);
    std::vector<Warning> warnings_;
    Collector* previous_;
};

// Records a warning with this thread's collector, if there is one.
void warn(Category category, std::string message);

}  // namespace kav::warnings
