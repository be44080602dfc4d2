// The page's own file dialog, for the page in an ordinary browser (the
// development server), where no native dialog can be shown. The server hands
// each chooser request to the page as a "nightloom://file-dialog" event
// (id, action, title, filters, the folder to start in, a proposed file name);
// the page lists folders with `list_folder` and answers with
// `answer_file_dialog` (absolute paths, or none for a cancel). A page loaded
// while a request waits asks for it with `pending_file_dialog`.
//
// What it picks follows the action: "openFile" one file, "openFiles" one or
// more files, "openFolder" one folder, "openFolders" one or more folders,
// "save" a file name (typed, or taken from a listed file). Whatever the user
// types is made absolute against the folder shown.
import type { Bridge } from "./bridge";
import { h } from "./dom";
import { takeFocus, giveBackFocus } from "./focus";
import { t, tr } from "./i18n_runtime";

export type DialogAction = "openFile" | "openFiles" | "openFolder" | "openFolders" | "save";

export interface FileDialogRequest {
  id: number;
  action: DialogAction;
  title: string | null;
  filters: Array<{ name: string; extensions: string[] }>;
  folder: string;
  fileName: string | null;
}

export interface ListedEntry { name: string; folder: boolean; bytes: number }

export interface FolderListing {
  folder: string;
  parent: string | null;
  entries: ListedEntry[];
  problem: string | null;
  isFile: boolean;  ///< the path names something that is not a folder
  unnamed: number;
  truncated: boolean;
}

/// `typed` as an absolute path: kept when it starts with "/", else joined to
/// `folder`; "." and ".." components are resolved, repeated "/" collapsed.
export function absolutePath(typed: string, folder: string): string {
  const text = typed.trim();
  const joined = text.startsWith("/") ? text : `${folder.replace(/\/+$/, "")}/${text}`;
  const out: string[] = [];
  for (const part of joined.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return `/${out.join("/")}`;
}

const pickFolders = (a: DialogAction) => a === "openFolder" || a === "openFolders";
const pickMany = (a: DialogAction) => a === "openFiles" || a === "openFolders";

/// A file's size as the dialog lists it, in the units the program uses
/// elsewhere: mebibytes with one decimal, "MB".
export function listedSize(bytes: number): string {
  return `${tr().number(bytes / 1048576, 1)} MB`;
}

/// A file's kind as the dialog lists it: its extension in capitals ("FITS",
/// "TIF"), or none.
export function kindOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : "";
}

/// A size as the copy's progress shows it: bytes below 1 kB, else kB, MB or
/// GB (10^3 steps) with one decimal.
export function sizeText(bytes: number): string {
  const units = ["kB", "MB", "GB", "TB"];
  if (bytes < 1000) return `${tr().number(bytes)} B`;
  let v = bytes / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return `${tr().number(v, 1)} ${units[u]}`;
}

interface Open {
  request: FileDialogRequest;
  listing: FolderListing | null;
  filter: number;
  hidden: boolean;
  chosen: Set<string>;
  selected: string | null;  ///< the row a click or type-ahead marked
  typed: { text: string; at: number };  ///< the type-ahead's letters so far
  pathText: string;
  pathEdited: boolean;  ///< typed into since the last listing was asked for
  listFocus: boolean;  ///< a folder was opened from the list: the focus stays in the list
  nameText: string;
  busy: boolean;
  root: HTMLElement;
  generation: number;
}

let bridgeRef: Bridge | null = null;
let open: Open | null = null;

function defaultTitle(action: DialogAction): string {
  switch (action) {
    case "openFile": return t("app.browser.titleFile");
    case "openFiles": return t("app.browser.titleFiles");
    case "openFolder": return t("app.browser.titleFolder");
    case "openFolders": return t("app.browser.titleFolders");
    case "save": return t("app.browser.titleSave");
  }
}

