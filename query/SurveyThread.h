// A detached thread for one survey, with a small stack: an exporter may
// wait on hundreds of servers at once, and the default stack (8 MB on
// Linux) of each would fill a 32-bit address space long before that.
#pragma once

#include <cstddef>
#include <functional>

inline constexpr size_t kSurveyThreadStack = 512u * 1024;

// False when no thread could be started (work is not run then).
bool StartSurveyThread(std::function<void()> work, size_t stackBytes = kSurveyThreadStack);
