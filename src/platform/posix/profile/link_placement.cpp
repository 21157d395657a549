// The link placement, where the file system has no exchange: a plain rename, with the basis
// under a private name across it, so a write to the basis since the look is seen after the rename
// as after an exchange.
//
//   a. the name linked to a private name      refused: learned, the next placement; a name gone
//                                             or taken: changed
//   b. the name still is the basis?           no: changed; the private name goes while it is a
//                                             second name of the file at the name or of the basis
//   c. the basis let go where open files are refused (placement.h): its lease broken: changed;
//      then a plain rename of the new file [placing]: failed (place)
//   d. [placed] the check: the private name still the basis (where its number shows it), the
//      basis holding its bytes [replaced_read], its lease unbroken?
//      yes                                    the private name goes: done (once a writer no lease
//                                             sees was found appending to an old file, after a
//                                             moment's look for more: written_since when it came)
//      its lease broken                       its writers waited out, its bytes read (through the
//                                             private name where its descriptor gives none), the
//                                             private name goes: written_since
//      only appended to, where no lease sees  what was appended, and what more comes within a
//      (the private name read)                moment, carried over; the private name goes:
//                                             written_since
//      no: the private name back over the name while the name still is the new file
//          [swapping_back], then a writer caught by the lease waited out with the basis still
//          open (on sshfs and encfs its hidden name is that writer's way in)
//                                             changed; the new file written to: failed (check);
//                                             refused: failed (swap_back), the private name holds
//                                             what the other writer left; the writer outlasting
//                                             the run's wait: failed (busy)
//
// Where the file system gives no status or bytes of a file no longer named (securefs, rclone), the
// check is made through the private name. A rename by another writer between b and c is replaced
// unseen: the private name holds the basis, not what the rename displaced.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <tuple>

#include "platform/posix/profile/file_system.h"
#include "platform/posix/profile/own_files.h"
#include "platform/posix/profile/own_names.h"
#include "platform/posix/profile/placement.h"
#include "platform/posix/profile/run.h"
#include "platform/posix/profile/same_file.h"
#include "platform/posix/profile/system_calls.h"

namespace {

constexpr std::chrono::steady_clock::duration late_append_grace = std::chrono::milliseconds(10);

// True when the files at two names hold the same bytes.
bool same_bytes(int dir, const std::string& a, const std::string& b) {
    const unique_fd first = open_to_read(dir, a.c_str());
    const unique_fd second = open_to_read(dir, b.c_str());
    std::string text;
    return first && second && read_whole(first.get(), text) && holds(second.get(), text);
}

// The basis's private name, of a naming of its own that the scan never takes for a new file. The
// object removes it while it is the same file as the one it was made for (it then is only a second
// name, or the run's own old version), and leaves it otherwise.
class private_name {
    static constexpr int max_rereads = 4;

public:
    private_name(run_state& r, int dir) : run_(r), dir_(dir) {}
    private_name(const private_name&) = delete;
    private_name& operator=(const private_name&) = delete;
    ~private_name() { remove_if(for_); }