async function list(folder: string): Promise<void> {
  const o = open;
  if (!o || !bridgeRef) return;
  const generation = ++o.generation;
  o.busy = true;
  o.pathEdited = false;
  draw();
  const filter = o.request.filters[o.filter];
  let listing: FolderListing;
  try {
    listing = await bridgeRef.call<FolderListing>("list_folder", {
      path: folder, extensions: pickFolders(o.request.action) || !filter ? [] : filter.extensions, hidden: o.hidden,
    });
  } catch (e) {
    listing = { folder, parent: null, entries: [], problem: typeof e === "string" ? e : String(e), isFile: false, unnamed: 0, truncated: false };
  }
  if (open !== o || generation !== o.generation) return;
  o.listing = listing;
  // What the user typed while the listing was on its way stays.
  if (!o.pathEdited) o.pathText = listing.folder;
  o.chosen.clear();
  o.selected = null;
  o.busy = false;
  draw();
  o.listFocus = false;
}

async function answer(paths: string[] | null): Promise<void> {
  const o = open;
  if (!o || !bridgeRef) return;
  open = null;
  o.root.remove();
  giveBackFocus();
  try {
    await bridgeRef.call("answer_file_dialog", { id: o.request.id, paths });
  } catch { /* the request is gone; nothing waits for this answer */ }
}

const join = (folder: string, name: string) => absolutePath(name, folder);

/// The primary button: what it answers for the dialog's action.
function confirm(): void {
  const o = open;
  if (!o || !o.listing) return;
  const folder = o.listing.folder;
  const a = o.request.action;
  if (a === "save") {
    if (!o.nameText.trim()) return;
    void answer([withFilterExtension(absolutePath(o.nameText, folder), o.request.filters[o.filter])]);
  } else if (pickFolders(a)) {
    // A path typed or pasted into the field is the folder meant, not the
    // one listed under it: it is listed, then chosen when it is a folder.
    const typed = o.pathEdited && o.pathText.trim() ? absolutePath(o.pathText, folder) : folder;
    if (typed !== folder && !o.chosen.size) { void chooseTyped(o, typed); return; }
    void answer(o.chosen.size ? [...o.chosen] : [folder]);
  } else if (o.chosen.size) {
    void answer([...o.chosen]);
  }
}

/// Lists the folder typed and chooses it once it is shown; a path that is
/// not a folder shows the listing's problem instead.
async function chooseTyped(o: Open, typed: string): Promise<void> {
  await list(typed);
  if (open !== o || !o.listing || o.listing.problem || o.listing.isFile) return;
  void answer([o.listing.folder]);
}

/// A save's file name ends in an extension of the file type chosen; a name
/// that does not gets the type's first one ("x.fits" with PNG chosen is
/// saved as "x.fits.png"), as a desktop save dialog does.
export function withFilterExtension(path: string, filter: { extensions: string[] } | undefined): string {
  if (!filter || !filter.extensions.length) return path;
  const lower = path.toLowerCase();
  if (filter.extensions.some((x) => lower.endsWith(`.${x.toLowerCase()}`))) return path;
  return `${path}.${filter.extensions[0]}`;
}

/// The path field: a folder is listed; a file (the listing says it is not
/// a folder) is chosen directly by the open-file actions.
async function goTo(typed: string): Promise<void> {
  const o = open;
  if (!o || !o.listing || !typed.trim()) return;
  const target = absolutePath(typed, o.listing.folder);
  if (target === o.listing.folder && pickFolders(o.request.action) && !o.chosen.size) {
    // Enter on the folder shown picks it, as the primary button would.
    confirm();
    return;
  }
  if (!bridgeRef) return;
  let listing: FolderListing | null = null;
  try {
    listing = await bridgeRef.call<FolderListing>("list_folder", { path: target, extensions: [], hidden: o.hidden });
  } catch { /* shown below as a listing problem */ }
  if (open !== o) return;
  if (listing?.isFile && (o.request.action === "openFile" || o.request.action === "openFiles" || o.request.action === "save")) {
    void answer([target]);
    return;
  }
  await list(target);
}

