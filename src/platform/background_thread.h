// A detached helper thread of the library's own (the object watcher, the
// mutex keeper): it blocks every signal, so that the application's signals
// go to the application's threads.
#pragma once

#include <cstddef>

namespace cvplat {

// False when the thread could not be made, and always in a process that
// fork() made and that has not exec'd: such a child of a threaded process
// may not safely start threads, so it does without them.
bool startBackgroundThread(void* (*run)(void*), size_t stackBytes);

}  // namespace cvplat