    // Links the file now at name under a new private name, for the file of status; false with
    // errno set when it cannot. An unmarked basis holding text gets the name's record line first.
    bool make(const std::string& name, const struct stat& status, const std::string* unmarked_text) {
        for (int tries = 0; tries < max_name_tries; ++tries) {
            name_ = private_name_stem(name) + random_letters();
            if (unmarked_text != nullptr) record_own_name(run_, dir_, name, name_, record_kind::basis, *unmarked_text);
            if (linkat(dir_, name.c_str(), dir_, name_.c_str(), 0) == 0) {
                for_ = status;
                return true;
            }
            if (errno != EEXIST) break;
        }
        const int error = errno;
        // A link made, its answer lost (a session dropped as it went), stands under a name no one
        // else picks: it goes.
        struct stat made {};
        if (!name_.empty() && fstatat(dir_, name_.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) remove_anyway();
        name_.clear();
        errno = error;
        return false;
    }
    const std::string& name() const { return name_; }
    // What the private name holds against text, its bytes read into held: one read for the
    // comparison and for what an append added. A FUSE client may end a read at the size it had
    // cached for this name while the file grew through another of its names (encfs and sshfs: a
    // writer's bytes cut off, which looked like the basis unchanged): read again while the name's
    // status, asked after the read, tells of another size.
    content read_against(const std::string& text, std::string& held) const {
        for (int tries = 0; tries < max_rereads; ++tries) {
            const unique_fd named = open_to_read(dir_, name_.c_str());
            if (!named || !read_whole(named.get(), held)) return content::refused;
            struct stat now {};
            if (fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                static_cast<std::size_t>(now.st_size) == held.size()) {
                break;
            }
        }
        return held == text ? content::same : content::differs;
    }
    // True when the private name is the file of status.
    bool is(const struct stat& status) const {
        struct stat named {};
        return fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, status);
    }
    // Removes the private name while it is the file of status; from then on it is not this object's.
    void remove_if(const struct stat& status) {
        if (!name_.empty() && is(status)) remove_anyway();
    }
    // Removes the private name whatever file it is: for where files are not told by number. One
    // that may still stand (a session dropped as it went) keeps the run record, which proves it
    // the run's own to the next run's scan.
    void remove_anyway() {
        if (!name_.empty() && unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT) run_.own_name_left = true;
        name_.clear();
    }
    // The name is no longer this object's (renamed back, or keeping another writer's work). One
    // still standing keeps the run record, which the next run's scan judges it by.
    void release() {
        struct stat named {};
        if (!name_.empty() && fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) run_.own_name_left = true;
        name_.clear();
    }

private:
    run_state& run_;
    int dir_;
    struct stat for_ {};
    std::string name_;
};

// A writer seen appending to the basis after the rename, unseen by any lease (on another
// machine), may have more on its way through handles it opened before the rename, which reach the
// private name's file a moment later (a loaded machine's appender: its write 5 ms after its open):
// the private name is read again after a moment, for as long as it grows, within the run's wait,
// into held.
void settle_appended(placing& p, const private_name& second, std::string& held) {
    std::chrono::steady_clock::duration pause = late_append_grace;
    std::string again;
    while (pause_within(p.r.writers_wait, pause) && second.read_against(held, again) == content::differs &&
           appended(held, again)) {
        held.swap(again);
    }
}

}  // namespace

