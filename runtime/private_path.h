#pragma once

// Checks for the files the engine reads or writes in folders that other local users may
// share (the engine's default settings and log folders lie under /tmp). A file there is used
// only when nobody but the user running the library (or the system administrator) can
// have put it there or can change it, and never through a symbolic link.

namespace QX {

// True when the path names a real folder (not a symbolic link) owned by the user running
// the library or by root, in which no other user may create, rename or remove files.
bool IsPrivateFolder(const char* folder);

// True when other users may create files in the folder (group- or world-writable).
bool IsSharedFolder(const char* folder);

// True when the folder is shared but other users may not remove or rename the files of
// others in it (the sticky bit, as on /tmp).
bool IsStickySharedFolder(const char* folder);

// True when the path names a regular file (not a symbolic link) owned by the user running
// the library or by root that no other user may write.
bool IsPrivateFile(const char* path);

// Opens a file that holds what others must not read (a scanned page) for reading and
// writing, empty and private to the user running the library (mode 0600), never through
// a symbolic link. A missing file is created exclusively; an existing one is used only
// when it is a regular file of that user with no other link to it, and is then emptied
// and given mode 0600 through the open descriptor, so a file someone else placed at the
// path, or left readable, never receives the data. The descriptor, or -1.
int OpenPrivateFile(const char* path);

// Whether a file of the library (a log, a cache) may be written at `path` inside
// `folder`. Outside a shared folder it
// may. In a folder others can write to, only a file that belongs to us (or that is
// created now, exclusively, mode 0600) is used, and only where the sticky bit keeps
// others from swapping it; in a shared folder without it nothing is written at all.
bool MayWriteFileIn(const char* folder, const char* path);

// Whether an old file at `path` inside `folder` may be removed, renamed or trusted: in
// a shared folder only one's own.
bool MayRemoveFileIn(const char* folder, const char* path);

}  // namespace QX
