#include "platform/posix/profile/lease_scope.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// File systems whose files change only through this kernel's opens of their inodes. Stacked ones
// (overlayfs, ecryptfs), FUSE, and network ones (NFS, SMB, 9p) are left out on purpose.
constexpr std::uint32_t local_types[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 share it
    XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, REISERFS_SUPER_MAGIC,
    NILFS_SUPER_MAGIC, TMPFS_MAGIC,       RAMFS_MAGIC,
};

}  // namespace

bool lease_sees_every_writer(int fd) {
    struct statfs status {};
    if (fstatfs(fd, &status) != 0) return false;
    // The types are 32 bits; f_type is a signed word, sign-extended where it is wider.
    const auto type = static_cast<std::uint32_t>(status.f_type);
    return std::find(std::begin(local_types), std::end(local_types), type) != std::end(local_types);
}
