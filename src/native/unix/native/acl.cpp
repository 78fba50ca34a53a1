#include "acl.h"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>

namespace {

// The attribute's layout: a version, then entries sorted by tag and, for
// named users, by id. Little-endian whatever the processor.
struct acl_blob {
    unsigned char bytes[sizeof(posix_acl_xattr_header) + 5 * sizeof(posix_acl_xattr_entry)];
    size_t size = 0;

    void add(uint16_t tag, uint16_t perm, uint32_t id) {
        posix_acl_xattr_entry e;
        e.e_tag = htole16(tag);
        e.e_perm = htole16(perm);
        e.e_id = htole32(id);
        memcpy(bytes + size, &e, sizeof e);
        size += sizeof e;
    }
};

acl_blob owner_and_user(unsigned owner, uid_t user, unsigned user_perm) {
    acl_blob b;
    posix_acl_xattr_header h;
    h.a_version = htole32(POSIX_ACL_XATTR_VERSION);
    memcpy(b.bytes, &h, sizeof h);
    b.size = sizeof h;
    const uint32_t undefined = static_cast<uint32_t>(ACL_UNDEFINED_ID);
    b.add(ACL_USER_OBJ, static_cast<uint16_t>(owner), undefined);
    b.add(ACL_USER, static_cast<uint16_t>(user_perm), static_cast<uint32_t>(user));
    b.add(ACL_GROUP_OBJ, 0, undefined);
    b.add(ACL_MASK, static_cast<uint16_t>(user_perm), undefined);
    b.add(ACL_OTHER, 0, undefined);
    return b;
}

} // namespace

bool acl_owner_and_user(int fd, unsigned owner, uid_t user, unsigned user_perm) {
    acl_blob b = owner_and_user(owner, user, user_perm);
    return fsetxattr(fd, "system.posix_acl_access", b.bytes, b.size, 0) == 0;
}

bool acl_default_owner_and_user(int fd, unsigned owner, uid_t user, unsigned user_perm) {
    acl_blob b = owner_and_user(owner, user, user_perm);
    return fsetxattr(fd, "system.posix_acl_default", b.bytes, b.size, 0) == 0;
}
