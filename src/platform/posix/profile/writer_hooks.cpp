#include "platform/posix/profile/writer_hooks.h"

namespace {

writer_hook hook = nullptr;

}  // namespace

void set_writer_hook(writer_hook new_hook) { hook = new_hook; }

int at_moment(writer_moment moment) { return hook != nullptr ? hook(moment) : 0; }
