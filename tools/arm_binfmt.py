#!/usr/bin/env python3
"""Runs a command whose 32-bit ARM programs qemu-arm runs, through a
binfmt_misc handler registered only for that command, never for the machine.

    arm_binfmt.py QEMU COMMAND...

The handler lives in the binfmt_misc instance that the kernel gives a new
user namespace (Linux 6.7 and later), whose root is the caller mapped;
where the kernel cannot give one, the command does not run and the status
is not 0. tools/run-armhf.sh runs its tests so, and the 32-bit system's
runner (tests/system/armhf/armhf_system.py) the second stage of its root,
as the machine's own root (run(..., as_root=True)).
"""
import os
import subprocess
import sys
import time

# ELF, 32-bit, little-endian, version 1, an executable or a shared object
# (type 2 or 3: the mask's 0xfe), machine 40 (ARM).
MAGIC = b"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
MASK = b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"

# What every ARM program started through the handler needs of qemu-arm.
ENV = {
    # As the toolchain file's "qemu-arm -L /": the prefix "/" keeps qemu-arm
    # from a path lookup under a lock that a forked child can inherit held,
    # and hang.
    "QEMU_LD_PREFIX": "/",
    # qemu-user keeps its translated code in trees whose nodes come from
    # glib's slice allocator, whose locks nothing takes across fork: a
    # program forking while another of its threads translates code left the
    # child hung on that lock before exec (seen in the fault tests on two
    # cores). Through malloc, which the C library makes safe across fork,
    # the child goes on.
    "G_SLICE": "always-malloc",
}


def rule(qemu):
    """The handler's registration line. F: qemu is opened at registration,
    so it runs in every mount namespace and chroot below."""
    def escaped(data):
        return "".join("\\x%02x" % b for b in data)
    return ":quor-qemu-arm:M::%s:%s:%s:F" % (escaped(MAGIC), escaped(MASK), qemu)


def run(qemu, argv, as_root=False, env=None, **popen):
    """Runs `argv` with the handler; its exit status. With `as_root`, as
    the machine's root: user and group IDs mapped one to one, so that files
    keep their real owners (only root may map them so), and in PID and
    network namespaces of its own too, so that nothing it starts outlives
    it or reaches a network."""
    env = dict(os.environ if env is None else env, **ENV)
    inside = [sys.executable, os.path.abspath(__file__), "--inside", rule(qemu)]
    if not as_root:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--"] + inside + ["--"] + argv,
                              env=env, **popen).returncode
    # The maps are written from here once unshare has made the namespace;
    # the command waits for them on a pipe.
    go_read, go_write = os.pipe()
    proc = subprocess.Popen(["unshare", "--user", "--mount", "--pid", "--net", "--fork", "--kill-child", "--"] +
                            inside + ["--wait-fd", str(go_read), "--"] + argv,
                            env=env, pass_fds=(go_read,), **popen)
    os.close(go_read)
    try:
        own = os.readlink("/proc/self/ns/user")
        while proc.poll() is None:
            try:
                if os.readlink("/proc/%d/ns/user" % proc.pid) != own:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        else:
            return proc.returncode
        for name in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (proc.pid, name), "w") as f:
                f.write("0 0 4294967295\n")
        os.write(go_write, b"\n")
    finally:
        os.close(go_write)
    return proc.wait()


def _inside(argv):
    """In the new namespaces: mounts a binfmt_misc instance of their own,
    registers the handler there and becomes the command."""
    registration = argv[1]
    rest = argv[2:]
    if rest[0] == "--wait-fd":
        fd = int(rest[1])
        if os.read(fd, 1) != b"\n":
            return 1  # the caller went before it mapped the IDs
        os.close(fd)
        rest = rest[2:]
    command = rest[1:]  # after "--"
    try:
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", "/proc/sys/fs/binfmt_misc"], check=True)
        with open("/proc/sys/fs/binfmt_misc/register", "w") as f:
            f.write(registration)
    except (OSError, subprocess.CalledProcessError) as e:
        print("arm_binfmt: no binfmt_misc instance of its own: %s" % e, file=sys.stderr)
        return 126
    os.execvp(command[0], command)


def main(argv):
    if len(argv) >= 2 and argv[1] == "--inside":
        return _inside(argv[1:])
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return run(argv[1], argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
