// Record files readable by their owner only: the outbox names the line's database, and a
// record names units, images and hosts, which are nobody else's business on a shared PC. The
// mode is set after the file is made, so the user's umask does not widen it.
#pragma once

#include <string>

namespace lumo::records {

// Makes the file at `path` (UTF-8) when it is missing, empty and with mode 0600, so that what
// opens it next (SQLite) keeps that mode; with `tighten`, a file of this user that is already
// there loses every right of group and others too. An empty string, or why not; the caller's
// own open then says what is wrong. On Windows nothing is done: files under the user's profile
// inherit its folder's rights, which are the user's alone.
std::string MakeOwnerOnly(const std::string& path, bool tighten = false);

}  // namespace lumo::records