/// A click marks a row, as in a desktop file dialog: a folder to open or
/// (in a folder dialog) to choose, a file to open, tick or save over. The
/// rows are marked in place: a list rebuilt between the two clicks of a
/// double-click would take the second click for another row.
function select(o: Open, e: ListedEntry, path: string): void {
  const a = o.request.action;
  o.selected = path;
  if (e.folder) {
    if (pickFolders(a) && !pickMany(a)) o.chosen = new Set([path]);
  } else if (a === "save") {
    o.nameText = e.name;
  } else if (pickMany(a)) {
    if (o.chosen.has(path)) o.chosen.delete(path);
    else o.chosen.add(path);
  } else if (!pickFolders(a)) {
    o.chosen = new Set([path]);
  }
  refresh(o);
}

/// A double-click or Enter on a row: a folder opens; a file is answered
/// (with the others ticked), or saved over.
function activate(o: Open, e: ListedEntry, path: string): void {
  const a = o.request.action;
  if (e.folder) { o.listFocus = true; void list(path); return; }
  if (pickFolders(a)) return;
  if (a === "save") { o.nameText = e.name; confirm(); return; }
  if (pickMany(a)) { o.chosen.add(path); void answer([...o.chosen]); return; }
  void answer([path]);
}

function entryRow(o: Open, e: ListedEntry, index: number): HTMLElement {
  const folder = o.listing!.folder;
  const path = join(folder, e.name);
  const a = o.request.action;
  const selectable = e.folder ? pickFolders(a) && pickMany(a) : !pickFolders(a);
  const name = h("button", {
    class: `entry-name ${e.folder ? "folder" : "file"}`, type: "button", disabled: !e.folder && pickFolders(a),
    "aria-label": e.folder ? t("app.browser.openFolder", { name: e.name }) : null,
    onclick: () => select(o, e, path),
    ondblclick: () => activate(o, e, path),
    onkeydown: (ev: KeyboardEvent) => { if (ev.key === "Enter") { ev.preventDefault(); activate(o, e, path); } },
  }, h("span", { class: "icon", "aria-hidden": "true" }, e.folder ? "▸" : ""), e.name);
  const pick = selectable && pickMany(a)
    ? h("input", { type: "checkbox", checked: o.chosen.has(path), "aria-label": t("app.browser.select", { name: e.name }),
      onchange: () => { if (o.chosen.has(path)) o.chosen.delete(path); else o.chosen.add(path); refresh(o); } })
    : h("span", { class: "no-pick" });
  return h("li", { class: rowClass(o, e, path), dataset: { name: e.name, path, index } },
    pick, name,
    h("span", { class: "kind" }, e.folder ? t("app.browser.folder") : kindOf(e.name)),
    h("span", { class: "size" }, e.folder ? "" : listedSize(e.bytes)));
}

function rowClass(o: Open, e: ListedEntry, path: string): string {
  return `entry${e.folder ? " is-folder" : ""}${o.chosen.has(path) ? " chosen" : ""}${o.selected === path ? " selected" : ""}`;
}

/// Marks, ticks, the file name and the primary button, in place.
function refresh(o: Open): void {
  const l = o.listing;
  if (!l) return;
  for (const li of o.root.querySelectorAll<HTMLElement>("#folder-browser-entries li")) {
    const path = li.dataset.path ?? "";
    const entry = l.entries[Number(li.dataset.index)];
    if (entry) li.className = rowClass(o, entry, path);
    const box = li.querySelector<HTMLInputElement>("input[type=checkbox]");
    if (box) box.checked = o.chosen.has(path);
  }
  const nameField = o.root.querySelector<HTMLInputElement>("#folder-browser-name");
  if (nameField && nameField.value !== o.nameText) nameField.value = o.nameText;
  const ok = o.root.querySelector<HTMLButtonElement>("#folder-browser-ok");
  if (ok) ok.disabled = !canConfirm(o);
}

function canConfirm(o: Open): boolean {
  const l = o.listing;
  const a = o.request.action;
  return !!l && !o.busy && (a === "save" ? !!o.nameText.trim() : pickFolders(a) ? !l.problem : o.chosen.size > 0);
}

