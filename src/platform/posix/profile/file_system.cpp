/*
 * Keeps what the run has learned of its file system in the one file_system record of the_run(),
 * and renames without replacing. A refused call moves the placement one step down, from exchange
 * to link or from link to rename, and nothing here moves it up again. rename_without_replacing
 * falls from one way to the next on such refusals and passes a refused link on to link_refused.
 */
#include "platform/posix/profile/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/posix/profile/run.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/profile/writer_hooks.h"

void exchange_refused(int error) {
    file_system& fs = the_run().fs;
    // A placement already at rename stays there: a late refusal must not raise it back to link.
    if (unsupported(error) && fs.replace == placement::exchange) fs.replace = placement::link;
}

bool link_refused(int error) {
    // A name that went or was taken meanwhile, or a passing want of memory, says nothing of links.
    if (error == EEXIST || error == ENOENT || error == ENOMEM || error == EINTR) return false;
    file_system& fs = the_run().fs;
    if (fs.replace == placement::link) fs.replace = placement::rename;
    return true;
}

bool replaced_files_unreadable(int dir) {
    file_system& fs = the_run().fs;
    if (fs.replaced_unreadable != known::unknown) return fs.replaced_unreadable == known::yes;
    struct stat status {};
    if (fstat(dir, &status) != 0) return false;
    // Settled before the table is read, so a table that cannot be opened also means no for the
    // run; only a failed fstat leaves the question open.
    fs.replaced_unreadable = known::no;
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return false;
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    char line[4096];
    while (fgets(line, sizeof line, table) != nullptr) {
        // "id parent major:minor root point options [optional...] - type source super-options"
        char id[32], parent[32], numbers[32];
        // Major 0 and minor 52 give "0:52", compared with the third field.
        if (sscanf(line, "%31s %31s %31s", id, parent, numbers) != 3 || device != numbers) continue;
        // The optional fields vary in number, so the type is found by the separator and not by
        // position.
        const char* rest = std::strstr(line, " - ");
        char type[64];
        if (rest != nullptr && sscanf(rest, " - %63s", type) == 1 && std::strcmp(type, "fuse.rclone") == 0) {
            fs.replaced_unreadable = known::yes;
        }
        break;
    }
    fclose(table);
    return fs.replaced_unreadable == known::yes;
}

no_replace rename_without_replacing(int dir, const std::string& from, const std::string& to, bool at_placing) {
    const int injected = at_placing ? at_moment(writer_moment::placing) : 0;
    if (injected == 0 && renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return no_replace::done;
    // An injected error takes the same path as the kernel's own, with no rename tried.
    const int error = injected != 0 ? injected : errno;
    if (error == EEXIST) return no_replace::taken;
    if (!unsupported(error)) {
        errno = error;
        return no_replace::failed;
    }
    // Without the no-replace a hard link is one: a file made at to meanwhile stays.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        std::ignore = unlinkat(dir, from.c_str(), 0);
        return no_replace::done;
    }
    if (errno == EEXIST) return no_replace::taken;
    // Only the lowering of the placement is wanted here; the look below follows whatever the
    // answer.
    std::ignore = link_refused(errno);
    // Neither: only while to is still free.
    struct stat taken {};
    if (fstatat(dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return no_replace::taken;
    // Only ENOENT shows the name free; after another error a rename might replace a file.
    if (errno != ENOENT) return no_replace::failed;
    return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? no_replace::done : no_replace::failed;
}
