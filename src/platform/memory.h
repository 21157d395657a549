// What happens when memory runs out while a path string is built.
#pragma once

// Ends the process with exit status 0 (failure) and no message: a run that cannot build its
// paths never reports success.
[[noreturn]] void exit_out_of_memory();

// Installs exit_out_of_memory as the allocation failure handler.
void exit_on_allocation_failure();