/// Type-ahead: letters typed on the list within a second of each other
/// move to the first row whose name starts with them, and mark it.
function typeAhead(o: Open, ev: KeyboardEvent): void {
  if (ev.key.length !== 1 || ev.ctrlKey || ev.metaKey || ev.altKey || ev.key === " " || !o.listing) return;
  const now = Date.now();
  o.typed = { text: (now - o.typed.at < 1000 ? o.typed.text : "") + ev.key.toLowerCase(), at: now };
  const hit = o.listing.entries.find((x) => x.name.toLowerCase().startsWith(o.typed.text));
  if (!hit) return;
  ev.preventDefault();
  const row = [...o.root.querySelectorAll<HTMLElement>("#folder-browser-entries li")].find((li) => li.dataset.name === hit.name);
  row?.querySelector<HTMLButtonElement>("button.entry-name:not(:disabled)")?.focus();
  o.selected = join(o.listing.folder, hit.name);
  refresh(o);
}

function primaryLabel(a: DialogAction): string {
  return a === "save" ? t("app.browser.save") : pickFolders(a) ? t("app.browser.chooseFolder") : t("app.browser.open");
}

/// Rebuilds the dialog in place; the focused control keeps the focus.
function draw(): void {
  const o = open;
  if (!o) return;
  const focused = document.activeElement as HTMLElement | null;
  const focusedId = focused?.id ?? "";
  const caret = focused instanceof HTMLInputElement && focused.type === "text" ? [focused.selectionStart, focused.selectionEnd] : null;
  const l = o.listing;
  const a = o.request.action;
  const pathField = h("input", {
    type: "text", id: "folder-browser-path", value: o.pathText, spellcheck: "false", autocomplete: "off",
    "aria-label": t("app.browser.path"),
    oninput: (e: Event) => { o.pathText = (e.target as HTMLInputElement).value; o.pathEdited = true; },
    onkeydown: (e: KeyboardEvent) => { if (e.key === "Enter") { e.preventDefault(); void goTo(o.pathText); } },
  });
  const filters = o.request.filters.length && !pickFolders(a)
    ? h("select", {
      id: "folder-browser-filter", "aria-label": t("app.browser.filter"),
      onchange: (e: Event) => { o.filter = Number((e.target as HTMLSelectElement).value); if (l) void list(l.folder); },
    }, o.request.filters.map((f, i) => h("option", { value: String(i), selected: i === o.filter ? "" : null },
      `${f.name} (${f.extensions.map((x) => `.${x}`).join(", ")})`)))
    : null;
  if (filters) (filters as HTMLSelectElement).value = String(o.filter);
  const name = a === "save"
    ? h("label", { class: "file-name" }, t("app.browser.fileName"), " ",
      h("input", {
        type: "text", id: "folder-browser-name", value: o.nameText, spellcheck: "false", autocomplete: "off",
        oninput: (e: Event) => { o.nameText = (e.target as HTMLInputElement).value; refresh(o); },
        onkeydown: (e: KeyboardEvent) => { if (e.key === "Enter") { e.preventDefault(); confirm(); } },
      }))
    : null;
  const notes = l ? [
    l.problem ? h("p", { class: "problem", role: "alert", id: "folder-browser-problem" }, l.problem) : null,
    l.truncated ? h("p", { class: "hint" }, t("app.browser.truncated", { n: tr().number(l.entries.length) })) : null,
    l.unnamed ? h("p", { class: "hint" }, t("app.browser.unnamed", { n: tr().number(l.unnamed) })) : null,
    !l.problem && l.entries.length === 0 ? h("p", { class: "hint", id: "folder-browser-empty" }, t("app.browser.empty")) : null,
  ] : [];
  const body = h("div", { class: "dialog wide folder-browser", role: "dialog", "aria-modal": "true", id: "folder-browser", "aria-labelledby": "folder-browser-title", "aria-busy": String(o.busy) },
    h("div", { class: "dialog-head" }, h("h2", { id: "folder-browser-title" }, o.request.title ?? defaultTitle(a))),
    h("div", { class: "dialog-body" },
      h("div", { class: "browser-bar" },
        pathField,
        h("button", { type: "button", id: "folder-browser-up", disabled: !l?.parent, onclick: () => { if (l?.parent) void list(l.parent); } }, t("app.browser.up")),
        h("label", { class: "hidden-toggle" }, h("input", {
          type: "checkbox", id: "folder-browser-hidden", checked: o.hidden,
          onchange: (e: Event) => { o.hidden = (e.target as HTMLInputElement).checked; if (l) void list(l.folder); },
        }), " ", t("app.browser.hidden"))),
      filters,
      notes,
      h("ul", { class: "entries", id: "folder-browser-entries", "aria-label": l?.folder ?? "",
        onkeydown: (ev: KeyboardEvent) => typeAhead(o, ev) }, l ? l.entries.map((e, i) => entryRow(o, e, i)) : null),
      name),
    h("div", { class: "dialog-foot" },
      h("button", { type: "button", id: "folder-browser-cancel", onclick: () => void answer(null) }, t("common.cancel")),
      h("button", { type: "button", class: "primary", id: "folder-browser-ok", disabled: !canConfirm(o), onclick: confirm }, primaryLabel(a))));
  o.root.replaceChildren(body);
  const again = focusedId ? document.getElementById(focusedId) : null;
  if (again && o.root.contains(again) && !(again as HTMLButtonElement).disabled) {
    again.focus();
    if (caret && again instanceof HTMLInputElement && caret[0] !== null && caret[1] !== null) again.setSelectionRange(caret[0], caret[1]);
  } else if (!o.root.contains(document.activeElement)) {
    // A folder opened from the list keeps the focus in the list, so that
    // type-ahead moves in the folder opened rather than typing over the path.
    const row = o.listFocus ? o.root.querySelector<HTMLButtonElement>("#folder-browser-entries button.entry-name:not(:disabled)") : null;
    if (row) { row.focus(); return; }
    // The dialog takes the focus on the field to type in, its text selected
    // so that typing replaces it.
    const field = document.getElementById(a === "save" ? "folder-browser-name" : "folder-browser-path") as HTMLInputElement;
    field.focus();
    field.select();
  }
}

