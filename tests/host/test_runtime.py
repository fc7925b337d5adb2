"""The runtime folder and the files in it are used only when they are the user's own: a folder
another user made or opened, a planted link, a lock file with another name, an info file that
is not a simulator's. The host tools and the simulator refuse the same folders. The fallback
folder in /tmp is tried with a second user in a private mount namespace (root only), never in
the real /tmp."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import TESSARINCTL, board, run
from tessarin.lock import lock_path

ATTACKER = 4242
SECOND_USER = 4343


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "TESSARIN_DEVICE")}
    env.update(extra)
    return env


def sim_refusal(sim_exe, env, cwd):
    """Exit status and standard error of a simulator that only checks its folders (it reads no
    input and has no sockets)."""
    proc = subprocess.run([sim_exe, "--stdio", "--eeprom", os.path.join(cwd, "ee.bin")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                          timeout=60, cwd=cwd)
    return proc.returncode, proc.stderr


# (case, how the folder $XDG_RUNTIME_DIR/tessarin is prepared, the reason named)
OWN_FOLDERS = [
    ("open to others", lambda f: (os.mkdir(f), os.chmod(f, 0o755)), "mode 755, open to group"),
    ("open to all", lambda f: (os.mkdir(f), os.chmod(f, 0o777)), "mode 777, open to group"),
    ("a link to a private folder",
     lambda f: (os.mkdir(f + "-real", 0o700), os.symlink(f + "-real", f)), "not a directory"),
    ("a file", lambda f: open(f, "w").close(), "not a directory"),
]


@pytest.mark.parametrize("case,prepare,reason", OWN_FOLDERS, ids=[c for c, _, _ in OWN_FOLDERS])
def test_an_unsafe_runtime_folder_is_refused_by_host_and_simulator(
        tmp_path, sim_exe, case, prepare, reason):
    base = tmp_path / "xdg"
    base.mkdir(mode=0o700)
    folder = str(base / "tessarin")
    prepare(folder)
    env = clean_env(XDG_RUNTIME_DIR=str(base), TESSARIN_SYSFS=str(tmp_path / "no-sysfs"))
    for args in (["list"], ["-d", "512345", "port", "1", "on"]):
        rc, out, err = run(*args, env=env)
        assert (rc, out) == (3, ""), (args, err)
        assert err == "tessarinctl: runtime folder %s refused: %s" % (
            folder, err.split(" refused: ", 1)[1]), err
        assert reason in err and err.count("\n") == 1, err
    rc, err = sim_refusal(sim_exe, env, str(tmp_path))
    assert rc == 1 and "runtime info folder %s: %s" % (folder, reason) in err, err


def test_a_fresh_runtime_folder_is_made_private(tmp_path):
    base = tmp_path / "xdg"
    base.mkdir(mode=0o700)
    old = os.umask(0)  # a permissive umask must not open the folder
    try:
        rc, _, err = run("list", env=clean_env(XDG_RUNTIME_DIR=str(base),
                                               TESSARIN_SYSFS=str(tmp_path / "no-sysfs")))
    finally:
        os.umask(old)
    assert (rc, err) == (0, "")
    assert oct(os.stat(base / "tessarin").st_mode & 0o777) == "0o700"


# (case, how the lock file is planted; precious is a file of the user's own)
PLANTED_LOCKS = [
    ("symbolic link", lambda lock, precious: os.symlink(precious, lock), "a symbolic link"),
    ("hard link", lambda lock, precious: os.link(precious, lock), "has 2 names"),
    ("fifo", lambda lock, precious: os.mkfifo(lock, 0o600), "not a regular file"),
    ("folder", lambda lock, precious: os.mkdir(lock), "Is a directory"),
]


@pytest.mark.parametrize("case,plant,reason", PLANTED_LOCKS, ids=[c for c, _, _ in PLANTED_LOCKS])
def test_a_planted_lock_file_is_refused_and_its_target_kept(sim, tmp_path, case, plant, reason):
    precious = tmp_path / "precious.txt"
    precious.write_text("keep me\n")
    lock = lock_path(sim.serial)
    if os.path.lexists(lock):
        os.unlink(lock)
    plant(lock, str(precious))
    try:
        rc, out, err = run("-d", sim.serial, "port", "1", "on")
    finally:
        (os.rmdir if os.path.isdir(lock) and not os.path.islink(lock) else os.unlink)(lock)
    assert (rc, out) == (3, ""), err
    assert err.startswith("tessarinctl: ") and lock in err and reason in err, err
    assert err.count("\n") == 1, err
    assert precious.read_text() == "keep me\n"
    assert board(sim)["ports"][0]["power"] is False, "nothing was sent without the lock"


def info(pid, **fields):
    body = {"serial": "999999", "pid": pid, "pty": None,
            "scpi": {"address": "127.0.0.1", "port": 1}}
    body.update(fields)
    return body


ME = os.getpid()  # a live process: a file that names it counts as a running simulator
# (case, file name's pid, how the file is written into the folder, the note's reason)
BAD_INFO_FILES = [
    ("pid 1e30", ME, lambda p: p.write_text(json.dumps(info(ME)).replace(
        '"pid": %d' % ME, '"pid": 1e30')), "is not a process number"),
    ("pid 0", 0, lambda p: p.write_text(json.dumps(info(0))), "is not a process number"),
    ("pid -1", ME, lambda p: p.write_text(json.dumps(info(-1))), "is not a process number"),
    ("pid true", ME, lambda p: p.write_text(json.dumps(info(True))), "is not a process number"),
    ("another pid", ME, lambda p: p.write_text(json.dumps(info(1))), "is not the"),
    ("port abc", ME, lambda p: p.write_text(json.dumps(info(ME, scpi={"port": "abc"}))),
     "scpi is not an address and a port"),
    ("port 70000", ME, lambda p: p.write_text(json.dumps(info(ME, scpi={"port": 70000}))),
     "scpi is not an address and a port"),
    ("pty 5", ME, lambda p: p.write_text(json.dumps(info(ME, pty=5))), "is not a path"),
    ("a list", ME, lambda p: p.write_text("[1, 2]"), "not a JSON object"),
    ("bad JSON", ME, lambda p: p.write_text("{"), "not the JSON of a simulator"),
    ("deeply nested", ME, lambda p: p.write_text("[" * 60000), "not the JSON of a simulator"),
    ("world-writable", ME, lambda p: (p.write_text(json.dumps(info(ME))), os.chmod(p, 0o666)),
     "writable by others"),
    ("symbolic link", ME, lambda p: (p.with_name("elsewhere").write_text(json.dumps(info(ME))),
                                     os.symlink(p.with_name("elsewhere"), p)), "symbolic link"),
    ("another user's", ME, lambda p: (p.write_text(json.dumps(info(ME))),
                                      os.chown(p, ATTACKER, ATTACKER)), "owned by user 4242"),
]


@pytest.mark.parametrize("case,pid,write,reason", BAD_INFO_FILES,
                         ids=[c for c, _, _, _ in BAD_INFO_FILES])
def test_a_bad_info_file_is_ignored_with_one_note(sim, runtime, case, pid, write, reason):
    if "user's" in case and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    path = runtime / ("sim-%d.json" % pid)
    write(path)
    try:
        rc, out, err = run("--json", "list")
        assert rc == 0, err
        assert {r["serial"] for r in json.loads(out)["devices"]} == {sim.serial}
        assert err == "tessarin: ignoring %s: %s" % (path, err.split(": ", 2)[2]), err
        assert reason in err and err.count("\n") == 1, err
        # a command reads the folder several times (finding, locking): still one note
        rc, out, err = run("-d", sim.serial, "port", "2")
        assert rc == 0 and err.count("\n") == 1 and str(path) in err, err
    finally:
        path.unlink()
        if path.with_name("elsewhere").exists():
            path.with_name("elsewhere").unlink()


NAMESPACE_SCRIPT = r"""
set -u
mount -t tmpfs -o mode=1777 tmpfs /tmp
echo 'keep me' > /tmp/precious.txt
chmod 0644 /tmp/precious.txt
export folder=/tmp/tessarin-$VICTIM
setpriv --reuid $ATTACKER --regid $ATTACKER --clear-groups sh -c "$PLANT" || exit 90
as_victim() {
  if [ "$VICTIM" = 0 ]; then "$@"; else
    setpriv --reuid $VICTIM --regid $VICTIM --clear-groups "$@"; fi
}
as_victim "$PYTHON" "$TESSARINCTL" -d 512345 port 1 on >/tmp/out 2>/tmp/err
echo "tool=$?"
as_victim "$SIM" --stdio --eeprom /tmp/ee-$VICTIM.bin </dev/null >/dev/null 2>/tmp/sim-err
echo "sim=$?"
echo "precious=$(cat /tmp/precious.txt)"
echo "err=$(cat /tmp/err)"
echo "simerr=$(grep 'runtime info folder' /tmp/sim-err)"
echo "mode=$(stat -c '%a %u' $folder 2>/dev/null)"
"""

# (case, what the attacker does first with $folder, the reason the victim is told; None: no
# attack, the victim's folder is made and used)
ATTACKS = [
    ("folder open to all", "mkdir $folder && chmod 0777 $folder && "
     "ln -s /tmp/precious.txt $folder/lock-512345 && echo '{\"serial\": \"512345\", "
     "\"pid\": 1, \"scpi\": {\"address\": \"127.0.0.1\", \"port\": 1}}' > $folder/sim-1.json",
     "owned by user %d" % ATTACKER),
    ("folder of the attacker", "mkdir -m 0700 $folder", "owned by user %d" % ATTACKER),
    ("link to the attacker's folder", "mkdir -m 0777 /tmp/a && ln -s /tmp/a $folder",
     "not a directory"),
    ("a file in its place", "touch $folder", "not a directory"),
    ("nothing planted", "true", None),
]


@pytest.mark.parametrize("victim", [0, SECOND_USER], ids=["root", "user"])
@pytest.mark.parametrize("case,plant,reason", ATTACKS, ids=[c for c, _, _ in ATTACKS])
def test_the_fallback_folder_another_user_made_is_refused(sim_exe, case, plant, reason, victim):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
        pytest.skip("needs root, unshare and setpriv (a private mount namespace and two users)")
    env = clean_env(VICTIM=str(victim), ATTACKER=str(ATTACKER), PLANT=plant,
                    PYTHON=sys.executable, TESSARINCTL=TESSARINCTL, SIM=sim_exe,
                    TESSARIN_SYSFS="/nonexistent", HOME="/tmp")
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           NAMESPACE_SCRIPT], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
    folder = "/tmp/tessarin-%d" % victim
    assert seen["precious"] == "keep me"
    if reason is None:
        assert (seen["tool"], seen["sim"], seen["mode"]) == ("3", "0", "700 %d" % victim), seen
        assert seen["err"] == "tessarinctl: no device with serial number 512345", seen
        return
    assert seen["tool"] == "3", seen
    assert seen["err"] == "tessarinctl: runtime folder %s refused: %s" % (
        folder, seen["err"].split(" refused: ", 1)[-1]) and reason in seen["err"], seen
    assert seen["sim"] == "1" and reason in seen["simerr"], seen
