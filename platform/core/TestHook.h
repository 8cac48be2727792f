#pragma once

#include <utility>

// A value of the process that tests replace for a while (a clock, a file to load, a reporter):
// Current() holds it, empty unless a test put one there. Tag tells hooks of one type apart.
template <class Value, class Tag> class TestHook {
public:
    static Value& Current()
    {
        static Value value;
        return value;
    }

    // Puts value in place for as long as it lives, then the one before it.
    class Override {
    public:
        explicit Override(Value value) : previous_(std::exchange(Current(), std::move(value))) {}
        ~Override() { Current() = std::move(previous_); }
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        Value previous_;
    };
};
