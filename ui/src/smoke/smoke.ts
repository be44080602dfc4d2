import { bridge, eventsReady, onCloseRequested } from "../bridge";
import "./smoke.css";

interface SystemInfo {
  version: string;
  threads: number;
  platform: string;
  arch: string;
}

interface JobStatus {
  jobId: string;
  status: string;
  stage: string;
  stageLabel: string;
  progress: number;
}

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function note(line: string): void {
  const log = $("events");
  const item = document.createElement("li");
  item.textContent = line;
  log.prepend(item);
}

async function start(): Promise<void> {
  $("door").textContent = bridge.kind;
  bridge.listen("nightloom://job-progress", (payload) => {
    const s = payload as JobStatus;
    $("job").textContent = `${s.stageLabel}: ${Math.round(s.progress)} % (${s.status})`;
    $("job").dataset.progress = String(s.progress);
    note(`job-progress ${s.jobId} ${s.stage} ${s.progress}`);
  });
  bridge.listen("nightloom://menu", (payload) => note(`menu ${String(payload)}`));
  bridge.listen("nightloom://drag-drop", (payload) => {
    const d = payload as { kind: string; paths: string[] };
    if (d.kind === "drop") note(`dropped ${d.paths.join(", ")}`);
  });
  // With "keep open" ticked the page stands for unsaved work: closing asks first.
  // Ticking it is told to the back end (a status call for a job that does
  // not exist), so that a driver can see the change has reached the page.
  $<HTMLInputElement>("keep-open").addEventListener("change", () => {
    void bridge.call("job_status", { jobId: "keep-open" }).catch(() => undefined);
  });
  onCloseRequested(() => {
    if (!$<HTMLInputElement>("keep-open").checked) return true;
    return window.confirm("Close Nightloom anyway?");
  });

  try {
    const info = await bridge.call<SystemInfo>("system_info");
    $("version").textContent = info.version;
    $("machine").textContent = `${info.platform} ${info.arch}, ${info.threads} threads`;
    await bridge.call("set_menu_labels", { labels: {} });
    const none = await bridge.call<JobStatus | null>("job_status", { jobId: "none" });
    $("status").textContent = none === null ? "ready" : "unexpected job";
  } catch (e) {
    $("status").textContent = `error: ${String(e)}`;
  }
  await eventsReady();
  document.body.dataset.ready = "true";

  $("choose").addEventListener("click", async () => {
    try {
      const picked = await bridge.call<string[] | null>("choose_open", {
        options: { title: "Choose frames", multiple: true },
      });
      $("picked").textContent = picked === null ? "nothing chosen" : picked.join(", ");
    } catch (e) {
      $("picked").textContent = String(e);
    }
  });

  $("run-job").addEventListener("click", async () => {
    $("job").textContent = "starting…";
    try {
      const r = await bridge.call<{ jobId: string; completed: boolean }>("test_job", { steps: 4, stepMs: 150 });
      note(`test_job answered ${r.jobId} completed=${r.completed}`);
      $("job").dataset.done = r.jobId;
    } catch (e) {
      $("job").textContent = String(e);
    }
  });
}

void start();
