#include "platform/posix/profile/compare_and_swap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/signals_held.h"
#include "platform/posix/profile/temporary_file.h"
#include "platform/posix/profile/unsupported.h"
#include "platform/posix/profile/writer_hooks.h"

namespace {

// Step 2 and 3: the new file takes name, only while name still is b.
placement_result put_in_place(int dir, const std::string& name, basis& b, temporary_file& file,
                              const std::string& bytes, bool& marked, std::string& written) {
    at_moment(writer_moment::before_check);
    struct stat named {};
    const bool present = fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!b.file) {
        if (present) return placement_result::changed;
        if (errno != ENOENT) return failing(failed_step::check, placement_result::failed);
        return place_at_missing_name({dir, name, b, file, bytes, false, written});
    }
    // A broken lease is no change: its breaker waits in its open until the lease is given up, and
    // what it then writes to the basis is carried over after the exchange or the rename, so a
    // writer quicker than a call does not make every call give way.
    if (!present || !same_file(named, b.status) || !same_size(b)) return placement_result::changed;
    lock_live(b.file.get(), LOCK_SH);
    // Before it stands under any name of the program's, the basis says what it holds, so a later
    // run can prove it the run's own; where marks are refused, the run record says it.
    marked = mark_basis(b.file.get(), b.text);
    if (!marked) {
        record_own_name(dir, name, file.name(), record_kind::new_file, bytes);
        record_own_name(dir, name, file.name(), record_kind::basis, b.text);
    }
    const placing p{dir, name, b, file, bytes, marked, written};
    switch (the_run().fs.replace) {
    case placement::exchange: {
        const placement_result exchanged = place_by_exchange(p);
        if (exchanged != placement_result::unsupported) return exchanged;
        exchange_refused(errno);
        return place_by_link(p);
    }
    case placement::link:
    case placement::rename: break;
    }
    // Where the directory has no exchange the moment comes all the same, and an error a test
    // makes the exchange fail with is the placement's, as it would be the exchange's.
    const int injected = at_moment(writer_moment::placing);
    if (injected != 0 && !unsupported(injected)) return failing(failed_step::exchange, placement_result::failed);
    return the_run().fs.replace == placement::link ? place_by_link(p) : place_by_rename(p);
}

// The file just placed becomes the basis of a carried edit as one read at name would: through a
// read-only descriptor, leased, so that a writer that opens it meanwhile is waited out too. A
// lease taken only now proves nothing of what came before it. Where name is no longer that file,
// or no lease can be had, the basis stays as it is, checked by its content.
void lease_placed(int dir, const std::string& name, basis& b) {
    unique_fd named = open_to_read(dir, name.c_str());
    struct stat status {};
    if (!named || fstat(named.get(), &status) != 0 || !same_file(status, b.status)) return;
    // Closes the writable descriptor: no lease can be had while the process itself has one.
    b.file = std::move(named);
    if (b.lease.take(b.file.get(), dir, name, b.status) == leased::held) b.lease.distrust();
}

// Step 4: the directory sync, so the rename lasts.
bool sync_directory(int dir) {
    const int injected = at_moment(writer_moment::directory_sync);
    if (injected != 0) {
        errno = injected;
        return unsupported(injected);
    }
    return fsync(dir) == 0 || unsupported(errno);
}

}  // namespace

swap_result compare_and_swap(int dir, const std::string& name, basis& b, std::string& bytes, std::string& written) {
    temporary_file file;
    if (!file.create(dir, name)) return failing(failed_step::create, swap_result::failed);
    if (!file.fill(bytes, b.file ? &b.status : nullptr)) return failing(failed_step::fill, swap_result::failed);
    unique_fd new_file;
    bool written_across = false;  // the basis's lease broke across the placement, and written read
    {
        // An interrupt in the window from the exchange to the cleanup is acted on after it.
        const signals_held held;
        bool marked = false;
        const placement_result done = put_in_place(dir, name, b, file, bytes, marked, written);
        // A basis that stays (at name, or under another name of its own) keeps no mark; one
        // still standing under the temporary name carries it for the next run's scan.
        struct stat status {};
        if (marked && fstat(b.file.get(), &status) == 0 && status.st_nlink > 0 &&
            !is_at(dir, file.name(), b.file.get())) {
            remove_mark(b.file.get());
        }
        if (done == placement_result::changed) return swap_result::changed;
        // A refused swap-back leaves the new file at the name, as a placement does.
        the_run().wrote = the_run().wrote || done == placement_result::done || done == placement_result::written ||
                          the_run().failure == failed_step::swap_back;
        if (done != placement_result::done && done != placement_result::written) return swap_result::failed;
        written_across = done == placement_result::written;
        new_file = file.take();
    }
    if (!sync_directory(dir)) return failing(failed_step::sync, swap_result::failed);
    if (written_across) {
        // A writer that opened the basis and left it as it was.
        if (written == b.text) return swap_result::placed;
    } else {
        // Step 5. An unbroken lease that sees every writer proves nothing landed in the replaced
        // file up to its release. A writer that breaks it between that look and the release still
        // shows after it (its open counts as a writer before it waits on the lease), and one that
        // got in and out since has changed the size: only then is the replaced file read.
        const bool proven = b.file && b.lease.proves_unchanged();
        // The lease is given up here, and a writer on its way into the replaced file (one that
        // broke it, or that opens it as it is given up) is waited out: what it wrote is read once
        // it has closed the file.
        if (!b.lease.outwait_writers()) return failing(failed_step::late_read, swap_result::failed);
        if (proven && same_size(b)) return swap_result::placed;
        // A replaced file whose bytes the file system no longer gives has no late write to carry.
        if (!b.file || replaced_files_unreadable(dir) || compare_content(b.file.get(), b.text) != content::differs) {
            return swap_result::placed;
        }
        if (!read_whole(b.file.get(), written)) return failing(failed_step::late_read, swap_result::failed);
    }
    if (fstat(new_file.get(), &b.status) != 0) return failing(failed_step::late_read, swap_result::failed);
    b.lease.release();
    b.file = std::move(new_file);
    b.text.swap(bytes);
    lease_placed(dir, name, b);
    return swap_result::written_since;
}

appended append_to_basis(int dir, const std::string& name, basis& b, const std::string& bytes) {
    // Its own open for writing would break the lease, and wait on it.
    b.lease.release();
    struct stat status {};
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(status, b.status)) {
        return appended::not_there;
    }
    const unique_fd named(
        openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!named || fstat(named.get(), &status) != 0 || !same_file(status, b.status)) return appended::not_there;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(named.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // Refused before any byte (rclone without its cache answers ESPIPE to every append).
        if (put <= 0) return done == 0 ? appended::not_there : failing(failed_step::append, appended::failed);
        done += static_cast<std::size_t>(put);
        the_run().wrote = true;
    }
    if (fsync(named.get()) != 0 && !unsupported(errno)) return failing(failed_step::append, appended::failed);
    b.text += bytes;
    return appended::done;
}
