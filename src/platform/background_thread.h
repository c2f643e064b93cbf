// A detached helper thread of the library's own (the object watcher, the
// mutex keeper): it blocks every signal, so that the application's signals
// go to the application's threads.
#pragma once

#include <cstddef>

namespace cvplat {

// False when the thread could not be made.
bool startBackgroundThread(void* (*run)(void*), size_t stackBytes);

}  // namespace cvplat
