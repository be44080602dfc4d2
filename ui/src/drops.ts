// Files and folders dropped on the page when it runs in an ordinary browser
// (the development server). The browser hands the page the files' bytes,
// not their paths, so they are copied to the server first: `drop_begin`
// with the total size (refused there when the disk would run short), then
// each file in chunks to "drop/<id>/<offset>/<size>/<relative path>", with a
// progress bar and Cancel; then the copies' top-level paths are opened as a
// drop of those paths. The copy is removed (`drop_discard`) when the user
// cancels, when it could not be finished, when a new drop takes its place,
// and when its session is closed (`releaseDrop`).
//
// The window's own drops carry real paths and never come here.
import { httpBase, type Bridge } from "./bridge";
import { h } from "./dom";
import { giveBackFocus, takeFocus } from "./focus";
import { sizeText } from "./folder_browser";
import { t } from "./i18n_runtime";
import { heldElsewhere, holdLock } from "./page_locks";

/// The most one chunk carries (the server takes up to 8 MiB).
export const CHUNK_BYTES = 4 << 20;

export interface DroppedFile {
  relativePath: string;  ///< "/"-separated, as dropped
  size: number;
  read: (start: number, end: number) => Blob;
}

/// What the page does with a drop: the window's drag-and-drop payloads.
export type DragHandler = (payload: { kind: string; position: { x: number; y: number } | null; paths: string[] }) => void;

interface Copy { dropId: string; folder: string }

let bridgeRef: Bridge | null = null;
let current: Copy | null = null;
let running: { abort: AbortController; cancelled: boolean } | null = null;

/// The drop this tab is copying, kept across a reload of the page so that
/// the reloaded page gives the half-made copy up at once.
const COPYING_KEY = "nightloom.drop-copying";

function rememberCopying(dropId: string | null): void {
  try {
    if (dropId === null) window.sessionStorage.removeItem(COPYING_KEY);
    else window.sessionStorage.setItem(COPYING_KEY, dropId);
  } catch { /* without the note the server gives the copy up when it idles */ }
}

function copyingLeftByReload(): string | null {
  try { return window.sessionStorage.getItem(COPYING_KEY); } catch { return null; }
}

/// While a page copies a drop it holds a lock of this name. A duplicated tab
/// finds the original's note in its copy of the session storage, but not the
/// lock free: the original is still copying. A reloaded page finds it free
/// (or freed as the page it replaced goes away).
function copyLockName(dropId: string): string {
  return `nightloom.drop-copy.${dropId}`;
}

/// The top-level names of a drop: its files and folders as the user dropped
/// them, each once, in the order first met.
export function topLevelNames(files: DroppedFile[]): string[] {
  const seen = new Set<string>();
  for (const f of files) seen.add(f.relativePath.split("/")[0]);
  return [...seen];
}

/// The chunks of a file: [start, end) pairs; one empty chunk for an empty file.
export function chunksOf(size: number, chunk = CHUNK_BYTES): Array<[number, number]> {
  if (size === 0) return [[0, 0]];
  const out: Array<[number, number]> = [];
  for (let at = 0; at < size; at += chunk) out.push([at, Math.min(size, at + chunk)]);
  return out;
}

/// The address of one chunk below the server's token path.
export function chunkUrl(base: string, dropId: string, offset: number, size: number, relativePath: string): string {
  const path = relativePath.split("/").map(encodeURIComponent).join("/");
  return `${base}drop/${encodeURIComponent(dropId)}/${offset}/${size}/${path}`;
}

function progressView(done: number, total: number, name: string, onCancel: () => void): HTMLElement {
  const pct = total > 0 ? Math.floor((done / total) * 100) : 100;
  return h("div", { class: "dialog drop-copy", role: "dialog", "aria-modal": "true", id: "drop-copy", "aria-labelledby": "drop-copy-title" },
    h("div", { class: "dialog-head" }, h("h2", { id: "drop-copy-title" }, t("app.drop.copying"))),
    h("div", { class: "dialog-body" },
      h("p", { class: "sub", id: "drop-copy-file" }, name),
      h("p", { id: "drop-copy-amount" }, t("app.drop.amount", { done: sizeText(done), total: sizeText(total) })),
      h("div", { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct), "aria-label": t("app.drop.copying") },
        h("div", { class: "fill", id: "drop-copy-fill", style: { width: `${Math.max(2, pct)}%` } }))),
    h("div", { class: "dialog-foot" }, h("button", { type: "button", id: "drop-copy-cancel", "data-autofocus": "", onclick: onCancel }, t("common.cancel"))));
}

async function discard(copy: Copy | null): Promise<void> {
  if (!copy || !bridgeRef) return;
  try { await bridgeRef.call("drop_discard", { dropId: copy.dropId }); } catch { /* stale copies go at the next start */ }
}

/// Removes the copy of the last drop (its session is closing).
export function releaseDrop(): void {
  const copy = current;
  current = null;
  void discard(copy);
}

