#!/usr/bin/python3
"""qlume batch as a Slurm job array on a private one-machine Slurm.

Starts its own munged (own key and socket), slurmctld and slurmd (a generated
slurm.conf in a temporary folder: own ports, the running user as SlurmUser
and SlurmdUser, the short host name as the node), submits a sampled dataset
as an array of four tasks, cancels one task midway and resubmits it with
--skip-existing, and checks that the merged result equals a one-machine batch
of the same job file: every audio file byte for byte, the manifests equal but
for their timing field. The machine's own munge and Slurm services, if any,
are neither used nor touched.
"""
import argparse
import filecmp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TASKS = 4
ITEMS = 32           # eight per task
ITEM_SECONDS = 10    # long enough that a task is still running when it is cancelled
START_TIMEOUT = 180  # seconds for the daemons to come up on a busy machine
JOB_TIMEOUT = 300    # seconds for an array to finish


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise SystemExit(f"slurm test: timed out waiting for {what}")


class Cluster:
    def __init__(self, root):
        self.root = root
        self.processes = []
        user = pwd.getpwuid(os.getuid()).pw_name
        host = socket.gethostname().split(".")[0]
        self.host = host
        munge = os.path.join(root, "munge")        # the socket's folder, 0755
        private = os.path.join(root, "munge-state")  # key, log, pid, seed, 0700
        os.makedirs(munge, mode=0o755)
        os.chmod(munge, 0o755)
        os.makedirs(private, mode=0o700)
        self.socket = os.path.join(munge, "munge.socket")
        key = os.path.join(private, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o600)
        self.start(["/usr/sbin/munged", "-F", "--force", "--socket=" + self.socket, "--key-file=" + key,
                    "--log-file=" + os.path.join(private, "munged.log"),
                    "--pid-file=" + os.path.join(private, "munged.pid"),
                    "--seed-file=" + os.path.join(private, "munged.seed")], "munged")
        wait_for("munged", lambda: os.path.exists(self.socket), START_TIMEOUT)

        for folder in ("state", "spool", "log"):
            os.makedirs(os.path.join(root, folder))
        cpus = os.cpu_count() or 1
        self.conf = os.path.join(root, "slurm.conf")
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=qlume{os.getpid()}
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
StateSaveLocation={root}/state
SlurmdSpoolDir={root}/spool
SlurmctldPidFile={root}/slurmctld.pid
SlurmdPidFile={root}/slurmd.pid
SlurmctldLogFile={root}/log/slurmctld.log
SlurmdLogFile={root}/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
PlugStackConfig={root}/plugstack.conf
NodeName={host} NodeAddr=127.0.0.1 CPUs={cpus} State=UNKNOWN
PartitionName=qlume Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        open(os.path.join(root, "plugstack.conf"), "w").close()
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self.start(["/usr/sbin/slurmctld", "-D", "-f", self.conf], "slurmctld")
        self.start(["/usr/sbin/slurmd", "-D", "-f", self.conf, "-N", host], "slurmd")
        wait_for("the node to be idle", lambda: "idle" in self.run(["sinfo", "-h", "-o", "%t"], check=False),
                 START_TIMEOUT)

    def start(self, command, name):
        log = open(os.path.join(self.root, name + ".out"), "w")
        self.processes.append((name, subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                                      env=getattr(self, "env", None), start_new_session=True)))

    def run(self, command, check=True):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise SystemExit(f"slurm test: {' '.join(command)} failed: {result.stdout}{result.stderr}")
        return result.stdout

    def wait_job(self, job):
        wait_for(f"job {job}", lambda: self.run(["squeue", "-h", "-j", job], check=False).strip() == "",
                 JOB_TIMEOUT)

    def stop(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def manifest_without_timing(path):
    records = []
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            record.pop("render_seconds", None)
            records.append(record)
    return records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", required=True)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix=f"qlume-slurm-{os.getpid()}-")
    cluster = None
    try:
        jobs = os.path.join(root, "jobs.jsonl")
        with open(jobs, "w") as f:
            subprocess.run([args.qlume, "sample", "--count", str(ITEMS), "--seed", "2027", "--length",
                            str(ITEM_SECONDS), "--hold", "1", "--format", "16", "-o", "out/{index:03}.wav"],
                           stdout=f, check=True)
        local = os.path.join(root, "local")
        os.makedirs(os.path.join(local, "out"))
        subprocess.run([args.qlume, "batch", jobs, "--jobs", "4", "--manifest", "out/manifest.jsonl", "-q"],
                       cwd=local, check=True)

        cluster = Cluster(root)
        array = os.path.join(root, "array")
        os.makedirs(os.path.join(array, "out"))
        script = os.path.join(root, "render.sh")
        with open(script, "w") as f:
            f.write(f"""#!/bin/sh
#SBATCH --array=0-{TASKS - 1}
#SBATCH --cpus-per-task=1
#SBATCH --output={root}/task-%a.log
cd {array}
echo $$ > pid-$SLURM_ARRAY_TASK_ID
exec {args.qlume} batch {jobs} --shard auto --shards {TASKS} --jobs 1 --manifest out/part-{{shard}}.jsonl --skip-existing
""")
        job = cluster.run(["sbatch", "--parsable", script]).strip().split(";")[0]

        # Task 2 is cancelled once it has finished some of its items but not all.
        part = os.path.join(array, "out", "part-2.jsonl")
        def lines():
            return sum(1 for _ in open(part)) if os.path.exists(part) else 0
        wait_for("task 2 to finish an item", lambda: lines() >= 1, JOB_TIMEOUT)
        pid = int(open(os.path.join(array, "pid-2")).read())
        # Held where it is until the cancel arrives (its worker may still
        # finish the item it has, which the cancelled batch then records).
        os.kill(pid, signal.SIGSTOP)
        cluster.run(["scancel", f"{job}_2"])
        cluster.wait_job(job)
        done_before = lines()
        if not 1 <= done_before < ITEMS // TASKS:
            raise SystemExit(f"slurm test: task 2 was not cancelled midway ({done_before} of {ITEMS // TASKS} done)")
        resubmitted = cluster.run(["sbatch", "--parsable", "--array=2", script]).strip().split(";")[0]
        cluster.wait_job(resubmitted)
        for k in range(TASKS):
            log = open(os.path.join(root, f"task-{k}.log")).read()
            print(f"task {k}: {log.strip().splitlines()[-1] if log.strip() else '(no output)'}")

        merged = os.path.join(array, "out", "manifest.jsonl")
        subprocess.run([args.qlume, "manifest", "merge", "--jobs", str(ITEMS), "-o", merged] +
                       [os.path.join(array, "out", f"part-{k}.jsonl") for k in range(TASKS)], check=True)
        reference = os.path.join(local, "out", "reference.jsonl")
        subprocess.run([args.qlume, "manifest", "merge", "--jobs", str(ITEMS), "-o", reference,
                        os.path.join(local, "out", "manifest.jsonl")], check=True)
        a, b = manifest_without_timing(merged), manifest_without_timing(reference)
        if a != b:
            diff = next(i for i in range(min(len(a), len(b))) if a[i] != b[i]) if len(a) == len(b) else "count"
            raise SystemExit(f"slurm test: the merged manifest differs from the one-machine one (at {diff})")
        if any(record["status"] != "done" for record in a):
            raise SystemExit("slurm test: not every item is done")
        for k in range(ITEMS):
            name = f"{k:03}.wav"
            if not filecmp.cmp(os.path.join(array, "out", name), os.path.join(local, "out", name), shallow=False):
                raise SystemExit(f"slurm test: {name} differs between the array and the one-machine batch")
        print(f"slurm test: {ITEMS} items over {TASKS} array tasks (task 2 cancelled after {done_before} items and "
              f"resubmitted) equal a one-machine batch")
    except SystemExit as failure:
        # The daemons' own account of what went wrong, beside the reason.
        for log in ("log/slurmctld.log", "log/slurmd.log", "munge-state/munged.log"):
            path = os.path.join(root, log)
            if os.path.exists(path):
                print(f"--- {log} (last lines)\n" + "".join(open(path).readlines()[-15:]))
        raise failure
    finally:
        if cluster:
            cluster.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
