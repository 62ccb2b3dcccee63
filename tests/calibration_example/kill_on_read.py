#!/usr/bin/env python3
# kill_on_read.py FOLDER NAME PID: sends SIGKILL to PID as soon as a file NAME in FOLDER
# has been read and closed (inotify's IN_CLOSE_NOWRITE), so a test can kill a program
# inside what it does with the file's bytes. Prints "watching" once the watch is set and
# "killed" after the signal.
import ctypes
import os
import signal
import struct
import sys

IN_CLOSE_NOWRITE = 0x10
folder, name, pid = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_NOWRITE) < 0:
    sys.exit('kill_on_read: inotify: %s' % os.strerror(ctypes.get_errno()))
print('watching', flush=True)
while True:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        _, mask, _, length = struct.unpack_from('iIII', events, at)
        entry = events[at + 16:at + 16 + length].rstrip(b'\0')
        at += 16 + length
        if entry == name and mask & IN_CLOSE_NOWRITE:
            os.kill(pid, signal.SIGKILL)
            print('killed', flush=True)
            sys.exit(0)
