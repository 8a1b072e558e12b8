// Where the panels' delays come from: real timers in the program, a virtual timeline
// in tests, so a sequence of steps seconds apart can be checked without waiting.
#pragma once

#include <chrono>
#include <functional>

class QObject;

class PanelScheduler {
public:
    virtual ~PanelScheduler() = default;
    // Runs `work` on the main thread after `delay`, unless `context` is destroyed first.
    virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) = 0;

    // Single-shot Qt timers.
    static PanelScheduler& real();
};
