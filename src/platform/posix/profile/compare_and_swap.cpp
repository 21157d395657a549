#include "platform/posix/profile/compare_and_swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/profile/carry.h"
#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/new_file.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/signals_held.h"
#include "platform/posix/profile/system_calls.h"
#include "platform/posix/write_all.h"

namespace {

constexpr int max_appended_takes = 4;

// A writer no lease sees (on another machine, or where leases are refused) that appends to the
// basis between its read and the check would make every call give way to it, however quick the
// call: where the basis only had bytes appended, they join the edit, in the new file too where
// there is one, as a broken lease's writer's do after the placement, and the basis is what the
// name holds now. Only after a whole line: bytes that continue the basis's last line are no
// section of their own. True when the name then still is the basis, of its size; false for any
// other change, or one still going on after a few takes.
bool take_appended(run_state& r, int dir, const std::string& name, basis& b, new_file& file, std::string& bytes) {
    if (!b.file || b.text.empty() || b.text.back() != '\n') return false;
    const bool at_name = writes_at_name(r.fs, true);  // no new file: the edit is written at the name
    const std::size_t basis_size = b.text.size();
    const std::size_t edit_size = bytes.size();
    for (int takes = 0; takes < max_appended_takes; ++takes) {
        const unique_fd named = open_to_read(dir, name.c_str());
        struct stat status {};
        std::string now;
        if (!named || fstat(named.get(), &status) != 0 || !same_file(status, b.status) ||
            !read_whole(named.get(), now) || !appended(b.text, now) ||
            !(at_name || file.append(now.substr(b.text.size())))) {
            break;
        }
        bytes.append(now, b.text.size(), std::string::npos);
        b.text.swap(now);
        // Checked again, as at the first check; synced once it holds, since each sync is a
        // round trip to the server, and often its disk's, that the appender outruns.
        std::ignore = at_moment(writer_moment::before_check);
        if (same_size(b)) {
            if (at_name || file.sync()) return true;
            break;
        }
    }
    // Given way: the basis and the edit as they were.
    b.text.resize(basis_size);
    bytes.resize(edit_size);
    return false;
}

// Step 2 and 3: the new file takes name, only while name still is b.
outcome put_in_place(run_state& r, int dir, const std::string& name, basis& b, new_file& file, std::string& bytes,
                     bool join_appended, bool& marked, std::string& carried) {
    std::ignore = at_moment(writer_moment::before_check);
    struct stat named {};
    const bool present = fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!b.exists) {
        if (present) return changed;
        if (errno != ENOENT) return failed_at(failed_step::check);
    } else {
        // A broken lease is no change: its breaker waits in its open until the lease is given
        // up, and what it then writes to the basis is carried over after the exchange or the
        // rename, so a writer quicker than a call does not make every call give way. Where files
        // change only through this kernel, the name's status is its inode's, as the descriptor's
        // would be; elsewhere a status by name may be a cached one.
        const bool same_length = b.file && !r.fs.lease_sees_every_writer
                                     ? same_size(b)
                                     : static_cast<std::size_t>(named.st_size) == b.text.size();
        if (!present || !same_file(named, b.status)) return changed;
        if (!same_length && !(join_appended && take_appended(r, dir, name, b, file, bytes))) return changed;
        // A file carried from the last call holds its live lock from before it had a name.
        if (!b.carried) lock_live(b.file.get());
        // Before it stands under any name of the program's, the basis says what it holds, so a
        // later run can prove it the run's own; where marks are refused, the run record says it.
        // Written at its name, it never stands under another.
        const bool elsewhere = !writes_at_name(r.fs, true);
        marked = elsewhere && mark_basis(r, b.file.get(), b.text);
        if (!marked && elsewhere) {
            record_own_name(r, dir, name, file.name(), record_kind::new_file, bytes);
            record_own_name(r, dir, name, file.name(), record_kind::basis, b.text);
        }
    }
    placing p{r, dir, name, b, file, bytes, marked, carried, at_moment(writer_moment::placing)};
    const outcome placed = place(p);
    // A basis with no name left keeps a mark no one can see.
    if (p.basis_unnamed) marked = false;
    return placed;
}

// The file just placed becomes the basis of a carried edit as one read at name would: through a
// read-only descriptor, leased, so that a writer that opens it meanwhile is waited out too. A
// lease taken only now proves nothing of what came before it. Where name is no longer that file,
// or no lease can be had, the basis stays as it is, checked by its content.
void lease_placed(run_state& r, int dir, const std::string& name, basis& b) {
    unique_fd named = open_to_read(dir, name.c_str());
    struct stat status {};
    if (!named || fstat(named.get(), &status) != 0 || !same_file(status, b.status)) return;
    // Closes the writable descriptor: no lease can be had while the process itself has one.
    b.file = std::move(named);
    if (b.lease.take(r, b.file.get(), dir, name, b.status).is == outcome::done && b.lease.held()) b.lease.distrust();
}

