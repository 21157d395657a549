// What happens when memory runs out while a path string is built: the allocation throws
// std::bad_alloc, which WinMain catches, and the run ends with exit status 0 (failure) and no
// message. A run that cannot build its paths never reports success.
#pragma once

// Fails as an allocation that finds no memory does: throws std::bad_alloc.
[[noreturn]] void out_of_memory();
