// Work handed to the main thread through the Qt event loop of the
// application object.
#pragma once

#include <functional>

namespace JTMainQueue {

// True on the thread of the application object (or when there is none yet).
bool isMainThread();

// Runs the function on the main thread from its event loop; never waits.
void async(std::function<void()> function);

// Runs the function on the main thread and waits for it; runs it at once when
// called on the main thread. An exception is rethrown in the caller.
void sync(const std::function<void()> &function);

// Runs the function after the delay from the calling thread's event loop.
void afterDelay(double seconds, std::function<void()> function);

} // namespace JTMainQueue
