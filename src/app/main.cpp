// The entry point: the stages in their fixed order, and the exit status (1 success, 0 failure).
#include <new>
#include <string>

#include "platform/services.h"
#include "settings/content.h"
#include "settings/location.h"

namespace {

int run_stages() {
    std::string path;
    if (!resolve_settings_directory(path)) {
        return 0;
    }
    DWORD directory_attributes = INVALID_FILE_ATTRIBUTES;
    if (!prepare_settings_directory(path, directory_attributes)) {
        return 0;
    }
    // The directory never ends in a backslash, and the name begins with one.
    path += SETTINGS_FILE_NAME;
    if (!preflight_settings_file(path, directory_attributes)) {
        return 0;
    }
    if (!reset_settings_sections(path)) {
        return 0;
    }
    if (!write_default_settings(path)) {
        return 0;
    }
    return 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Memory running out while the paths are built (platform/memory.h) ends the run here, as a
    // failure and without a warning.
    try {
        return run_stages();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
