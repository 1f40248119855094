#!/usr/bin/env python3
"""Prints the pid of the first process named NAME (default quor-webapi) among
the descendants of PID, such as a sandboxed appliance's first process; exits
1 when there is none.
    bench/host_pid.py PID [NAME]"""
import os
import sys


def main():
    root = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else "quor-webapi"
    kids, names = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            names[pid] = open(f"/proc/{pid}/comm").read().strip()
        except OSError:
            continue
        kids.setdefault(stat[1], []).append(pid)
    todo = [root]
    while todo:
        pid = todo.pop()
        if names.get(pid) == name:
            print(pid)
            return 0
        todo += kids.get(pid, [])
    return 1


sys.exit(main())