outcome place_by_link(placing& p) {
    private_name second(p.r, p.dir);
    if (!second.make(p.name, p.b.status, p.marked ? nullptr : &p.b.text)) {
        // A refusal of links is learned, and the next placement taken; a name that went or was
        // taken meanwhile is a change.
        return learn(p.r.fs, feature::links, errno) ? failed_at(failed_step::place) : changed;
    }
    // The link is of the file at the name, so of the basis while the name still is the basis
    // after it. That is checked by name: mergerfs and unionfs-fuse number each name of a file on
    // its own.
    if (!name_is_basis(p.dir, p.name, p.b)) {
        // Another writer renamed its file in: it keeps the name, and the private name goes while
        // it is a second name of that file or of the basis (by number, or by bytes).
        struct stat named {};
        if (fstatat(p.dir, p.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) second.remove_if(named);
        second.remove_if(p.b.status);
        if (!second.name().empty() && same_bytes(p.dir, second.name(), p.name)) second.remove_anyway();
        second.release();
        return changed;
    }
    const bool numbered = second.is(p.b.status);  // the private name shows the basis's number
    // Where it does not, the name's status may be one this machine cached while another machine
    // replaced the file: the private name, new to this machine, is looked up on the server, and
    // its bytes say whether the name still held the basis.
    // A writer no lease sees that only appended to it since is no change: the rename goes on, and
    // the check after it carries what was appended over.
    // Read into a buffer of its own: the caller's carried text stays as it is unless the call
    // carries what was appended.
    std::string held;
    if (!numbered && second.read_against(p.b.text, held) == content::differs && !appended(p.b.text, held)) {
        second.remove_anyway();
        return changed;
    }
    // Where the basis must go first, its private name is what the checks below look at.
    if (!let_basis_go(p, true)) return changed;
    const bool let_go = !p.b.file;
    const std::set<std::string> hidden = let_go ? hidden_names(p) : std::set<std::string>{};
    const outcome renamed = rename_into_place(p);
    if (renamed.is != outcome::done) {
        // Still a second name of the basis, or, where the rename went through unanswered (a
        // session dropped), its old version: where numbers tell nothing, its bytes said so.
        if (!numbered) second.remove_anyway();
        return renamed;
    }
    std::ignore = at_moment(writer_moment::placed);
    // A writer that opened the basis as it was let go holds it under a hidden name: once it has
    // closed it, what it wrote shows in the private name.
    const bool hidden_gone = !let_go || outwait_hidden(p, hidden);
    // The check, on the private name and the basis's descriptor. Where names are numbered alone,
    // the private name holds what the rename replaced on the server, late writes through any
    // machine's handles included; where the basis was let go, or the descriptor of a file no
    // longer named tells nothing, the private name does too; where neither does, the checks before
    // the rename are all there is.
    const bool still_basis = !numbered || second.is(p.b.status);
    const bool by_descriptor = numbered && p.b.file;
    content basis_now = by_descriptor ? compare_content(p.b.file.get(), p.b.text) : second.read_against(p.b.text, held);
    if (basis_now == content::refused && p.b.file) basis_now = compare_content(p.b.file.get(), p.b.text);
    std::ignore = at_moment(writer_moment::replaced_read);
    // The replaced file, still the basis, read through its private name: no descriptor of it tells.
    const bool read_by_name = hidden_gone && still_basis && !by_descriptor;
    // Where a writer no lease sees was found appending to a file a call of the run replaced
    // (below), it may have bytes on their way to this one too, though none has arrived yet.
    if (read_by_name && basis_now == content::same && !p.b.lease.broken() && p.r.late_appender) {
        settle_appended(p, second, held);
        if (held.size() > p.b.text.size()) basis_now = content::differs;
    }
    if (hidden_gone && still_basis && basis_now != content::differs && !p.b.lease.broken()) {
        if (!numbered) second.remove_anyway();
        return done;
    }
    // A writer is on its way into the basis (its lease broke): it is waited for, what it left is
    // carried over, and the new file keeps the name, with whatever was written to it meanwhile.
    if (hidden_gone && still_basis && outwait_and_read(p.r, p.dir, p.b, second.name(), p.carried)) {
        if (!numbered) second.remove_anyway();
        return written_since;
    }
    // Where names are numbered alone, a writer no lease sees (on another machine) may have
    // appended to the basis as it was replaced, and where the basis was let go, a writer that
    // opened it in that instant: what it appended is carried over as a broken lease's writer's
    // is, never dropped with the new file by a swap-back.
    if (read_by_name && basis_now == content::differs && appended(p.b.text, held)) {
        p.r.late_appender = true;
        settle_appended(p, second, held);
        p.carried.swap(held);
        second.remove_anyway();
        return written_since;
    }
    // Else (written unseen by the lease, or a wait spent) it goes back to the name, while the
    // name still is the new file, and the other writer finishes there. A write to the new file
    // while it had the name is lost.
    const bool back = still_basis && is_at(p.dir, p.name, p.file.fd()) &&
                      rename_file(p.dir, second.name(), p.name, 0, at_moment(writer_moment::swapping_back)) == 0;
    // Either way the private name is not removed: renamed back, or holding the other's work.
    second.release();
    // A writer that broke the lease opens the basis only once it is given up. Where a file open
    // when renamed over stands under a hidden name until its last close (sshfs, encfs), that name
    // is the writer's way in: the basis's descriptor stays open until the writer is done, so what
    // it writes lands in the file put back, not in a name that goes with the descriptor.
    const bool writers_done = p.b.lease.outwait_writers(p.r);
    if (!back) return failed_at(failed_step::swap_back);
    if (!writers_done) return failed_at(failed_step::busy);
    return compare_content(p.file.fd(), p.bytes) != content::differs ? changed : failed_at(failed_step::check);
}
