// What a Chromium of launchBrowser holds: the resident memory of its browser
// process and of every process under it, read from /proc.
import { readdirSync, readFileSync } from 'node:fs';

function readProc(pid, file) {
  try { return readFileSync(`/proc/${pid}/${file}`, 'utf8'); } catch (_) { return ''; }
}

function allProcesses() {
  const list = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, 'stat');
    // The command's name may hold spaces and parentheses: the fields follow its last ')'.
    if (stat) list.push({ pid: Number(name), ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) });
  }
  return list;
}

// The browser process of the profile folder `profile`.
export function browserPid(profile) {
  const flag = `--user-data-dir=${profile}`;
  const ours = allProcesses().filter((p) => readProc(p.pid, 'cmdline').split('\0').includes(flag));
  const root = ours.find((p) => !ours.some((q) => q.pid === p.ppid));
  if (!root) throw new Error(`no browser process runs with ${flag}`);
  return root.pid;
}

// Resident bytes of `rootPid` and all its descendants.
export function treeResidentBytes(rootPid) {
  const processes = allProcesses();
  const tree = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of processes) {
      if (!tree.has(p.pid) && tree.has(p.ppid)) { tree.add(p.pid); grew = true; }
    }
  }
  let bytes = 0;
  for (const pid of tree) {
    const m = /^VmRSS:\s+(\d+) kB$/m.exec(readProc(pid, 'status'));
    if (m) bytes += Number(m[1]) * 1024;
  }
  return bytes;
}

// The largest growth over `baseline` seen while it runs, sampled every few milliseconds.
export function watchGrowth(rootPid, baseline, everyMs = 20) {
  let peak = 0;
  const sample = () => { peak = Math.max(peak, treeResidentBytes(rootPid) - baseline); };
  const timer = setInterval(sample, everyMs);
  return {
    peak: () => peak,
    stop() { clearInterval(timer); sample(); return peak; },
  };
}
