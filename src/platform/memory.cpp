#include "platform/memory.h"

#include <cstdlib>
#include <new>

void exit_out_of_memory() {
    std::_Exit(0);
}

void exit_on_allocation_failure() {
    std::set_new_handler(exit_out_of_memory);
}
