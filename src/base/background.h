// Work a module goes on doing on a thread of its own after the call that began it has returned
// (the ST engine makes native code so). A test or benchmark that measures a stretch of the
// program's own work, such as its allocations, waits for that work first.
#ifndef NORV_BASE_BACKGROUND_H_
#define NORV_BASE_BACKGROUND_H_

namespace norv::base {

// Registers fn, which waits until its module's background work is done (at most 4 modules).
void OnAwaitBackground(void (*fn)());

// Waits until the background work of every registered module is done.
void AwaitBackground();

}  // namespace norv::base

#endif  // NORV_BASE_BACKGROUND_H_
