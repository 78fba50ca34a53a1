// POSIX access control lists, written as the kernel takes them (the
// system.posix_acl_* extended attributes), for the files that root shares
// with one other user and nobody else.
#pragma once

#include <sys/types.h>

// Read, write and search, as the ACL entries count them.
inline constexpr unsigned acl_r = 4, acl_w = 2, acl_x = 1;

// Gives the file open on `fd` the owner's `owner` rights, user `user` the
// rights `user_perm`, and nobody else any; the mode's group bits then show
// `user_perm`. False (errno set, nothing logged) when the file system keeps
// no ACLs or the call fails otherwise.
bool acl_owner_and_user(int fd, unsigned owner, uid_t user, unsigned user_perm);
// For a directory: what the files created in it get. Their owner keeps
// `owner` rights of its own, user `user` gets `user_perm` (as far as the
// mode they are created with lets their group class have), nobody else
// any.
bool acl_default_owner_and_user(int fd, unsigned owner, uid_t user, unsigned user_perm);