// Step 4: the directory sync, so the rename lasts; none where the file system has none.
bool sync_placed(int dir) {
    const int error = sync_directory(dir);
    return error == 0 || no_sync_here(error);
}

}  // namespace

outcome compare_and_swap(run_state& r, int dir, const std::string& name, basis& b, std::string& bytes,
                         bool join_appended, std::string& carried) {
    // A placement that writes at the name needs none: where files are sent late, one made for
    // nothing would be a leftover no record proves (davfs2 refuses the record's name again).
    new_file file;
    if (!writes_at_name(r.fs, b.exists)) {
        if (!file.create(r, dir, name)) return failed_at(failed_step::create);
        if (!file.fill(bytes, b.exists ? &b.status : nullptr)) return failed_at(failed_step::fill);
    }
    unique_fd placed;
    bool written_across = false;  // the basis's lease broke across the placement, and carried read
    {
        // An interrupt in the window from the exchange to the cleanup is acted on after it.
        const signals_held held(r);
        bool marked = false;
        const outcome put = put_in_place(r, dir, name, b, file, bytes, join_appended, marked, carried);
        // A basis that stays (at name, or under another name of its own) keeps no mark; one
        // still standing under the temporary name carries it for the next run's scan.
        struct stat status {};
        if (marked && fstat(b.file.get(), &status) == 0 && status.st_nlink > 0 &&
            !is_at(dir, file.name(), b.file.get())) {
            remove_mark(b.file.get());
        }
        // A refused swap-back leaves the new file at the name, as a placement does.
        if (put.is != outcome::changed && (put.is != outcome::failed || put.step == failed_step::swap_back)) {
            r.wrote = true;
        }
        if (put.is == outcome::changed || put.is == outcome::failed) return put;
        written_across = put.is == outcome::written_since;
        placed = file.take();
    }
    if (!sync_placed(dir)) return failed_at(failed_step::sync);
    // Written at its name, the edit replaced no file: a write since is in the file itself.
    if (writes_at_name(r.fs, b.exists)) return done;
    // Done with the new file at the name: leased from birth, it is the next call's basis unread.
    const auto placed_done = [&] {
        if (file.leased_from_birth()) carry(r, std::move(placed), file.made());
        return done;
    };
    if (written_across) {
        // A writer that opened the basis and left it as it was.
        if (carried == b.text) return placed_done();
    } else {
        // Step 5. An unbroken lease that sees every writer proves nothing landed in the replaced
        // file up to that look. A writer that breaks it after the look waits in its open until the
        // lease goes, so it is still there when the lease is asked for again before it goes: only
        // a grant then leaves nothing to read, and the close gives the lease up.
        if (b.file && b.lease.proves_unchanged() && b.lease.no_writer_now()) {
            b.lease.closing();
            b.file.reset();
            return placed_done();
        }
        // Else the lease is given up here, and a writer on its way into the replaced file (one
        // that broke it, or that opens it as it is given up) is waited out: what it wrote is read
        // once it has closed the file.
        if (!b.lease.outwait_writers(r)) return failed_at(failed_step::late_read);
        // A replaced file whose bytes the file system no longer gives has no late write to carry.
        if (!b.file || !r.fs.replaced_readable || compare_content(b.file.get(), b.text) != content::differs) {
            return placed_done();
        }
        if (!read_whole(b.file.get(), carried)) return failed_at(failed_step::late_read);
    }
    if (fstat(placed.get(), &b.status) != 0) return failed_at(failed_step::late_read);
    b.lease.release();
    b.file = std::move(placed);
    b.exists = true;
    b.text.swap(bytes);
    lease_placed(r, dir, name, b);
    return written_since;
}

outcome append_to_basis(int dir, const std::string& name, basis& b, const std::string& bytes) {
    // Its own open for writing would break the lease, and wait on it.
    b.lease.release();
    struct stat status {};
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(status, b.status)) return changed;
    const unique_fd named(
        openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!named || fstat(named.get(), &status) != 0 || !same_file(status, b.status)) return changed;
    std::size_t put = 0;
    if (!write_all(named.get(), bytes.data(), bytes.size(), &put)) {
        // Refused before any byte (rclone without its cache answers ESPIPE to every append): the
        // file is as it was.
        return put == 0 ? changed : failed_at(failed_step::append);
    }
    if (fsync(named.get()) != 0 && !no_sync_here(errno)) return failed_at(failed_step::append);
    b.text += bytes;
    return done;
}
