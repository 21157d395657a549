// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>

// Writes size bytes of data to fd, going on after partial writes and interruptions. False, errno
// set, on the first error; written, when given, then says how many bytes were written before it.
bool write_all(int fd, const char* data, std::size_t size, std::size_t* written = nullptr);
