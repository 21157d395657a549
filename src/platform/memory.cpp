#include "platform/memory.h"

#include <new>

void out_of_memory() { throw std::bad_alloc(); }