/// Shows the dialog for one request (a second request replaces the first:
/// the server lets only one be pending).
export function showFileDialog(request: FileDialogRequest): void {
  if (open) open.root.remove();
  const root = h("div", {
    class: "overlay", id: "folder-browser-overlay",
    onclick: (e: Event) => { if (e.target === e.currentTarget) void answer(null); },
    onkeydown: (e: KeyboardEvent) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); void answer(null); } },
  });
  open = {
    request, listing: null, filter: 0, hidden: false, chosen: new Set(), selected: null, typed: { text: "", at: 0 },
    pathText: request.folder, pathEdited: false, listFocus: false,
    nameText: request.fileName ?? "", busy: false, root, generation: 0,
  };
  takeFocus();
  document.body.appendChild(root);
  draw();
  void list(request.folder);
}

/// Whether the dialog is showing (the page's own keys stay away from it).
export const fileDialogOpen = (): boolean => open !== null;

/// Listens for the server's file dialogs (the page in a browser only).
export function startFolderBrowser(bridge: Bridge): void {
  if (bridge.kind !== "http") return;
  bridgeRef = bridge;
  // A dialog already showing (one handed over from the page this one
  // replaced, found with `pending_file_dialog` too) is not drawn anew.
  bridge.listen("nightloom://file-dialog", (payload) => {
    const request = payload as FileDialogRequest;
    if (!open || open.request.id !== request.id) showFileDialog(request);
  });
  void bridge.call<FileDialogRequest | null>("pending_file_dialog").then((pending) => {
    if (pending && (!open || open.request.id !== pending.id)) showFileDialog(pending);
  }).catch(() => undefined);
}
