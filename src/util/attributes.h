// What a file carries besides its bytes, owner and mode: extended attributes
// (here an access control list is one, "system.posix_acl_access") and inode
// flags. A file replaced by a new one keeps them only where they are given to
// the new file and read back.
#pragma once

namespace util {

// Gives the file open as `to` the inode flags (append-only, no-dump, no
// copy-on-write, ...) of the one open as `from`. True when `to` then has
// exactly `from`'s flags, or neither file system keeps any; false where they
// could not be read, set or read back alike. Set while `to` is empty: some
// flags take only an empty file.
bool carry_inode_flags(int from, int to);

// Gives the file open as `to` exactly the extended attributes of the one open
// as `from`, removing any other it has, but the one a write to `from` would
// drop itself: the capabilities a program runs with ("security.capability").
// True when reading them back finds them so; false where any could not be
// read, given, removed or read back alike. A user sees and gives only the
// attributes of namespaces open to it: "trusted." ones only with
// CAP_SYS_ADMIN.
bool carry_extended_attributes(int from, int to);

}  // namespace util
