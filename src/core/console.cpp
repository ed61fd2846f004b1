#include "nb/console.hpp"

#include <iostream>
#include <mutex>
#include <utility>

namespace nb {

namespace {

struct Console {
    std::mutex mutex;  // one line at a time, and the sink's replacement
    ConsoleSink sink;
};

Console& console() {
    // Never destroyed: static objects that print in their destructors (the memory pool)
    // may outlive any other static of this library.
    static Console* const instance = new Console;
    return *instance;
}

}  // namespace

void setConsoleSink(ConsoleSink sink) {
    Console& c = console();
    ConsoleSink old;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        old = std::exchange(c.sink, std::move(sink));
    }
    // The old sink is destroyed outside the lock: what it held may print.
}

void writeConsoleLine(const std::string& line) noexcept {
    Console& c = console();
    try {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.sink) {
            c.sink(line);
        } else {
            // One write for the line and its end, then the flush std::endl would make.
            std::cout << line + '\n' << std::flush;
        }
    } catch (...) {
        // Nowhere left to report it.
    }
}

}  // namespace nb