/// Copies `files` to the server and answers the copies' top-level paths, or
/// null when the user cancelled. Fails with the sentence to show.
export async function copyDrop(files: DroppedFile[], base = httpBase()): Promise<string[] | null> {
  if (!bridgeRef || running) return null;
  const total = files.reduce((n, f) => n + f.size, 0);
  const started = await bridgeRef.call<Copy>("drop_begin", { totalBytes: total });
  const copied = holdLock(copyLockName(started.dropId));
  rememberCopying(started.dropId);
  // A new drop takes the place of the last one.
  releaseDrop();
  const run = { abort: new AbortController(), cancelled: false };
  running = run;
  const overlay = h("div", { class: "overlay", id: "drop-copy-overlay" });
  const cancel = () => { run.cancelled = true; run.abort.abort(); };
  takeFocus();
  document.body.appendChild(overlay);
  let done = 0;
  const show = (name: string) => {
    overlay.replaceChildren(progressView(done, total, name, cancel));
    if (!overlay.contains(document.activeElement)) document.getElementById("drop-copy-cancel")?.focus();
  };
  try {
    for (const f of files) {
      for (const [start, end] of chunksOf(f.size)) {
        show(f.relativePath);
        if (run.cancelled) break;
        let reply: { ok: boolean; value: unknown };
        try {
          const response = await fetch(chunkUrl(base, started.dropId, start, f.size, f.relativePath), {
            method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: f.read(start, end), signal: run.abort.signal,
          });
          reply = (await response.json()) as { ok: boolean; value: unknown };
        } catch (e) {
          if (run.cancelled) break;
          throw t("app.drop.failed", { why: e instanceof Error ? e.message : String(e) });
        }
        if (!reply.ok) throw reply.value;
        done += end - start;
      }
      if (run.cancelled) break;
    }
  } catch (e) {
    void discard(started);
    throw e;
  } finally {
    running = null;
    rememberCopying(null);
    copied();
    overlay.remove();
    giveBackFocus();
  }
  if (run.cancelled) {
    void discard(started);
    return null;
  }
  current = started;
  return topLevelNames(files).map((name) => `${started.folder}/${name}`);
}

// ---------- reading what the browser hands over ----------

interface Entry {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  file?: (ok: (f: File) => void, fail: (e: unknown) => void) => void;
  createReader?: () => { readEntries: (ok: (entries: Entry[]) => void, fail: (e: unknown) => void) => void };
}

async function readEntry(entry: Entry, prefix: string, out: DroppedFile[]): Promise<void> {
  const path = prefix ? `${prefix}/${entry.name}` : entry.name;
  if (entry.isFile && entry.file) {
    const file = await new Promise<File>((ok, fail) => entry.file!(ok, fail));
    out.push({ relativePath: path, size: file.size, read: (s, e) => file.slice(s, e) });
  } else if (entry.isDirectory && entry.createReader) {
    const reader = entry.createReader();
    // A reader answers in batches until it answers none.
    for (;;) {
      const batch = await new Promise<Entry[]>((ok, fail) => reader.readEntries(ok, fail));
      if (!batch.length) break;
      for (const child of batch) await readEntry(child, path, out);
    }
  }
}

/// The files of a browser drop, folders walked, each with its path relative
/// to what was dropped.
export async function droppedFiles(data: DataTransfer): Promise<DroppedFile[]> {
  const out: DroppedFile[] = [];
  const entries: Entry[] = [];
  for (const item of [...data.items]) {
    const entry = (item as DataTransferItem & { webkitGetAsEntry?: () => Entry | null }).webkitGetAsEntry?.();
    if (entry) entries.push(entry);
  }
  if (entries.length) {
    for (const e of entries) await readEntry(e, "", out);
  } else {
    for (const file of [...data.files]) out.push({ relativePath: file.name, size: file.size, read: (s, e) => file.slice(s, e) });
  }
  return out;
}

/// Takes the browser's drag-and-drop for the page (the page in a browser
/// only): the pointer's moves and leaving go to `onDrag` as the window's
/// payloads would (positions in physical pixels); a drop is copied and then
/// handed on as a drop of the copies' paths. A refusal or failure goes to
/// `onError`.
export function startPageDrops(bridge: Bridge, onDrag: DragHandler, onError: (text: string) => void): void {
  if (bridge.kind !== "http") return;
  bridgeRef = bridge;
  // The page was reloaded while it copied a drop: that copy can never be
  // finished, so it goes now rather than blocking later drops. A duplicated
  // tab finds the same note while the original still copies: that copy is
  // not this page's to give up.
  const left = copyingLeftByReload();
  if (left) {
    void heldElsewhere(copyLockName(left)).then(async (elsewhere) => {
      if (!elsewhere) await discard({ dropId: left, folder: "" });
      if (copyingLeftByReload() === left) rememberCopying(null);
    });
  }
  const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  document.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    onDrag({ kind: "over", position: { x: e.clientX * window.devicePixelRatio, y: e.clientY * window.devicePixelRatio }, paths: [] });
  });
  document.addEventListener("dragleave", (e) => {
    if (e.relatedTarget === null) onDrag({ kind: "leave", position: null, paths: [] });
  });
  document.addEventListener("drop", (e) => {
    if (!e.dataTransfer || !hasFiles(e)) return;
    e.preventDefault();
    onDrag({ kind: "leave", position: null, paths: [] });
    const data = e.dataTransfer;
    void (async () => {
      try {
        const files = await droppedFiles(data);
        // An empty folder: the answer the folder dialog gives for one.
        if (!files.length) { onError(`${t("analysis.folderEmpty")} ${t("analysis.readable")}`); return; }
        const paths = await copyDrop(files);
        if (paths?.length) onDrag({ kind: "drop", position: null, paths });
      } catch (err) {
        onError(typeof err === "string" ? err : err instanceof Error ? err.message : String(err));
      }
    })();
  });
}
